// The chat page's three routes on a real server: what each answers and the
// headers that keep the page to its own origin. What the page does is
// tested in Chromium (test/peers/chat/browser.mjs, run by ChatBrowser in
// src/tests/acp_end_to_end_test.cpp).
#include "gateway/src/adapters/acp_chat/chat_page.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/net/address.hpp"

namespace velmar::gateway::adapters::acp_chat {
namespace {

using namespace std::chrono_literals;

TEST(ChatPage, EachRouteAnswersItsAssetWithTheSecurityHeaders) {
  base::async::Runtime rt{2};
  base::http::Router router;
  mount_chat_page(router);
  base::http::Server server(rt.executor(), std::move(router));
  rt.block_on(server.bind(base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  base::http::Client client(rt.executor());
  const struct {
    std::string path;
    std::string type;
    std::string_view body;
  } cases[] = {
      {"/chat", "text/html; charset=utf-8", page_html()},
      {"/chat/chat.js", "text/javascript; charset=utf-8", page_js()},
      {"/chat/chat.css", "text/css; charset=utf-8", page_css()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
    req.timeout = 10s;
    const auto r = rt.block_on(client.fetch(std::move(req)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-security-policy"), kContentSecurityPolicy);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  }
}

// The policy names only this origin for everything the page loads or
// connects to.
TEST(ChatPage, ThePolicyAllowsNothingFromElsewhere) {
  const std::string policy(kContentSecurityPolicy);
  for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "connect-src 'self'",
                                "frame-ancestors 'none'", "base-uri 'none'", "form-action 'none'",
                                "require-trusted-types-for 'script'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  for (const char* loose : {"unsafe-inline", "unsafe-eval", "http:", "https:", "ws:", "wss:", "*", "data:"}) {
    EXPECT_EQ(policy.find(loose), std::string::npos) << loose;
  }
}

// The document loads its script and stylesheet from this broker and
// nothing else, and carries no inline script or style.
TEST(ChatPage, TheDocumentLoadsOnlyItsOwnScriptAndStylesheet) {
  const std::string html(page_html());
  std::set<std::string> loaded;
  const std::regex attribute(R"re((?:src|href)="([^"]*)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it) loaded.insert((*it)[1]);
  EXPECT_EQ(loaded, (std::set<std::string>{"/chat/chat.js", "/chat/chat.css"}));
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "no inline script";
  EXPECT_EQ(html.find("<style"), std::string::npos) << "no inline style";
  EXPECT_EQ(html.find("style=\""), std::string::npos);
  EXPECT_EQ(html.find(" on"), std::string::npos) << "no inline event handler";
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_chat

// `velmar mcp gmail-native login` and `serve` as shipped, reaching Google
// the way they reach it in use: HTTPS through the proxy named by
// https_proxy, which serves gmail.googleapis.com and oauth2.googleapis.com
// with certificates of the test CA and hands each stream to the Gmail fake
// (mcp/tests/peers/gmail_fake.mjs). The login is driven by a script that
// reads the printed URL and pastes the callback; the server by the MCP
// SDK's client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "mcp/tests/support/peer_process.hpp"
#include "src/tests/facade_probe.hpp"
#include "test/support/eventually.hpp"
#include "test/support/free_port.hpp"
#include "test/support/peers.hpp"
#include "test/support/program.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Appended directly to test::source_dir(), so the leading slash separates the two parts and the
// trailing one lets a script's file name follow.
const std::string kPeersScripts = "/mcp/tests/peers/";

// The fake, the proxy in front of it and the environment of the commands.
class GmailEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaves fake_ and proxy_ empty. The test body must therefore run VELMAR_REQUIRE_PEER before
    // it calls login(), control() or record(), which dereference fake_, or env(), which
    // dereferences proxy_.
    if (!test::node_peers_available()) return;
    fake_.emplace(test::source_dir() + kPeersScripts + "gmail_fake.mjs", std::vector<std::string>{});
    std::vector<test::ConnectProxy::Route> routes;
    // Both names lead to the same port, so one record holds token and API requests together. The
    // Host of a request is what tells them apart in the checks at the end.
    for (const char* host : {"gmail.googleapis.com", "oauth2.googleapis.com"}) {
      test::ConnectProxy::Route r;
      r.host = host;
      r.target_port = fake_->port();
      routes.push_back(r);
    }
    proxy_.emplace(std::move(routes));
    // The test writes a seeded auth.json before the first login, so the directory has to exist by
    // then.
    std::filesystem::create_directories(auth_file().parent_path());
  }

  // The standard variables only, as a user's shell would have them.
  std::vector<std::string> env() const {
    // no_proxy exempts loopback, where the fake's own address and the server under test are.
    // SSL_CERT_FILE names the test CA as trust root; without it the proxy's certificates for the
    // Google host names would not verify. No client secret is set, so login and refresh have to
    // work with the client id alone.
    std::vector<std::string> e{"HOME=" + home_.path().string(),
                               "PATH=/usr/bin:/bin",
                               "https_proxy=" + proxy_->url(),
                               "HTTPS_PROXY=" + proxy_->url(),
                               "no_proxy=127.0.0.1,localhost,::1",
                               "SSL_CERT_FILE=" + test::test_pki().ca_cert,
                               "GMAIL_OAUTH_CLIENT_ID=cid.apps.example",
                               "NO_COLOR=1"};
    for (auto& s : test::sanitizer_environment()) e.push_back(std::move(s));
    return e;
  }
  // Plain HTTP to the fake itself, used to steer and inspect it. The commands under test reach the
  // same port through the proxy instead.
  std::string fake_url() const { return "http://127.0.0.1:" + std::to_string(fake_->port()); }
  std::filesystem::path auth_file() const { return home_.path() / ".velmar" / "agent" / "auth.json"; }

  // The login with the scripted user; its JSON report.
  bj::object login(const char* how) {
    auto run = test::run_program({"node", test::source_dir() + kPeersScripts + "gmail_login_user.mjs", VELMAR_PROGRAM,
                                  fake_url(), how},
                                 env(), 90s);
    EXPECT_EQ(run.status, 0) << run.err;
    return bj::parse(run.out).as_object();
  }
  // Changes how the fake answers from now on. block_on waits for the reply, so the setting has
  // been delivered before the next command starts.
  void control(const std::string& body) {
    base::http::Request r;
    r.method = "POST";
    r.url = fake_url() + "/__control";
    r.body = body;
    (void)rt_.block_on(client_.fetch(std::move(r)));
  }
  bj::object record() {
    base::http::Request r;
    r.url = fake_url() + "/__record";
    return bj::parse(rt_.block_on(client_.fetch(std::move(r))).body).as_object();
  }

  test::TempDir home_;
  // client_ is built from this runtime's executor, so rt_ must be declared before it; destruction
  // in reverse order then takes the client down first.
  base::async::Runtime rt_{1};
  base::http::Client client_{rt_.executor()};
  std::optional<mcp::testing::NodePeer> fake_;
  std::optional<test::ConnectProxy> proxy_;
};

// The steps build on one another: the refused login must leave the seeded file alone, the accepted
// one adds its entry, and the server starts from that entry's token.
TEST_F(GmailEndToEnd, LoginThenServeThroughTheProxy) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  const std::string seeded =
      R"({"other-server":{"client_id":"o","token_response":{"access_token":"keep","token_type":"bearer"},)"
      R"("granted_scopes":[],"token_received_at":7}})";
  test::write_file(auth_file(), seeded);

  // A paste whose state is one character off stores nothing.
  const auto refused = login("state_off");
  EXPECT_EQ(refused.at("status"), 1);
  EXPECT_EQ(refused.at("stderr"),
            "gmail-native login: state mismatch \u2014 possible CSRF or stale login attempt; retry the login\n");
  // Compared as raw text, so even rewriting the file with the same content in another layout would
  // fail.
  EXPECT_EQ(test::read_file(auth_file()), seeded);

  // The login's token lives 30 s: within the renewal margin at once.
  control(R"({"expires_in":30})");
  const auto done = login("ok");
  EXPECT_EQ(done.at("status"), 0) << done;
  EXPECT_TRUE(std::string(done.at("stdout").as_string())
                  .ends_with("\u25cf logged in: gmail-native (refresh token: yes)\n"))
      << done;
  EXPECT_TRUE(std::string(done.at("url").as_string()).starts_with("https://accounts.google.com/o/oauth2/v2/auth?"));
  const auto stored = bj::parse(test::read_file(auth_file())).as_object();
  EXPECT_TRUE(stored.contains("other-server")) << "another key lost";
  const auto& entry = stored.at("gmail-native").as_object();
  EXPECT_EQ(entry.at("client_id"), "cid.apps.example");
  const auto& token = entry.at("token_response").as_object();
  // The fake numbers its access tokens. The login gets number 1 and the refresh number 2, so a
  // later request shows by its token which of the two it used.
  EXPECT_EQ(token.at("access_token"), "ya29.fake-1");
  EXPECT_EQ(token.at("token_type"), "bearer");
  EXPECT_EQ(token.at("refresh_token"), "1//fake-refresh");
  EXPECT_EQ(token.at("expires_in"), 30);
  EXPECT_EQ(entry.at("granted_scopes").as_array().size(), 2u);

  // The server, with the renewal answer held back so that two calls meet it.
  control(R"({"expires_in":3599,"refresh_delay_ms":400})");
  // On a port the system picks, which its listening line names.
  const auto log = home_.path() / "serve.log";
  // exec replaces the shell, so the background process is the server itself and not a shell around
  // it. Program and log path arrive as $0 and $1, which avoids quoting them inside the script.
  test::BackgroundProgram serve({"/bin/sh", "-c", "exec \"$0\" mcp gmail-native serve --listen 127.0.0.1:0 > \"$1\" 2>&1",
                                 VELMAR_PROGRAM, log.string()},
                                env());
  std::uint16_t port = 0;
  // listening_port gives 0 until the line is in the log, and the log may not exist yet, so both
  // count as "not ready". The port found is kept through the reference capture.
  ASSERT_TRUE(test::eventually([&] {
    const auto text = std::filesystem::exists(log) ? test::read_file(log) : std::string();
    return (port = app::testing::listening_port(text, "gmail-native adapter listening")) != 0;
  }, 30s));
  // The client runs ten steps and prints one array of 11 elements: out[0] is the server's
  // introduction and out[n] the answer to step n, the parallel pair counting as one step. The ids
  // gone, html502 and notjson make the fake give its three bad answers, checked as out[7] to
  // out[9].
  mcp::testing::NodePeer client(
      test::source_dir() + kPeersScripts + "facade_client.mjs",
      {test::peers_dir(), "http://127.0.0.1:" + std::to_string(port) + "/mcp",
       R"([{"parallel":[{"call":"list_labels"},{"call":"list_drafts","args":{"pageSize":5}}]},)"
       R"({"list":true},)"
       R"({"call":"search_threads","args":{"query":"from:a@x.example is:unread","pageSize":3}},)"
       R"({"call":"get_thread","args":{"threadId":"t1"}},)"
       R"({"call":"get_message","args":{"messageId":"m1","format":"full"}},)"
       R"({"call":"create_draft","args":{"to":["a@x.example"],"subject":"Gr\u00fc\u00dfe","body":"Hello\nthere",)"
       R"("replyToMessageId":"m1"}},)"
       R"({"call":"get_message","args":{"messageId":"gone"}},)"
       R"({"call":"get_message","args":{"messageId":"html502"}},)"
       R"({"call":"get_message","args":{"messageId":"notjson"}},)"
       R"({"call":"send_draft","args":{}}])"});
  const auto out = client.first_line().as_array();
  ASSERT_EQ(out.size(), 11u) << bj::serialize(out);
  EXPECT_EQ(out[0].at("serverInfo").at("name"), "vlm-gmail-native");
  EXPECT_NE(std::string(out[0].at("instructions").as_string()).find("It cannot send, delete, or modify mail."),
            std::string::npos);
  const auto text = [&](std::size_t i) {
    return std::string(out[i].at("content").at(0).at("text").as_string());
  };
  const auto is_error = [&](std::size_t i) { return out[i].at("isError").as_bool(); };
  // The parallel step's answer is itself an array in the order of its calls: labels first, drafts
  // second.
  const auto& both = out[1].as_array();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(both[0].at("isError").as_bool()) << both[0];
  EXPECT_NE(bj::serialize(both[0]).find("INBOX"), std::string::npos) << both[0];
  EXPECT_FALSE(both[1].at("isError").as_bool()) << both[1];

  ASSERT_EQ(out[2].at("tools").as_array().size(), 6u);
  EXPECT_EQ(out[2].at("tools").at(0).at("name"), "search_threads");
  EXPECT_FALSE(is_error(3));
  EXPECT_NE(text(3).find("\"resultSizeEstimate\":1"), std::string::npos) << text(3);
  EXPECT_FALSE(is_error(4));
  EXPECT_FALSE(is_error(5));
  EXPECT_NE(text(5).find("<m1@mail.example>"), std::string::npos) << text(5);
  EXPECT_FALSE(is_error(6)) << text(6);
  EXPECT_NE(text(6).find("NOT sent"), std::string::npos) << text(6);
  EXPECT_TRUE(is_error(7));
  // A failure on Gmail's side comes back as a tool result, with Gmail's own message when the body
  // is JSON. Otherwise the text says so, even for a 200, as out[9] shows.
  EXPECT_EQ(text(7), "Gmail API error (404 Not Found): Requested entity was not found.");
  EXPECT_EQ(text(8), "Gmail API error (502 Bad Gateway): non-JSON response");
  EXPECT_TRUE(is_error(9));
  EXPECT_EQ(text(9), "Gmail API error (200 OK): non-JSON response");
  // send_draft is not among the six tools. An unknown name is answered with JSON-RPC's
  // invalid-params code, so this element has a code where a failed tool call has isError.
  EXPECT_EQ(out[10].at("code"), -32602) << out[10];

  const auto seen = record();
  EXPECT_EQ(seen.at("refreshes"), 1) << "two calls on an expired token refreshed twice";
  std::vector<std::string> gmail_paths;
  for (const auto& r : seen.at("requests").as_array()) {
    const auto path = std::string(r.at("path").as_string());
    // Token requests go to the other host and are what fetches the bearer token, so the
    // authorization check below does not apply to them.
    if (path == "/token") {
      EXPECT_EQ(r.at("host"), "oauth2.googleapis.com") << r;
      continue;
    }
    EXPECT_EQ(r.at("host"), "gmail.googleapis.com") << r;
    EXPECT_EQ(r.at("headers").at("authorization"), "Bearer ya29.fake-2") << "a stale or missing token sent: " << r;
    gmail_paths.push_back(std::string(r.at("method").as_string()) + " " + path + std::string(r.at("query").as_string()));
  }
  // The search arguments as they must look on the wire: ':' becomes %3A, '@' becomes %40, a space
  // becomes %20 and not '+', and pageSize 3 turns into maxResults=3.
  EXPECT_NE(std::find(gmail_paths.begin(), gmail_paths.end(),
                      "GET /gmail/v1/users/me/threads?q=from%3Aa%40x.example%20is%3Aunread&maxResults=3"),
            gmail_paths.end());
  for (const auto& c : proxy_->connects()) {
    EXPECT_TRUE(c == "gmail.googleapis.com:443" || c == "oauth2.googleapis.com:443") << c;
  }
  // Together with the loop above: no connection was asked for to a host without a route.
  EXPECT_TRUE(proxy_->refused().empty());
  // The renewed token must also reach the file, or the next start would begin with the expired one
  // again.
  const auto after = bj::parse(test::read_file(auth_file())).at("gmail-native").at("token_response");
  EXPECT_EQ(after.at("access_token"), "ya29.fake-2");
  EXPECT_EQ(after.at("refresh_token"), "1//fake-refresh") << "the refresh dropped the stored refresh token";

  // The stored draft, read back by mailparser: the reply headers and the
  // encoded subject.
  const auto& drafts = seen.at("drafts").as_array();
  ASSERT_EQ(drafts.size(), 1u);
  test::write_file(home_.path() / "drafts.json", bj::serialize(drafts));
  mcp::testing::NodePeer decoder(test::source_dir() + kPeersScripts + "mail_decode.mjs",
                                 {test::peers_dir(), (home_.path() / "drafts.json").string()});
  const auto mail = decoder.first_line().at(0);
  EXPECT_EQ(mail.at("subject"), "Gr\u00fc\u00dfe");
  EXPECT_EQ(mail.at("to"), "a@x.example");
  EXPECT_EQ(mail.at("inReplyTo"), "<m1@mail.example>");
  EXPECT_EQ(mail.at("text"), "Hello\nthere");
}

}  // namespace
}  // namespace velmar

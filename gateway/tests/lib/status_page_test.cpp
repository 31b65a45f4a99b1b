// The status page (escape, rows, the whole body against a golden file) and
// the LINE route's answers, over a real listener.
#include "gateway/src/lib/status_page.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/tests/lib/lib_test_support.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::lib {
namespace {

using namespace std::chrono_literals;
using testing::CleanEnv;

// Binary mode keeps the line endings as stored, for a byte-for-byte comparison. A file that cannot
// be opened gives an empty string, not an error.
std::string golden_page() {
  std::ifstream in(test::source_dir() + "/gateway/tests/lib/status_page.golden.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StatusPage, EscapeReplacesFourCharactersOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&<b>\"", "a&amp;&lt;b&gt;&quot;"},
      {"&lt;", "&amp;lt;"},  // "&" first, so an entity is escaped again
      {"it's", "it's"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_escape(in), want) << in;
}

TEST(StatusPage, RowsFollowTheVariablesOnEveryCall) {
  // Must come before the first call, or variables set on the test machine would add rows.
  CleanEnv env;
  EXPECT_EQ(status_rows(false), "<dt>ACP</dt><dd>disabled</dd>");
  EXPECT_EQ(status_rows(true), "<dt>ACP</dt><dd>enabled</dd>");
  {
    test::ScopedEnv label("VELMAR_RUNTIME_LABEL", "<script>x</script>");
    test::ScopedEnv version("VELMAR_RUNTIME_VERSION", " 1.2 ");
    EXPECT_EQ(status_rows(false),
              "<dt>Runtime</dt><dd>&lt;script&gt;x&lt;/script&gt;</dd><dt>Version</dt><dd> 1.2 </dd>"
              "<dt>ACP</dt><dd>disabled</dd>");
  }
  // A label that is set but empty counts as absent: no row with an empty value appears. The
  // Version row is gone too, as its variable was set only inside the block above.
  test::ScopedEnv empty("VELMAR_RUNTIME_LABEL", "");
  EXPECT_EQ(status_rows(false), "<dt>ACP</dt><dd>disabled</dd>");
}

TEST(StatusPage, TheWholeBodyMatchesTheGoldenFile) {
  CleanEnv env;
  const std::string golden = golden_page();
  // Catches an unreadable golden file first; `back()` on an empty string would be undefined.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(status_page(false), golden);
  EXPECT_EQ(golden.back(), '\n');
}

// A router with "/" on a loopback listener (the LINE route's own answers are
// the LINE module's tests).
class RouteFixture : public ::testing::Test {
 protected:
  // The order matters: the route is mounted before the router is moved into the server, and the
  // bind finishes before the start. Port 0 lets the system pick a free port, which `send` then
  // asks the server for.
  void SetUp() override {
    auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(kEventCapacity);
    state_ = std::make_shared<AppState>(AppState::from_env(events, Registrations{}, rt_.executor()));
    base::http::Router router;
    mount_status_page(router, false);
    server_ = std::make_unique<base::http::Server>(rt_.executor(), std::move(router));
    rt_.block_on(server_->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server_->start();
  }
  // Waits for the stop to finish while the runtime that drives it still exists.
  void TearDown() override { rt_.block_on(server_->stop(0ms)); }

  // Blocks the test's thread until the answer is there. The 5 s timeout bounds the wait if the
  // server never replies.
  base::http::Response send(std::string method, std::string path, std::string body = {}) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    req.body = std::move(body);
    req.timeout = 5s;
    return rt_.block_on(client_.fetch(std::move(req)));
  }

  // Declaration order is part of the setup. The variables are cleared before SetUp calls
  // `from_env`, and members are destroyed in reverse, so the server, state and client go before
  // the runtime whose executor they were given.
  CleanEnv env_;
  base::async::Runtime rt_{2};
  base::http::Client client_{rt_.executor()};
  std::shared_ptr<AppState> state_;
  std::unique_ptr<base::http::Server> server_;
};

TEST_F(RouteFixture, RootServesThePage) {
  auto root = send("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, golden_page());
  EXPECT_EQ(root.header("content-type").value_or(""), "text/html; charset=utf-8");
}

TEST_F(RouteFixture, OnceShuttingDownRootStillAnswers) {
  // Only the flag changes; the listener runs on until TearDown, so the page must answer as before.
  state_->shutting_down->store(true);
  EXPECT_EQ(send("GET", "/").status, 200);
}

}  // namespace
}  // namespace velmar::gateway::lib

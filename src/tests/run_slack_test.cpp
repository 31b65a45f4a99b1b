// `velmar run` with Slack registered the way the shipped program registers
// it, pointed at the fake Slack: it connects over Socket Mode, answers a
// direct message through the fake agent, refuses a thread rename, and on
// SIGTERM sends its Close frame and exits within the Slack join; a message's
// files are fetched by the real download code, through the proxy for the
// Slack file host.
#include "src/run.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/src/slack/adapter.hpp"
#include "core/tests/slack/fake_slack.hpp"
#include "src/ctl.hpp"
#include "test/support/env.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using core::slack::testing::eventually;

// `velmar run` with the shipped Slack parts, the adapter's Web API base
// pointed at the fake; the agent answers every prompt with "pong from agent"
// and records what it was sent in `agent.dump`.
class SlackRun {
 public:
  SlackRun() : home_env_("HOME", home.path().string()), sock_env_("VELMAR_SOCK", sock) {}
  ~SlackRun() { stop(); }

  void start() {
    test::write_file(home / "agent.json", R"({"dump": ")" + (home / "agent.dump").string() + R"(", "on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})");
    const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
    test::write_file(home / "config.toml",
                     "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() +
                         "\"]\nworking_dir = \"" + home.path().string() +
                         "\"\n[slack]\nbot_token = \"xoxb-RUN-SECRET\"\napp_token = \"xapp-RUN-SECRET\"\n"
                         "allow_all_users = true\nstreaming = false\n");

    const PlatformParts* shipped = PlatformRegistry::instance().find("slack");
    ASSERT_NE(shipped, nullptr);
    const std::string api_base = fake.api_base();
    platforms_.add("slack",
                   PlatformParts{[api_base](const AdapterInputs& in) {
                                   const auto& cfg = in.config;
                                   core::slack::SlackAdapterOptions o;
                                   o.api_base = api_base;
                                   return core::slack::SlackAdapter::create(in.executor, cfg.slack->bot_token, 4h,
                                                                            cfg.slack->assistant_mode, *in.multibot,
                                                                            cfg.slack->streaming, std::move(o));
                                 },
                                 shipped->run});
    options_.platforms = &platforms_;
    options_.on_waiting = [this] { ready_.set_value(); };
    finished_ = done_.get_future();
    runner_ = std::thread([this] {
      try {
        rt_.block_on(run((home / "config.toml").string(), options_));
        done_.set_value(nullptr);
      } catch (...) {
        done_.set_value(std::current_exception());
      }
    });
    ASSERT_EQ(ready_.get_future().wait_for(30s), std::future_status::ready);
    ASSERT_TRUE(eventually([&] { return fake.connections() == 1; }, 20s));
  }

  // The chat.postMessage that carries the agent's answer, once it came.
  std::optional<core::slack::testing::Recorded> answer() {
    std::optional<core::slack::testing::Recorded> found;
    eventually(
        [&] {
          for (const auto& r : fake.requests("chat.postMessage")) {
            if (r.body.find("pong from agent") != std::string::npos) found = r;
          }
          return found.has_value();
        },
        30s);
    return found;
  }

  // SIGTERM, as the service manager sends it; the run must end by itself.
  void terminate() {
    ::kill(::getpid(), SIGTERM);
    ASSERT_EQ(finished_.wait_for(30s), std::future_status::ready);
    stop();
    if (auto e = finished_.get()) ADD_FAILURE() << base::error_from(e).detailed();
  }

  test::TempDir home;
  const std::string sock = (home / "ctl.sock").string();
  base::async::Runtime fake_rt{2};
  core::slack::testing::FakeSlack fake{fake_rt};

 private:
  void stop() {
    if (!runner_.joinable()) return;
    if (finished_.valid() && finished_.wait_for(0s) != std::future_status::ready) ::kill(::getpid(), SIGTERM);
    runner_.join();
  }

  test::ScopedEnv home_env_;
  test::ScopedEnv sock_env_;
  PlatformRegistry platforms_;
  RunOptions options_;
  std::promise<void> ready_;
  std::promise<std::exception_ptr> done_;
  std::future<std::exception_ptr> finished_;
  base::async::Runtime rt_{2};
  std::thread runner_;
};

TEST(RunSlack, AnswersADirectMessageAndShutsDownInOrder) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  SlackRun r;
  r.start();
  if (::testing::Test::HasFatalFailure()) return;

  r.fake.send(R"({"envelope_id":"env-1","type":"events_api","payload":{"event_id":"Ev1","team_id":"T1",)"
              R"("event":{"type":"message","channel":"D1","user":"U1","text":"ping","ts":"1700000000.000100"}}})");
  const auto post = r.answer();
  ASSERT_TRUE(post);
  EXPECT_EQ(boost::json::parse(post->body).at("thread_ts").as_string(), "1700000000.000100");
  EXPECT_EQ(post->header("Authorization"), "Bearer xoxb-RUN-SECRET");

  {
    base::async::Runtime local{1};
    auto resp = local.block_on(
        ctl::send_request_to(r.sock, ctl::Request{ctl::Action::Set, "thread.name", "renamed", "1700000000.000100"}));
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.message, "rename failed: thread rename is not supported on slack");
  }

  const auto stopping = std::chrono::steady_clock::now();
  r.terminate();
  EXPECT_TRUE(r.fake.closed_by_client());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

// Files of a message, downloaded by the shipped media code the way the
// product reaches any outside host: https_proxy names the CONNECT proxy,
// which serves files.slack.com with a certificate of the test CA (trusted
// through SSL_CERT_FILE) and hands the stream to the fake; no_proxy keeps
// loopback direct. The https Slack host gets the bot token; the http link
// gets none; both files reach the agent.
TEST(RunSlack, MessageFilesAreDownloadedWithTheTokenOnlyForTheHttpsSlackHost) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::ScopedEnv ca("SSL_CERT_FILE", test::test_pki().ca_cert);
  test::ScopedEnv no_proxy("no_proxy", std::string("127.0.0.1,localhost"));
  test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  test::ScopedEnv http_proxy("http_proxy", std::nullopt);
  test::ScopedEnv https_proxy_upper("HTTPS_PROXY", std::nullopt);
  test::ScopedEnv all_proxy("ALL_PROXY", std::nullopt);
  test::ScopedEnv all_proxy_lower("all_proxy", std::nullopt);
  SlackRun r;
  r.fake.require_bearer("xoxb-RUN-SECRET");
  test::ConnectProxy::Route route;
  route.host = "files.slack.com";
  route.target_port = r.fake.port();
  test::ConnectProxy proxy({route});
  test::ScopedEnv https_proxy("https_proxy", proxy.url());
  r.start();
  if (::testing::Test::HasFatalFailure()) return;

  const std::string plain = "http://127.0.0.1:" + std::to_string(r.fake.port()) + "/pub/T1-F2/plain.txt";
  r.fake.send(R"({"envelope_id":"env-2","type":"events_api","payload":{"event_id":"Ev2","team_id":"T1",)"
              R"("event":{"type":"message","subtype":"file_share","channel":"D1","user":"U1","text":"read these",)"
              R"("ts":"1700000000.000200","files":[)"
              R"({"name":"secret.txt","mimetype":"text/plain","size":22,)"
              R"("url_private_download":"https://files.slack.com/files-pri/T1-F1/secret.txt"},)"
              R"({"name":"plain.txt","mimetype":"text/plain","size":21,"url_private_download":")" +
              plain + R"("}]}}})");
  ASSERT_TRUE(r.answer());

  const auto downloads = r.fake.requests("files");
  ASSERT_EQ(downloads.size(), 2u);
  const auto& secret = downloads[0].target == "/files-pri/T1-F1/secret.txt" ? downloads[0] : downloads[1];
  const auto& open = &secret == &downloads[0] ? downloads[1] : downloads[0];
  EXPECT_EQ(secret.target, "/files-pri/T1-F1/secret.txt");
  EXPECT_EQ(secret.header("Host"), "files.slack.com");
  EXPECT_EQ(secret.header("Authorization"), "Bearer xoxb-RUN-SECRET");
  EXPECT_EQ(open.target, "/pub/T1-F2/plain.txt");
  EXPECT_EQ(open.header("Authorization"), "");
  EXPECT_EQ(proxy.connects(), std::vector<std::string>{"files.slack.com:443"});

  const auto dump = test::read_file(r.home / "agent.dump");
  EXPECT_NE(dump.find("contents of secret.txt"), std::string::npos) << dump;
  EXPECT_NE(dump.find("contents of plain.txt"), std::string::npos) << dump;
  EXPECT_NE(dump.find("read these"), std::string::npos);
  r.terminate();
}

}  // namespace
}  // namespace velmar::app

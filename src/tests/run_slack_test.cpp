// `velmar run` with Slack registered the way the shipped program registers
// it, pointed at the fake Slack: it connects over Socket Mode, answers a
// direct message through the fake agent, refuses a thread rename, and on
// SIGTERM sends its Close frame and exits within the Slack join.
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
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using core::slack::testing::eventually;

TEST(RunSlack, AnswersADirectMessageAndShutsDownInOrder) {
  if (!test::node_peers_available()) {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") FAIL() << "node peers not installed";
    GTEST_SKIP() << "node peers not installed";
  }
  test::TempDir home;
  const std::string sock = (home / "ctl.sock").string();
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("VELMAR_SOCK", sock.c_str(), 1);

  base::async::Runtime fake_rt{2};
  core::slack::testing::FakeSlack fake(fake_rt);

  test::write_file(home / "agent.json", R"({"on": {"session/prompt": [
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
  PlatformRegistry platforms;
  const std::string api_base = fake.api_base();
  platforms.add("slack",
                PlatformParts{[api_base](const AdapterInputs& in) {
                                const auto& cfg = in.config;
                                core::slack::SlackAdapterOptions o;
                                o.api_base = api_base;
                                return core::slack::SlackAdapter::create(in.executor, cfg.slack->bot_token, 4h,
                                                                         cfg.slack->assistant_mode, *in.multibot,
                                                                         cfg.slack->streaming, std::move(o));
                              },
                              shipped->run});

  std::promise<void> ready;
  RunOptions options;
  options.platforms = &platforms;
  options.on_waiting = [&ready] { ready.set_value(); };
  base::async::Runtime rt{2};
  std::promise<std::exception_ptr> done;
  std::thread runner([&] {
    try {
      rt.block_on(run((home / "config.toml").string(), options));
      done.set_value(nullptr);
    } catch (...) {
      done.set_value(std::current_exception());
    }
  });
  auto finished = done.get_future();
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return fake.connections() == 1; }, 20s));

  fake.send(R"({"envelope_id":"env-1","type":"events_api","payload":{"event_id":"Ev1","team_id":"T1",)"
            R"("event":{"type":"message","channel":"D1","user":"U1","text":"ping","ts":"1700000000.000100"}}})");
  auto answered = [&] {
    for (const auto& r : fake.requests("chat.postMessage")) {
      if (r.body.find("pong from agent") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(answered, 30s));
  const auto post = fake.requests("chat.postMessage").back();
  EXPECT_EQ(boost::json::parse(post.body).at("thread_ts").as_string(), "1700000000.000100");
  EXPECT_EQ(post.header("Authorization"), "Bearer xoxb-RUN-SECRET");

  {
    base::async::Runtime local{1};
    auto resp = local.block_on(
        ctl::send_request_to(sock, ctl::Request{ctl::Action::Set, "thread.name", "renamed", "1700000000.000100"}));
    EXPECT_FALSE(resp.ok);
    EXPECT_EQ(resp.message, "rename failed: thread rename is not supported on slack");
  }

  const auto stopping = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  runner.join();
  if (auto e = finished.get()) ADD_FAILURE() << base::error_from(e).detailed();
  EXPECT_TRUE(fake.closed_by_client());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
}

}  // namespace
}  // namespace velmar::app

// `velmar run` with a [gateway] section, through the shipped registry, against
// the Node fake gateway and the scriptable fake agent.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "src/platform_registry.hpp"
#include "src/run.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(RunGateway, AcpPlatformNameIsRefusedInAnyCase) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* name : {"acp", "ACP", "Acp"}) {
    test::write_file(home / "config.toml", std::string("[agent]\ncommand = \"agent\"\n[gateway]\nurl = \"ws://127.0.0.1:1/\"\n"
                                                       "platform = \"") + name + "\"\n");
    RunOptions options;
    options.platforms = &PlatformRegistry::instance();
    base::async::Runtime rt{1};
    try {
      rt.block_on(run((home / "config.toml").string(), options));
      ADD_FAILURE() << "started with " << name;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "gateway.platform = \"acp\" is reserved for the broker's own ACP endpoint");
    }
  }
}

TEST(RunGateway, AnswersThroughTheFakeAgentAndDrainsAtShutdown) {
  if (!test::node_peers_available()) {
    if (std::getenv("CI")) FAIL() << "node peers are missing";
    GTEST_SKIP() << "node peers are not installed";
  }
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::unsetenv("VELMAR_ACP_ENABLED");
  ::setenv("VELMAR_SOCK", (home / "ctl.sock").string().c_str(), 1);

  const std::string event = bj::serialize(bj::object{
      {"schema", "velmar.gateway.event.v1"}, {"event_id", "evt_9"}, {"timestamp", ""}, {"platform", "telegram"},
      {"channel", bj::object{{"id", "c1"}, {"type", "dm"}, {"thread_id", nullptr}}},
      {"sender", bj::object{{"id", "u1"}, {"name", "ann"}, {"display_name", "Ann"}, {"is_bot", false}}},
      {"content", bj::object{{"type", "text"}, {"text", "ping"}}}, {"mentions", bj::array{}}, {"message_id", "m1"}});
  test::write_file(home / "gw.json",
                   bj::serialize(bj::object{{"connections", bj::array{bj::array{bj::object{{"send", event}}}}},
                                            {"respond", true}}));
  const std::string port_file = (home / "port").string();
  const std::string cmd = "exec node '" + test::source_dir() + "/core/tests/gateway/peers/fake_gateway.mjs' '" +
                          test::peers_dir() + "' '" + (home / "gw.json").string() + "' '" +
                          (home / "record.jsonl").string() + "' '" + port_file + "'";
  std::FILE* gateway = popen(cmd.c_str(), "w");
  int port = 0;
  ASSERT_TRUE(eventually([&] {
    if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
      if (std::fscanf(f, "%d", &port) != 1) port = 0;
      std::fclose(f);
    }
    return port != 0;
  }));

  const std::string script = R"({"on": {"session/prompt": [
      {"notify": {"method": "session/update", "params": {"sessionId": "sess_fake1",
        "update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "pong from agent"}}}}},
      {"reply": {"stopReason": "end_turn"}}]}})";
  test::write_file(home / "agent.json", script);
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml",
                   "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() +
                       "\"]\nworking_dir = \"" + home.path().string() + "\"\n[gateway]\nurl = \"ws://127.0.0.1:" +
                       std::to_string(port) + "/gw\"\nplatform = \"telegram\"\ntoken = \"tok\"\nallow_all_users = true\n");

  std::promise<void> ready;
  RunOptions options;
  options.platforms = &PlatformRegistry::instance();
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

  auto answered = [&] {
    std::ifstream in(home / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.find("pong from agent") != std::string::npos && line.find("evt_9") != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(answered)) << test::read_file(home / "record.jsonl");
  EXPECT_NE(test::read_file(home / "record.jsonl").find("/gw?token=tok"), std::string::npos);

  const auto stop = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  runner.join();
  if (auto e = finished.get()) {
    ADD_FAILURE() << base::error_from(e).detailed();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  pclose(gateway);
}

}  // namespace
}  // namespace velmar::app

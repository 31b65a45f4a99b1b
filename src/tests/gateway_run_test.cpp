// `velmar run` with a [gateway] section, through the shipped registry, against
// the Node fake gateway and the scriptable fake agent.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "src/platform_registry.hpp"
#include "src/run.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/eventually.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// A whole program starts and answers here; under the sanitizers it takes a while.
constexpr std::chrono::milliseconds kGatewayRunLimit = 30s;

// Runs the broker's run() inside the test process, with HOME pointing at a temporary directory
// that holds the configuration. One test expects run() to throw before serving, because the
// platform name is reserved. The other runs it on a second thread while a Node fake gateway plays
// scripted events and records frames and upgrades to a file, which the test polls for its checks.
// It ends by signalling its own process and collecting the thread's outcome through a future.
// Environment changes apply to the whole process, so each test sets what it depends on first.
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
      // Reached only if run() returns normally, which means the name was accepted.
      ADD_FAILURE() << "started with " << name;
    } catch (const base::Error& e) {
      // The message has the lower-case name whichever spelling was configured: "Acp" is reported
      // as "acp" too.
      EXPECT_EQ(e.message(), "gateway.platform = \"acp\" is reserved for the broker's own ACP endpoint");
    }
  }
}

TEST(RunGateway, AnswersThroughTheFakeAgentAndDrainsAtShutdown) {
  if (!test::node_peers_available()) {
    // Under CI missing peers are a failure, so that the test cannot drop out unnoticed; elsewhere
    // it is skipped.
    if (std::getenv("CI")) FAIL() << "node peers are missing";
    GTEST_SKIP() << "node peers are not installed";
  }
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::unsetenv("VELMAR_ACP_ENABLED");
  ::setenv("VELMAR_SOCK", (home / "ctl.sock").string().c_str(), 1);

  // The id serves as both event_id and message_id, so the replies can be matched by reply_to with
  // one value. The event is serialized here because the script carries it as text.
  auto event = [](std::string id, std::string text) {
    return bj::serialize(bj::object{
        {"schema", "velmar.gateway.event.v1"}, {"event_id", id}, {"timestamp", ""}, {"platform", "telegram"},
        {"channel", bj::object{{"id", "c1"}, {"type", "dm"}, {"thread_id", nullptr}}},
        {"sender", bj::object{{"id", "u1"}, {"name", "ann"}, {"display_name", "Ann"}, {"is_bot", false}}},
        {"content", bj::object{{"type", "text"}, {"text", text}}}, {"mentions", bj::array{}}, {"message_id", id}});
  };
  // The first connection is dropped at once: the client comes back after its
  // first backoff. The second carries a turn and the commands, each after the
  // answer before it.
  bj::array first{bj::object{{"close", true}}};
  // The order matters: /cancel follows the answer to /reset, so it finds no session left and gets
  // the error checked below.
  bj::array second{bj::object{{"send", event("evt_9", "ping")}}, bj::object{{"wait_for", "pong from agent"}},
                   bj::object{{"send", event("evt_10", "/model")}}, bj::object{{"wait_for", "No model options"}},
                   bj::object{{"send", event("evt_11", "/reset")}}, bj::object{{"wait_for", "Session reset"}},
                   bj::object{{"send", event("evt_12", "/cancel")}}};
  test::write_file(home / "gw.json",
                   bj::serialize(bj::object{{"connections", bj::array{first, second}}, {"respond", true}}));
  const std::string port_file = (home / "port").string();
  // exec replaces the shell that popen starts, so the process pclose later waits for is node
  // itself.
  const std::string cmd = "exec node '" + test::source_dir() + "/core/tests/gateway/peers/fake_gateway.mjs' '" +
                          test::peers_dir() + "' '" + (home / "gw.json").string() + "' '" +
                          (home / "record.jsonl").string() + "' '" + port_file + "'";
  std::FILE* gateway = popen(cmd.c_str(), "w");
  int port = 0;
  ASSERT_TRUE(test::eventually([&] {
    if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
      // The file may exist before the number is in it; a failed read puts port back to 0 and the
      // polling goes on.
      if (std::fscanf(f, "%d", &port) != 1) port = 0;
      std::fclose(f);
    }
    return port != 0;
  }, kGatewayRunLimit));

  // The agent answers each prompt with one text chunk and then ends the turn. The chunk's text is
  // what the gateway script waits for before it sends /model.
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
  // Fulfils the promise when run() reports that it is waiting. A promise takes one value only, so
  // a second call would throw.
  options.on_waiting = [&ready] { ready.set_value(); };
  base::async::Runtime rt{2};
  // Carries the outcome across threads: null for a normal return, otherwise the exception, which
  // would terminate the process if it left the thread function.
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

  // The reply frames of the run, in order.
  auto replies = [&] {
    std::vector<bj::object> out;
    std::ifstream in(home / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Each record line is JSON, and its "frame" is again JSON held in a string, hence the second
      // parse. The file is read anew on each call, since the fake keeps adding to it.
      auto v = bj::parse(line).as_object();
      if (v.contains("frame")) out.push_back(bj::parse(v.at("frame").as_string()).as_object());
    }
    return out;
  };
  // The text of the first reply to `event_id` holding `part`, once there is one.
  auto reply_text = [&](const std::string& event_id, const std::string& part) -> std::optional<std::string> {
    for (const auto& r : replies()) {
      // Frames without content, or with a reply_to that is absent or null, are not answers to an
      // event and are passed over.
      if (!r.contains("content") || !r.contains("reply_to") || !r.at("reply_to").is_string() || r.at("reply_to").as_string() != event_id) continue;
      const auto text = bj::value_to<std::string>(r.at("content").at("text"));
      // An empty part matches at position 0 of any text, so reply_text(id, "") gives the first
      // reply to that event.
      if (text.find(part) != std::string::npos) return text;
    }
    return std::nullopt;
  };
  EXPECT_TRUE(test::eventually([&] { return reply_text("evt_9", "pong from agent").has_value(); }, kGatewayRunLimit))
      << test::read_file(home / "record.jsonl");
  // The script sends evt_12 last, after the earlier answers, so once its reply is recorded the
  // ones to evt_10 and evt_11 can be read without polling.
  ASSERT_TRUE(test::eventually([&] { return reply_text("evt_12", "").has_value(); }, kGatewayRunLimit)) << test::read_file(home / "record.jsonl");
  EXPECT_EQ(reply_text("evt_10", ""), "⚠️ No model options available. Start a conversation first.");
  EXPECT_EQ(reply_text("evt_11", ""), "🔄 Session reset. Start a new conversation!");
  // The thread is named by the event's platform and channel id, "telegram" and "c1".
  EXPECT_EQ(reply_text("evt_12", ""), "⚠️ no session for thread telegram:c1");

  // Two upgrades with the token, the second after the first backoff of 1 s.
  std::vector<std::pair<std::string, std::int64_t>> upgrades;
  {
    std::ifstream in(home / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = bj::parse(line).as_object();
      if (v.contains("upgrade")) upgrades.emplace_back(v.at("upgrade").as_string(), v.at("at").as_int64());
    }
  }
  // Asserted, not expected, because both elements are indexed next. A third upgrade would mean
  // that the second connection was lost too.
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].first, "/gw?token=tok");
  EXPECT_EQ(upgrades[1].first, "/gw?token=tok");
  // 900 instead of 1000 leaves 100 ms of slack for the time between the drop and its record.
  EXPECT_GE(upgrades[1].second - upgrades[0].second, 900);

  // The signal goes to this very process, where run() is working, and only after on_waiting has
  // fired and the replies are in.
  const auto stop = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  // join() has no time limit, so the future is waited for first; once it is ready the thread is
  // about to end.
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  runner.join();
  if (auto e = finished.get()) {
    ADD_FAILURE() << base::error_from(e).detailed();
  }
  // Stricter than the 60 s wait above: a shutdown of, say, 30 s still completes and is joined, but
  // fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 20s);
  // Closes the fake's input and waits for it to exit, after the broker has left its connection.
  pclose(gateway);
}

}  // namespace
}  // namespace velmar::app

/*
 * Drives the idle pump, which relays what an agent sends between prompts, with a fake agent on one
 * side and a recording adapter on the other. Most cases queue JSON-RPC lines on two channels, one
 * for the prompt's leftovers and one for the idle time, and run the pump until both are used up.
 * The outcome is read from the adapter's recorded calls, the activity's wait phase, the agent's
 * input and the captured log. The pump and the fixture share the activity, so a test marks it
 * before the run.
 */
#include "core/src/reactions/idle_pump.hpp"

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/tests/reactions/test_support.hpp"
#include "base/json/write.hpp"

namespace velmar::core::reactions {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using chat::testing::Call;
using testing::eventually;
using testing::message;
using testing::on_workers;
using testing::PipeAgent;
using testing::RelayAdapter;

const chat::ChannelRef kChannel{"acp", "c1", std::nullopt, std::nullopt, std::nullopt};

// Both arguments go into the JSON unescaped, so they must not contain quotes or backslashes.
std::string update_line(std::string_view session, std::string_view text) {
  return std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")") + std::string(session) +
         R"(","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + std::string(text) +
         R"("}}}})";
}
// What the adapter records for such a line: just the inner update object, with its keys sorted at
// both levels. The tests compare strings, so the key order here matters.
std::string forwarded(std::string_view text) {
  return std::string(R"({"content":{"text":")") + std::string(text) + R"(","type":"text"},"sessionUpdate":"agent_message_chunk"})";
}

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_capture(&log_lines); }
  // The capture points at a member, so it is reset before the fixture is destroyed.
  void TearDown() override { base::log::set_capture(nullptr); }

  // A closed channel holding `lines`.
  acp::NotifyReceiver channel_of(std::vector<std::string> lines) {
    auto [tx, rx] = acp::make_turn_channel();
    // Returns once all lines are sent. The sender moves into the coroutine and dies with it, which
    // closes the channel and gives the pump an end to reach.
    on_workers(rt, fill(std::move(tx), std::move(lines)));
    return std::move(rx);
  }
  // Static and with parameters by value, so the coroutine frame owns the sender and the lines.
  static boost::asio::awaitable<void> fill(acp::NotifySender tx, std::vector<std::string> lines) {
    for (auto& l : lines) {
      auto m = message(l);
      co_await tx.send(m);
    }
  }
  IdlePump pump(acp::NotifyReceiver prompt, acp::NotifyReceiver idle) {
    return IdlePump{"s1", kChannel, std::move(prompt), std::move(idle), activity, adapter, AgentInput(*agent.conn), false};
  }
  void run(IdlePump p) { on_workers(rt, run_idle_pump(std::move(p))); }
  std::vector<std::string> forwards() const {
    std::vector<std::string> out;
    for (auto& c : adapter->calls_of("forward")) out.push_back(c.text);
    return out;
  }
  bool logged(std::string_view text) const {
    for (auto& l : log_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared first and so destroyed last, because the agent is built on its executor.
  base::async::Runtime rt{2};
  PipeAgent agent{rt.executor()};
  std::shared_ptr<acp::SessionActivity> activity = std::make_shared<acp::SessionActivity>();
  std::shared_ptr<RelayAdapter> adapter = std::make_shared<RelayAdapter>();
  std::vector<std::string> log_lines;
};

// Three of the six lines get through. The x/other line shows that the method name does not decide:
// a matching sessionId together with an update is enough. The response with id 5 has no params and
// is dropped.
TEST_F(PumpTest, ForwardsLeftoversFirstAndOnlyTheSessionsOwnUpdates) {
  auto prompt = channel_of({update_line("s1", "left over"),
                            R"({"method":"session/update","params":{"sessionId":"s1"}})",  // no update: dropped
                            update_line("s2", "another session")});
  auto idle = channel_of({update_line("s1", "after the turn"), R"({"id":5,"result":{}})",
                          R"({"method":"x/other","params":{"sessionId":"s1","update":{"sessionUpdate":"plan"}}})"});
  run(pump(std::move(prompt), std::move(idle)));
  EXPECT_EQ(forwards(), (std::vector<std::string>{forwarded("left over"), forwarded("after the turn"),
                                                  R"({"sessionUpdate":"plan"})"}));
  // The next turn took the routing: the connection did not end, so no interruption.
  EXPECT_EQ(json::value(activity->wait_phase().at("phase")), "agent_relay");
}

TEST_F(PumpTest, RelaysPermissionRequestsOfItsSessionOnly) {
  std::string phase_during;
  // Sampled inside the adapter call, since the phase is back at agent_relay once the pump has
  // finished.
  adapter->on_request = [&] { phase_during = std::string(activity->wait_phase().at("phase").as_string()); };
  auto prompt = channel_of({});
  auto idle = channel_of({
      R"({"id":"p9","method":"session/request_permission","params":{"sessionId":"s2","options":[{"kind":"allow_once","optionId":"ok"}]}})",
      R"({"method":"session/request_permission","params":{"sessionId":"s1"}})",
      R"({"id":"p1","method":"session/request_permission","params":{"sessionId":"s1","options":[{"kind":"allow_once","optionId":"ok"}]}})",
  });
  run(pump(std::move(prompt), std::move(idle)));

  EXPECT_TRUE(logged("ignoring idle permission request not scoped to the session"));
  // Just p1 gets here: p9 names session s2, and the middle request has no id to answer to.
  ASSERT_EQ(adapter->calls_of("permission").size(), 1u);
  EXPECT_EQ(phase_during, "agent_permission_wait");
  EXPECT_EQ(json::value(activity->wait_phase().at("phase")), "agent_relay");
  EXPECT_EQ(agent.read_line(),
            R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
  EXPECT_EQ(agent.read_line(100ms), std::nullopt);  // nothing for the foreign or id-less requests
  EXPECT_TRUE(forwards().empty());
}

TEST_F(PumpTest, AgentExitAfterRelayingReportsTheInterruptionOnce) {
  // This channel stays open, unlike those of channel_of. The connection gets its sender through
  // prompt_done, so the lines arrive live, and the pump is given the connection's own activity,
  // which learns of the agent's exit.
  auto [tx, idle] = acp::make_turn_channel();
  agent.conn->prompt_done(std::move(tx));
  auto p = IdlePump{"s1", kChannel, channel_of({}), std::move(idle), agent.conn->activity(), adapter,
                    AgentInput(*agent.conn), false};
  start_idle_pump(rt.executor(), std::move(p));

  agent.say(update_line("s1", "working"));
  // The update must be relayed before the output closes. An end with nothing relayed and no known
  // reason gives no interruption.
  ASSERT_TRUE(adapter->wait_until([&] { return adapter->calls_of("forward").size() == 1; }));
  agent.close_output();  // the agent's output ends: the reader closes the routing
  ASSERT_TRUE(adapter->wait_until([&] { return adapter->calls_of("forward").size() == 2; }));
  EXPECT_EQ(forwards(), (std::vector<std::string>{
                            forwarded("working"),
                            R"({"reason":"connection_closed","sessionUpdate":"velmar_session_interrupted"})"}));
  // Leaves time for a second notice to show up; the count below covers calls of every kind.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(adapter->calls().size(), 2u);
}

TEST_F(PumpTest, DeathReasonAloneReportsTheInterruptionWithIt) {
  // The text after the prefix becomes the message of the interruption. With nothing relayed, this
  // reason alone causes the report.
  activity->note_stderr("tarkel-process-death: agent ran out of memory");
  activity->mark_connection_ended();
  run(pump(channel_of({}), channel_of({})));
  ASSERT_EQ(forwards().size(), 1u);
  auto update = json::parse(forwards()[0]);
  EXPECT_EQ(update.at("sessionUpdate"), "velmar_session_interrupted");
  EXPECT_EQ(update.at("reason"), "connection_closed");
  EXPECT_EQ(update.at("message"), "agent ran out of memory");
}

TEST_F(PumpTest, QuietEndOrNextTurnGivesNoInterruption) {
  activity->mark_connection_ended();  // ended, but nothing was relayed and no reason is known
  run(pump(channel_of({}), channel_of({})));
  EXPECT_TRUE(adapter->calls().empty());

  // The fixture's activity is already marked as ended, so the second half needs a new one.
  auto fresh = std::make_shared<acp::SessionActivity>();  // relayed, but the connection lives on
  auto p = pump(channel_of({}), channel_of({update_line("s1", "x")}));
  p.activity = fresh;
  run(std::move(p));
  EXPECT_EQ(forwards(), (std::vector<std::string>{forwarded("x")}));
}

TEST_F(PumpTest, ForwardFailuresAreLoggedAndThePumpGoesOn) {
  base::log::Options opts;
  opts.filter = "velmar=debug";
  base::log::init(opts);
  base::log::set_capture(&log_lines);
  // Uses up both failures on the updates a and b, so the interruption is the first forward to
  // succeed.
  adapter->fail_forwards = 2;
  activity->mark_connection_ended();
  run(pump(channel_of({update_line("s1", "a")}), channel_of({update_line("s1", "b")})));
  base::log::init();
  // Refused forwards are recorded too. They also count as relayed: no death reason is set here,
  // yet the interruption is still sent.
  EXPECT_EQ(forwards().size(), 3u);  // both updates and the interruption
  EXPECT_TRUE(logged("failed to forward autonomous ACP session update"));
  EXPECT_TRUE(logged("forward refused"));
}

TEST(InterruptedUpdate, MessageOnlyWhenGiven) {
  // Without a reason the message key is left out, not written as null.
  EXPECT_EQ(base::json::to_sorted_json(agent_relay_interrupted_update(std::nullopt)),
            R"({"reason":"connection_closed","sessionUpdate":"velmar_session_interrupted"})");
  EXPECT_EQ(base::json::to_sorted_json(agent_relay_interrupted_update("gone")),
            R"({"message":"gone","reason":"connection_closed","sessionUpdate":"velmar_session_interrupted"})");
}

}  // namespace
}  // namespace velmar::core::reactions

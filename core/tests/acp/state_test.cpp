#include "core/src/acp/session_state.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/src/acp/activity.hpp"
#include "core/src/acp/protocol.hpp"
#include "base/json/write.hpp"

namespace velmar::core::acp {
namespace {

namespace json = boost::json;

json::value update(const char* u) { return json::object{{"sessionId", "s"}, {"update", json::parse(u)}}; }

json::value fold(SessionState& s, const char* u) {
  auto p = update(u);
  s.observe_and_stamp(&p);
  return p;
}

const json::value& stamp(const json::value& p, const char* key) { return p.at("update").at("_meta").at(key); }

TEST(SessionState, FreshObjectAndRevisionRule) {
  SessionState a, b;
  std::string text = base::json::to_sorted_json(a.snapshot());
  std::regex shape(
      R"(\{"activity":"working","asyncTasks":\{\},"epoch":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","operation":"none","providerDetails":null,"providerState":"unknown","revision":0,"state":"unknown","tools":\{\}\})");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(json::serialize(a.snapshot()), text) << "snapshot members must come out sorted";
  EXPECT_NE(a.epoch(), b.epoch());

  a.operation("prompt");
  a.operation("prompt");
  EXPECT_EQ(a.revision(), 1u);
  a.initialized();
  a.initialized();
  EXPECT_EQ(a.revision(), 2u);
  // A chunk while already responding is no change.
  fold(a, R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})");
  auto r = a.revision();
  fold(a, R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"y"}})");
  EXPECT_EQ(a.revision(), r);
}

TEST(SessionState, InterruptedAndCancellingEndTools) {
  SessionState s;
  s.operation("prompt");
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"p","status":"pending"})");
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"r","status":"in_progress"})");
  auto before = s.revision();
  s.set("interrupted");
  auto snap = s.snapshot();
  EXPECT_FALSE(snap.at("tools").as_object().contains("p"));
  EXPECT_TRUE(snap.at("tools").as_object().contains("r"));
  EXPECT_EQ(snap.at("operation"), "none");
  EXPECT_TRUE(snap.at("planStep").is_null());
  EXPECT_EQ(snap.at("state"), "interrupted");
  EXPECT_EQ(snap.at("providerState"), "interrupted");
  EXPECT_EQ(s.revision(), before + 1);

  // Idle with tools still running marks them background; a cancel end keeps those.
  SessionState c;
  fold(c, R"({"sessionUpdate":"tool_call","toolCallId":"bg","status":"in_progress"})");
  fold(c, R"({"sessionUpdate":"session_info_update","_meta":{"tarkel-ext/sessionState":{"state":"idle"}}})");
  fold(c, R"({"sessionUpdate":"tool_call","toolCallId":"fg","status":"in_progress"})");
  c.operation("cancelling");
  auto r = c.revision();
  c.operation("cancelling");
  EXPECT_EQ(c.revision(), r);
  c.operation("none");
  auto tools = c.snapshot().at("tools").as_object();
  EXPECT_TRUE(tools.contains("bg"));
  EXPECT_FALSE(tools.contains("fg"));

  SessionState active;
  fold(active, R"({"sessionUpdate":"session_info_update","_meta":{"dever":{"threadStatus":{"type":"active"}}}})");
  r = active.revision();
  active.initialized();
  EXPECT_EQ(active.revision(), r);
  EXPECT_EQ(active.snapshot().at("state"), "active");
}

TEST(SessionState, ToolCallsAreStampedWithTheirToken) {
  SessionState s;
  auto p1 = fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"t1","status":"pending"})");
  auto p2 = fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress","title":"Run"})");
  auto entry = s.snapshot().at("tools").at("t1");
  EXPECT_EQ(entry.at("status"), "in_progress");
  EXPECT_EQ(entry.at("title"), "Run");
  EXPECT_EQ(stamp(p1, "velmar-ext/taskToken"), entry.at("ownershipToken"));
  EXPECT_EQ(stamp(p2, "velmar-ext/taskToken"), entry.at("ownershipToken"));
  EXPECT_EQ(stamp(p2, "velmar-ext/taskEpoch"), json::value(s.epoch()));
  auto done = fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed"})");
  EXPECT_FALSE(s.snapshot().at("tools").as_object().contains("t1"));
  EXPECT_EQ(stamp(done, "velmar-ext/taskToken"), entry.at("ownershipToken")) << "finishing update keeps the token";
  auto unknown = fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"zz","status":"in_progress"})");
  EXPECT_TRUE(stamp(unknown, "velmar-ext/taskToken").is_null());
  EXPECT_FALSE(s.snapshot().at("tools").as_object().contains("zz"));
  auto chunk = fold(s, R"({"sessionUpdate":"agent_message_chunk","content":{"text":"x"}})");
  EXPECT_FALSE(chunk.at("update").as_object().contains("_meta"));

  // A background tool linked from a task is not a lone background tool.
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"b","status":"in_progress"})");
  fold(s, R"({"sessionUpdate":"session_info_update","_meta":{"tarkel-ext/sessionState":{"state":"idle"}}})");
  auto lone = fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"b","title":"srv"})");
  EXPECT_EQ(stamp(lone, "velmar-ext/backgroundTool"), true);
  fold(s, R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"k","toolCallId":"b"})");
  auto linked = fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"b","title":"srv"})");
  EXPECT_EQ(stamp(linked, "velmar-ext/backgroundTool"), false);
}

TEST(SessionState, TerminalOutputAccumulatesAndIsCapped) {
  SessionState s;
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"t","content":[{"type":"terminal","terminalId":"term1"}]})");
  fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"t","_meta":{"terminal_output_delta":"A"}})");
  fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"t","_meta":{"terminal_output_delta":"B"}})");
  auto term = s.snapshot().at("tools").at("t").at("terminal");
  EXPECT_EQ(term.at("output"), "AB");
  EXPECT_EQ(term.at("status"), "running");
  EXPECT_EQ(term.at("terminalId"), "term1");
  fold(s, R"({"sessionUpdate":"tool_call_update","toolCallId":"t","_meta":{"terminal_output":"X","terminal_output_delta":"D"}})");
  EXPECT_EQ(s.snapshot().at("tools").at("t").at("terminal").at("output"), "XD");

  // 300 KiB of "é" in 1 KiB deltas: the last 256 KiB stay, starting on a character.
  std::string delta;
  for (int i = 0; i < 512; ++i) delta += "\xc3\xa9";
  for (int i = 0; i < 300; ++i) {
    json::value p = json::object{
        {"update", json::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t"},
                                {"_meta", json::object{{"terminal_output_delta", delta}}}}}};
    s.observe_and_stamp(&p);
  }
  auto out = s.snapshot().at("tools").at("t").at("terminal");
  auto text = std::string(out.at("output").as_string());
  EXPECT_LE(text.size(), kTerminalOutputCap);
  EXPECT_GE(text.size(), kTerminalOutputCap - 1);
  EXPECT_EQ(static_cast<unsigned char>(text[0]), 0xc3);
  EXPECT_EQ(out.at("outputTruncated"), true);
}

TEST(SessionState, PlanInfoTasksAndCommands) {
  SessionState s;
  const char* plan = R"({"sessionUpdate":"plan","entries":[{"status":"completed","content":"A"},{"status":"in_progress","content":"B"}]})";
  fold(s, plan);
  EXPECT_FALSE(s.snapshot().as_object().contains("planStep")) << "outside a turn a plan changes nothing";
  s.operation("prompt");
  fold(s, plan);
  EXPECT_EQ(s.snapshot().at("planStep"), "B");
  fold(s, R"({"sessionUpdate":"plan","entries":[{"status":"in_progress","content":"   "}]})");
  EXPECT_TRUE(s.snapshot().at("planStep").is_null());

  fold(s, R"({"sessionUpdate":"session_info_update","_meta":{"dever":{"error":{"willRetry":true,"message":"m"}}}})");
  EXPECT_EQ(json::serialize(s.snapshot().at("activity")), R"({"retry":{"additionalDetails":null,"message":"m"}})");
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"x"})");
  EXPECT_EQ(s.snapshot().at("activity"), "working");

  struct Word {
    const char* word;
    const char* state;
  };
  for (auto [word, state] : {Word{"notLoaded", "interrupted"}, Word{"systemError", "interrupted"}, Word{"weird", "unknown"},
                             Word{"active", "active"}}) {
    std::string u = std::string(R"({"sessionUpdate":"session_info_update","_meta":{"tarkel-ext/sessionState":{"state":")") +
                    word + R"("}}})";
    fold(s, u.c_str());
    EXPECT_EQ(s.snapshot().at("state"), state) << word;
    EXPECT_EQ(s.snapshot().at("providerState"), word);
  }

  auto t1 = fold(s, R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"k","name":"n"})");
  auto t2 = fold(s, R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"k"})");
  EXPECT_EQ(stamp(t1, "velmar-ext/taskToken"), stamp(t2, "velmar-ext/taskToken"));
  fold(s, R"({"sessionUpdate":"async_task_state_update","asyncTaskId":"k","state":"done"})");
  auto t3 = fold(s, R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"k"})");
  EXPECT_NE(stamp(t3, "velmar-ext/taskToken"), stamp(t1, "velmar-ext/taskToken"));
  EXPECT_EQ(s.snapshot().at("asyncTasks").at("k").at("state"), "running");

  json::array cmds;
  cmds.push_back(json::object{{"name", ""}});
  cmds.push_back(json::object{{"name", std::string(65, 'x')}});
  for (int i = 0; i < 150; ++i)
    cmds.push_back(json::object{{"name", "c" + std::to_string(i)}, {"input", json::object{{"hint", std::string(150, 'h')}}}});
  json::value p = json::object{{"update", json::object{{"sessionUpdate", "available_commands_update"}, {"availableCommands", cmds}}}};
  s.observe_and_stamp(&p);
  auto list = s.snapshot().at("commands").as_array();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list[0].at("name"), "c0");
  EXPECT_EQ(list[0].at("description"), "");
  EXPECT_EQ(list[0].at("hint").as_string().size(), 100u);
}

TEST(SessionState, McpStepDescriptions) {
  SessionState s;
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"a","title":"mcp__x","rawInput":{"description":"two\n  lines"}})");
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"b","title":"mcp.x","rawInput":{"arguments":{"label":"L"}}})");
  fold(s, R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"mcpx","rawInput":{"description":"no"}})");
  auto tools = s.snapshot().at("tools");
  EXPECT_EQ(tools.at("a").at("description"), "two lines");
  EXPECT_EQ(tools.at("b").at("description"), "L");
  EXPECT_FALSE(tools.at("c").as_object().contains("description"));
}

TEST(SessionActivity, PhasesAndWaits) {
  std::uint64_t now = 1'000'000;
  SessionActivity a([&] { return now; });
  EXPECT_EQ(a.wait_phase().at("phase"), "idle");
  a.mark_agent_relay();
  now += 119'999;
  EXPECT_EQ(a.wait_phase().at("phase"), "agent_relay");
  now += 1;
  EXPECT_EQ(a.wait_phase().at("phase"), "idle");
  a.set_in_flight(true);
  EXPECT_EQ(a.wait_phase().at("phase"), "prompt_in_flight");
  EXPECT_FALSE(a.prompt_permission_wait_age());
  a.begin_prompt_permission_wait();
  now += 50;
  a.begin_prompt_permission_wait();
  now += 50;
  EXPECT_EQ(a.wait_phase().at("phase"), "prompt_permission_wait");
  EXPECT_EQ(a.wait_phase().at("phaseElapsedMs").to_number<std::uint64_t>(), 100u) << "second begin keeps the first start";
  a.set_in_flight(false);
  EXPECT_FALSE(a.prompt_permission_wait_age());
  EXPECT_EQ(a.state().snapshot().at("operation"), "none");

  a.note_stderr("fatal: something failed");
  a.note_stderr("error two");
  EXPECT_EQ(a.stderr_tail(), "fatal: something failed\nerror two");
  a.set_in_flight(true);
  EXPECT_FALSE(a.stderr_tail()) << "a turn start empties the tail";
}

}  // namespace
}  // namespace velmar::core::acp

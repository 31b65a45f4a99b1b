/*
 * Checks the translation between an agent's loosely shaped JSON and the broker's own types, in
 * both directions. The reading half feeds in partial, mistyped or older payloads and pins down
 * when a bad field is dropped, when it spoils its whole container and when another form is read
 * instead. The writing half compares whole serialized strings, mostly with sorted keys, so an
 * added, missing or renamed field fails the test. The last test also covers start-up retries:
 * which error counts as a locked state and how far a delay may stray.
 */
#include "core/src/acp/payload.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/src/acp/connection.hpp"
#include "base/json/write.hpp"

namespace velmar::core::acp {
namespace {

namespace json = boost::json;

TEST(ConfigOptions, ModernListAndLegacyFallback) {
  // An entry may be an object or a positional array. In the array form the category is at index 3
  // and the options at index 6, each option being an array with its name at index 1.
  auto opts = parse_config_options(json::parse(R"({"configOptions":[
    {"id":"model","name":"Model","type":"enum","currentValue":"a","options":[{"value":"a","name":"A"}]},
    ["mode","Mode",null,"agent","enum","x",[["x","X",null]]]]})"));
  ASSERT_EQ(opts.size(), 2u);
  EXPECT_EQ(opts[1].category, "agent");
  EXPECT_EQ(opts[1].options[0].name, "X");

  // One bad entry spoils the list; the legacy form is read instead.
  auto legacy = parse_config_options(json::parse(R"({"configOptions":[{"id":"m","name":"M","type":"t","currentValue":true,"options":[]}],
    "models":{"availableModels":[{"modelId":"a"},{"id":"b","name":"B"},{"modelId":1,"id":"c"}]},
    "modes":{"currentModeId":"code","availableModes":[{"id":"code"}]}})"));
  // The boolean currentValue is what spoils the modern list. Of the three models, "a" has no name
  // and shows its id, "b" is found through id instead of modelId, and the third is dropped: a
  // modelId of the wrong type does not fall back to id.
  ASSERT_EQ(legacy.size(), 2u);
  EXPECT_EQ(legacy[0].id, "model");
  // No current model was sent, so the value is empty and not the first model in the list.
  EXPECT_EQ(legacy[0].current_value, "");
  ASSERT_EQ(legacy[0].options.size(), 2u);
  EXPECT_EQ(legacy[0].options[0].name, "a");
  EXPECT_EQ(legacy[0].options[1].name, "B");
  EXPECT_EQ(legacy[1].id, "agent");
  EXPECT_EQ(legacy[1].current_value, "code");
  // An empty mode list yields no option at all, not an option without choices.
  EXPECT_TRUE(parse_config_options(json::parse(R"({"configOptions":[],"modes":{"availableModes":[]}})")).empty());
  // The chat menus read the kept form; an ACP client gets the protocol's.
  EXPECT_EQ(legacy[1].category, "agent");
  EXPECT_EQ(legacy[1].type, "enum");
  // json::serialize keeps insertion order, so this string also pins the order in which to_json
  // adds its keys. On the way out "agent" becomes "mode" and "enum" becomes "select", while the
  // stored fields keep their values.
  EXPECT_EQ(json::serialize(legacy[1].to_json()),
            R"({"category":"mode","currentValue":"code","description":"Agent mode selection","id":"agent","name":"Agent","options":[{"name":"code","value":"code"}],"type":"select"})");
  EXPECT_EQ(legacy[0].to_json().at("category"), "model");
  EXPECT_EQ(legacy[0].to_json().at("type"), "select");
}

TEST(TurnAndUsage, Readers) {
  // A turn that ended normally with zero output tokens is a silent failure. A missing or negative
  // count proves nothing about the output, so neither is treated as one.
  EXPECT_TRUE(parse_turn_result(json::parse(R"({"stopReason":"end_turn","usage":{"outputTokens":0}})")).is_silent_failure());
  EXPECT_FALSE(parse_turn_result(json::parse(R"({"stopReason":"end_turn"})")).is_silent_failure());
  EXPECT_FALSE(parse_turn_result(json::parse(R"({"stopReason":"end_turn","usage":{"outputTokens":-1}})")).is_silent_failure());

  // The string "true" is not the boolean, so no report is read even though the data is well
  // formed.
  EXPECT_FALSE(parse_usage_report(json::parse(R"({"success":"true","data":{"planName":"p"}})")));
  auto r = parse_usage_report(json::parse(R"({"success":true,"data":{"planName":"Pro","usageBreakdowns":[
     {"displayName":"a","used":1,"limit":100},{"displayName":"b","used":2.5,"limit":100,"hasLimit":false,"percentage":-1},
     {"displayName":3,"used":1}]}})"));
  ASSERT_TRUE(r);
  // The entry whose displayName is a number is dropped without losing the other two.
  ASSERT_EQ(r->usage_breakdowns.size(), 2u);
  EXPECT_EQ(r->usage_breakdowns[0].limit, 100.0);
  // hasLimit false overrides the limit of 100 sent beside it, and a negative percentage reads as
  // absent.
  EXPECT_FALSE(r->usage_breakdowns[1].limit);
  EXPECT_FALSE(r->usage_breakdowns[1].percentage);
}

TEST(ClassifyNotification, DisplayClasses) {
  // Wraps an update object in a session/update message, so each case below shows only the part
  // that decides its class.
  auto cls = [](const char* update) {
    JsonRpcMessage m;
    m.method = "session/update";
    m.params = json::object{{"update", json::parse(update)}};
    return classify_notification(m);
  };
  auto t = cls(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<event::Text>(*t).text, "hi");
  EXPECT_FALSE(cls(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image"}})"));
  // The status decides here, not the update's name: a tool_call_update in progress is shown as a
  // start, and a failed one as done with its status kept.
  EXPECT_TRUE(std::holds_alternative<event::ToolStart>(*cls(R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"in_progress"})")));
  EXPECT_EQ(std::get<event::ToolDone>(*cls(R"({"sessionUpdate":"tool_call_update","toolCallId":"x","status":"failed"})")).status, "failed");
  EXPECT_TRUE(std::holds_alternative<event::ConfigUpdate>(*cls(R"({"sessionUpdate":"config_option_update"})")));
  EXPECT_FALSE(cls(R"({"sessionUpdate":"user_message_chunk"})"));
  EXPECT_FALSE(classify_notification(JsonRpcMessage{}));
}

TEST(PermissionResponse, AllowOnceBeforeAlwaysNeverInvented) {
  struct Case {
    const char* params;
    const char* answer;
  };
  // The order of preference is allow_once, then allow_always, wherever they stand in the list. An
  // entry with no kind can still be chosen over a rejection; when only rejections are offered the
  // answer is "cancelled", not one of their ids.
  const Case cases[] = {
      {R"({})", R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"options":"x"})", R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"options":[]})", R"({"outcome":{"outcome":"cancelled"}})"},
      // A lasting rule granted where the turn's own was offered.
      {R"({"options":[{"kind":"reject_once","optionId":"r1"},{"kind":"allow_always","optionId":"a2"},{"kind":"allow_once","optionId":"a1"}]})",
       R"({"outcome":{"optionId":"a1","outcome":"selected"}})"},
      // Only a lasting rule offered: refusing it would stop the turn.
      {R"({"options":[{"kind":"reject_once","optionId":"r1"},{"kind":"allow_always","optionId":"a2"}]})",
       R"({"outcome":{"optionId":"a2","outcome":"selected"}})"},
      {R"({"options":[{"kind":"reject_once","optionId":"r1"},{"kind":"reject_always","optionId":"r2"}]})",
       R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"options":[{"kind":"reject_once","optionId":"r1"},{"optionId":"x"}]})",
       R"({"outcome":{"optionId":"x","outcome":"selected"}})"},
      // The chosen entry without an id: no id is invented, none taken from another.
      {R"({"options":[{"kind":"allow_once"},{"kind":"allow_always","optionId":"a2"}]})", R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    auto p = json::parse(c.params);
    EXPECT_EQ(base::json::to_sorted_json(build_permission_response(&p)), c.answer) << c.params;
  }
  // A request without params is answered like one with empty params.
  EXPECT_EQ(base::json::to_sorted_json(build_permission_response(nullptr)), R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(StartUp, ParamsAndRetryRules) {
  EXPECT_EQ(base::json::to_sorted_json(initialize_params()),
            R"({"clientCapabilities":{"_meta":{"jetbrains":{"air":{"capabilities":["asyncTasks"],"version":1}},"terminal_output":true}},"clientInfo":{"name":"velmar","version":"0.1.0"},"protocolVersion":1})");
  // An absent _meta leaves the key out, while a JSON null in the next case is written as null. The
  // two must not be merged.
  EXPECT_EQ(base::json::to_sorted_json(session_new_params("/w", {}, std::nullopt)), R"({"cwd":"/w","mcpServers":[]})");
  EXPECT_EQ(base::json::to_sorted_json(session_new_params("/w", {}, json::value(nullptr))), R"({"_meta":null,"cwd":"/w","mcpServers":[]})");
  EXPECT_EQ(base::json::to_sorted_json(session_load_params("s1", "/w", {json::parse(R"({"b":1,"a":2})")}, json::parse(R"({"k":1})"))),
            R"({"_meta":{"k":1},"cwd":"/w","mcpServers":[{"a":2,"b":1}],"sessionId":"s1"})");

  // The phrase is found in the text nested under the outer message, behind a prefix. The match is
  // case-sensitive, as the next line shows.
  EXPECT_TRUE(is_locked_state(base::Error("outer", {"inner: failed to initialize sqlite state runtime"})));
  EXPECT_FALSE(is_locked_state(base::Error("Failed To Initialize Sqlite State Runtime")));
  // The delay is random, so many draws are taken. For 4 s the range is a quarter either way: 3000
  // ms included, 5000 ms excluded.
  for (int i = 0; i < 200; ++i) {
    auto j = jittered(std::chrono::seconds(4));
    EXPECT_GE(j, std::chrono::milliseconds(3000));
    EXPECT_LT(j, std::chrono::milliseconds(5000));
  }
}

}  // namespace
}  // namespace velmar::core::acp

// The published session snapshot: the phase and label rules in their order,
// the actions, the per-session epoch and revision, and the publish check.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"

namespace velmar::gateway::adapters {
namespace {

namespace json = boost::json;
using session_snapshot::SessionSnapshots;

json::object state_of(std::string_view text) { return json::parse(text).as_object(); }

struct PhaseCase {
  const char* state;
  bool request_pending;
  const char* phase;
  const char* label;
};

TEST(SessionSnapshots, TheFirstMatchingRuleNamesPhaseAndLabel) {
  const std::vector<PhaseCase> cases = {
      // Cancelling wins over everything; the gateway flag only while busy.
      {R"({"operation":"cancelling","providerState":"idle"})", false, "cancelling", "Stopping\xE2\x80\xA6"},
      {R"({"providerState":"idle","gateway":{"cancelling":true}})", false, "idle", "Ready"},
      {R"({"state":"active","gateway":{"cancelling":true,"configuring":1}})", false, "cancelling", "Stopping\xE2\x80\xA6"},
      {R"({"state":"active","gateway":{"configuring":2}})", false, "configuring",
       "Reading or updating session settings\xE2\x80\xA6"},
      {R"({"state":"active","gateway":{"configuring":0,"steering":1}})", false, "steering",
       "Sending your message\xE2\x80\xA6"},
      {R"({"operation":"loading","requests":[{"kind":"plan"}]})", false, "loading", "Loading the session\xE2\x80\xA6"},
      {R"({"requests":[{"kind":"client-tool","label":"old"},{"kind":"plan"}]})", false, "waiting_for_input",
       "Waiting for a tool on your device"},
      {R"({"requests":[{"kind":7}]})", false, "waiting_for_input", "Waiting for input"},
      {R"({"automation":{"running":true}})", false, "resuming", "Continuing after a background task\xE2\x80\xA6"},
      {R"({"automation":{"pending":[1],"blockedOn":"connection"}})", false, "resume_disconnected",
       "Automatic continuation paused: output connection lost"},
      {R"({"automation":{"pending":[1]},"providerState":"idle"})", false, "resume_pending",
       "Waiting to continue after a background task\xE2\x80\xA6"},
      {R"({"automation":{"pending":[1]},"providerState":"idle"})", true, "starting", "Starting\xE2\x80\xA6"},
      {R"({"state":"active","providerDetails":{"activeFlags":["a",3]}})", false, "provider_wait", "Runtime: a, 3"},
      {R"({"providerState":"compacting"})", false, "provider_state", "Runtime: compacting"},
      {R"({"planStep":"Step 2","operation":"prompt","providerState":"idle","providerDetails":{"source":"session_initialized"}})",
       true, "plan", "Step 2"},
      {R"({"planStep":"Step 2","operation":"prompt","providerState":"idle","tools":{"t":{}},"providerDetails":{"source":"session_initialized"}})",
       true, "starting", "Starting\xE2\x80\xA6"},
      {R"({"providerState":"interrupted"})", true, "finishing", "Finalizing the interrupted request\xE2\x80\xA6"},
      {R"({"providerState":"dormant"})", true, "preparing", "Preparing the session\xE2\x80\xA6"},
      {R"({"state":"active","tools":{"b":{},"a":{}},"planStep":"p"})", false, "running_tools", "Running tools\xE2\x80\xA6"},
      {R"({"state":"active","planStep":"p"})", false, "plan", "p"},
      {R"({"state":"active","activity":{"retry":{}}})", false, "retrying", "Retrying the model request\xE2\x80\xA6"},
      {R"({"state":"active","activity":{"retry":{"message":"Overloaded","additionalDetails":"first\r\nsecond"}}})", false,
       "retrying", "Overloaded \xE2\x80\x94 first"},
      {R"({"state":"active","activity":{"retry":{"message":"Overloaded","additionalDetails":"\nsecond"}}})", false,
       "retrying", "Overloaded"},
      {R"({"state":"active","activity":"responding"})", false, "responding", "Responding\xE2\x80\xA6"},
      {R"({"state":"active","activity":"thinking"})", false, "thinking", "Thinking\xE2\x80\xA6"},
      {R"({"state":"active","activity":"other"})", false, "working", "Working\xE2\x80\xA6"},
      {R"({"operation":"prompt","providerState":"idle"})", false, "finishing",
       "Waiting for the runtime to finish the request\xE2\x80\xA6"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"error":{"message":"x"}}}})", false, "failed", "Request failed"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"result":{"stopReason":"cancelled"}}}})", false, "cancelled",
       "Stopped"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"result":{"stopReason":"refusal"}}}})", false, "stopped",
       "The agent declined the request"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"result":{"stopReason":"max_tokens"}}}})", false, "stopped",
       "Stopped at the output limit"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"result":{"stopReason":"max_turn_requests"}}}})", false,
       "stopped", "Stopped at the turn limit"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"result":{"stopReason":"odd"}}}})", false, "stopped",
       "Stopped: odd"},
      {R"({"providerState":"idle","gateway":{"lastOutcome":{"result":{"stopReason":"end_turn"}}}})", false, "idle", "Ready"},
      {R"({"providerState":"systemError"})", false, "interrupted", "Session interrupted"},
      {R"({"providerState":"idle","automation":{"error":"boom"}})", false, "resume_failed",
       "Automatic continuation failed: boom"},
      {R"({"providerState":"dormant","asyncTasks":{"t":{"state":"running"}}})", false, "background_tools",
       "Background tools are still running"},
      {R"({"providerState":"dormant","asyncTasks":{"t":{}}})", false, "background_tools", "Background tools are still running"},
      {R"({"providerState":"idle","asyncTasks":{"t":{"state":"completed"}}})", false, "idle", "Ready"},
      {R"({})", false, "unknown", "Runtime state is unknown"},
      {R"({"state":"dormant"})", false, "dormant", "Ready to start"},
      {R"({"providerState":"active"})", false, "provider_state", "Runtime: active"},
  };
  for (const auto& c : cases) {
    SessionSnapshots snapshots;
    const auto s = snapshots.project("acp_1", state_of(c.state), c.request_pending);
    EXPECT_EQ(s.at("phase"), c.phase) << c.state;
    EXPECT_EQ(s.at("label"), c.label) << c.state;
  }
}

TEST(SessionSnapshots, FinishingFollowsAPendingRequestThatWasFinishing) {
  SessionSnapshots snapshots;
  EXPECT_EQ(snapshots.project("acp_1", state_of(R"({"providerState":"active"})"), true).at("phase"), "preparing");
  // The previous snapshot had the request pending while the provider was active.
  EXPECT_EQ(snapshots.project("acp_1", state_of(R"({"providerState":"idle"})"), true).at("label"),
            "Finishing the request\xE2\x80\xA6");
  EXPECT_EQ(snapshots.project("acp_1", state_of(R"({"providerState":"idle"})"), true).at("phase"), "finishing");
  // Another session has no such history.
  EXPECT_EQ(snapshots.project("acp_2", state_of(R"({"providerState":"idle"})"), true).at("phase"), "starting");
}

TEST(SessionSnapshots, TheSnapshotCarriesTheStateAndTheActions) {
  SessionSnapshots snapshots;
  // An idle session with nothing going on may be sent a message.
  auto idle = snapshots.project("acp_1", state_of(R"({"state":"idle","epoch":"e1","commands":[1]})"), false);
  EXPECT_EQ(idle.at("state"), "idle");
  EXPECT_EQ(idle.at("schemaVersion"), 2);
  EXPECT_EQ(idle.at("providerEpoch"), "e1");
  EXPECT_EQ(idle.at("commands"), json::parse("[1]"));
  EXPECT_EQ(idle.at("operation"), "none");
  EXPECT_EQ(idle.at("actions"), json::parse(R"({"cancel":false,"reply":false,"send":true,"steer":false})"));
  std::vector<std::string> keys;
  for (const auto& kv : idle) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << json::serialize(idle);

  // Busy through a pending request: reported active, cancellable, not sendable.
  auto busy = snapshots.project("acp_2", state_of(R"({"state":"idle"})"), true);
  EXPECT_EQ(busy.at("state"), "active");
  EXPECT_EQ(busy.at("requestPending"), true);
  EXPECT_EQ(busy.at("actions"), json::parse(R"({"cancel":true,"reply":false,"send":false,"steer":false})"));

  // A running turn that supports steering; tools listed by name.
  auto running = snapshots.project(
      "acp_3", state_of(R"({"state":"active","steeringSupported":true,"tools":{"b":{"n":2},"a":{"n":1}}})"), false);
  EXPECT_EQ(running.at("tools"), json::parse(R"([{"n":1},{"n":2}])"));
  EXPECT_EQ(running.at("actions").at("steer"), true);
  // Not while it is being configured, and cancel is not offered then either.
  auto configuring = snapshots.project(
      "acp_3", state_of(R"({"state":"active","steeringSupported":true,"gateway":{"configuring":1}})"), false);
  EXPECT_EQ(configuring.at("actions"), json::parse(R"({"cancel":false,"reply":false,"send":false,"steer":false})"));

  // Requests are labelled by kind; only client tools give no reply action.
  auto tools_only = snapshots.project(
      "acp_4", state_of(R"({"requests":[{"kind":"client-tool","waitId":"w"}],"gateway":{"lastOutcome":{"x":1}}})"), false);
  EXPECT_EQ(tools_only.at("requests"),
            json::parse(R"([{"kind":"client-tool","waitId":"w","label":"Waiting for a tool on your device"}])"));
  EXPECT_EQ(tools_only.at("actions").at("reply"), false);
  EXPECT_EQ(tools_only.at("lastOutcome"), json::parse(R"({"x":1})"));
  const std::vector<std::pair<const char*, const char*>> labels = {
      {"plan", "Waiting for plan approval"},
      {"permission-grant", "Waiting for access approval"},
      {"agent-permission", "Waiting for approval"},
      {"authorization-rule", "Waiting for approval"},
      {"other", "Waiting for input"},
  };
  for (const auto& [kind, label] : labels) {
    json::object st;
    st["requests"] = json::array{json::object{{"kind", kind}}};
    auto s = snapshots.project("acp_5", std::move(st), false);
    EXPECT_EQ(s.at("label"), label) << kind;
    EXPECT_EQ(s.at("actions").at("reply"), true) << kind;
  }
}

TEST(SessionSnapshots, TheRevisionRisesOnlyWhenTheSnapshotChanges) {
  SessionSnapshots snapshots;
  const auto first = snapshots.project("acp_1", state_of(R"({"state":"idle","commands":[1]})"), false);
  EXPECT_EQ(first.at("revision"), 0);
  ASSERT_TRUE(first.at("epoch").is_string());
  EXPECT_EQ(first.at("epoch").as_string().size(), 36u);
  EXPECT_EQ(first.at("epoch").as_string()[14], '4');

  const auto same = snapshots.project("acp_1", state_of(R"({"state":"idle","commands":[1]})"), false);
  EXPECT_EQ(same, first);
  // A change in a copied member alone raises it by one, the epoch stays.
  const auto changed = snapshots.project("acp_1", state_of(R"({"state":"idle","commands":[2]})"), false);
  EXPECT_EQ(changed.at("revision"), 1);
  EXPECT_EQ(changed.at("epoch"), first.at("epoch"));
  EXPECT_EQ(snapshots.project("acp_1", state_of(R"({"state":"idle","commands":[1]})"), false).at("revision"), 2);

  // Each session has its own series.
  const auto other = snapshots.project("acp_2", state_of(R"({"state":"idle","commands":[1]})"), false);
  EXPECT_EQ(other.at("revision"), 0);
  EXPECT_NE(other.at("epoch"), first.at("epoch"));
}

TEST(SessionSnapshots, APublishedSnapshotIsNotSentTwiceToOneDestination) {
  SessionSnapshots snapshots;
  const auto s = snapshots.project("acp_1", state_of(R"({"state":"idle"})"), false);
  EXPECT_TRUE(snapshots.should_publish("acp_1", s, "conn_a"));
  EXPECT_FALSE(snapshots.should_publish("acp_1", s, "conn_a"));
  EXPECT_TRUE(snapshots.should_publish("acp_1", s, "conn_b"));
  EXPECT_TRUE(snapshots.should_publish("acp_1", s, "conn_a")) << "only the last destination is remembered";
  const auto next = snapshots.project("acp_1", state_of(R"({"state":"dormant"})"), false);
  EXPECT_TRUE(snapshots.should_publish("acp_1", next, "conn_a"));
  EXPECT_FALSE(snapshots.should_publish("acp_1", next, "conn_a"));
  // Another session with the same snapshot fields is its own record.
  EXPECT_TRUE(snapshots.should_publish("acp_2", next, "conn_a"));
}

}  // namespace
}  // namespace velmar::gateway::adapters

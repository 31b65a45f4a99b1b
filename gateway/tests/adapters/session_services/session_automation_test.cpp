// Session automation's observation of agent updates (kind, token, epoch,
// event id, what was seen) and the continuation task's steps under its lock.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "base/time/sleep.hpp"
#include "test/support/eventually.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"

namespace velmar::gateway::adapters {
namespace {

namespace json = boost::json;
using session_automation::ContinuationOutcome;
using session_automation::SessionAutomation;

// The table rows all work under this one key, so nothing but a fresh automation object keeps one
// row's tasks out of the next.
constexpr std::string_view kKey = "acp_auto";

// One observation: the event id the reply answers and the update's JSON;
// `starts` is whether it must hand out a continuation task.
struct Seen {
  std::string event;
  std::string update;
  // Compared only with whether the observation returned a generation, so an item that is recorded
  // while a task is already scheduled still has false here.
  bool starts = false;
};

// One scenario: the observations are made in order on a fresh automation, then the whole pending
// list is compared, order included.
struct ObservationRow {
  // Names the defect the row would expose, not the expected behaviour; it is printed through
  // SCOPED_TRACE when a check fails.
  const char* fault;
  std::vector<Seen> seen;
  std::vector<std::string> pending;
};

// Updates, with "$T" a task token and "$E" an epoch member.
std::string spawned(std::string_view id, std::string_view meta = "") {
  return std::string(R"({"sessionUpdate":"async_task_spawned","asyncTaskId":")") + std::string(id) + "\"" +
         (meta.empty() ? "" : ",\"_meta\":{" + std::string(meta) + "}") + "}";
}
// `state` is always written; the row that needs an update without a state spells out its JSON by
// hand.
std::string task_state(std::string_view id, std::string_view state, std::string_view meta = "") {
  return std::string(R"({"sessionUpdate":"async_task_state_update","asyncTaskId":")") + std::string(id) +
         R"(","state":")" + std::string(state) + "\"" + (meta.empty() ? "" : ",\"_meta\":{" + std::string(meta) + "}") +
         "}";
}
// `kind` is the update type itself, tool_call or tool_call_update, so one helper makes both the
// start and the end of a tool.
std::string tool(std::string_view kind, std::string_view id, std::string_view status, std::string_view meta = "") {
  return std::string(R"({"sessionUpdate":")") + std::string(kind) + R"(","toolCallId":")" + std::string(id) +
         R"(","status":")" + std::string(status) + "\"" + (meta.empty() ? "" : ",\"_meta\":{" + std::string(meta) + "}") +
         "}";
}
// Members only, as the helpers add the braces. The epoch "ep1" is the one reset() announces, so
// this token counts as current.
constexpr std::string_view kTokenA = R"("velmar-ext/taskToken":"A","velmar-ext/taskEpoch":"ep1")";
// Differs from kTokenA in the token alone, so a row using both tests the token comparison and
// nothing else.
constexpr std::string_view kTokenB = R"("velmar-ext/taskToken":"B","velmar-ext/taskEpoch":"ep1")";
// Same token as kTokenA under another epoch: only a check of the epoch can tell the two apart.
constexpr std::string_view kTokenOtherEpoch = R"("velmar-ext/taskToken":"A","velmar-ext/taskEpoch":"ep2")";
constexpr std::string_view kTokenNoEpoch = R"("velmar-ext/taskToken":"A")";
// kTokenA plus the background flag. The two tool rows that end with and without this flag differ
// in the outcome for that reason.
constexpr std::string_view kBackgroundA =
    R"("velmar-ext/taskToken":"A","velmar-ext/taskEpoch":"ep1","velmar-ext/backgroundTool":true)";

// Members are destroyed in reverse order, so the automation goes before the clock and the runtime
// whose executor it was given. Keep it declared last.
struct AutomationFixture : ::testing::Test {
  base::async::Runtime rt{1};
  base::time::ManualClock clock;
  std::unique_ptr<SessionAutomation> automation;

  // A record under authority, with the prompts "e1" and "e2" dispatched and
  // the provider epoch "ep1".
  void reset() {
    // Replacing the object drops tasks, pending items, completions already seen and the generation
    // of the previous row. Without it the repeated id "j1" would carry over from row to row.
    automation = std::make_unique<SessionAutomation>(rt.executor(), clock);
    // The work that dispatch runs: no value means success, while a text is a refusal that dispatch
    // hands back.
    const auto ok = []() -> std::optional<std::string> { return std::nullopt; };
    session_automation::Context context{{}, json::parse(R"({"tarkel-ext/runtimeAuthority":2})")};
    // No generation is passed, which marks a user prompt and not a continuation. Two prompts are
    // dispatched so that a row can report a task's end in reply to a different prompt than its
    // start; "e9" is never dispatched and stands for a prompt not under authority.
    ASSERT_EQ(automation->dispatch(kKey, std::nullopt, context, "e1", ok), std::nullopt);
    ASSERT_EQ(automation->dispatch(kKey, std::nullopt, context, "e2", ok), std::nullopt);
    // With the epoch known, a token that names another epoch, or none, is refused; two rows depend
    // on this call.
    automation->observe_provider_epoch(kKey, "ep1");
  }
  // The observation of `update` in a reply to `event`.
  std::optional<std::uint64_t> observe(std::string_view event, std::string_view update) {
    // An update that is not recognised and one that starts no task both come back as no value, so
    // a false result here does not say which it was. The pending list at the end of a row tells
    // what was recorded.
    const auto observed = session_automation::observed_update(json::parse(update));
    if (!observed) return std::nullopt;
    return automation->observe_update(kKey, event, *observed);
  }
  json::value pending() { return automation->snapshot(kKey).at("pending"); }
};

// An item is "<id>:<state>" for an asynchronous task and "tool:<id>:<state>" for a tool. Only the
// item that schedules a task returns a generation; a later one is added silently. So j2 completed
// returns a value, j1 failed after it returns none, and the list reads
// ["j1:failed","j2:completed"], in byte order and not in order of arrival.
TEST_F(AutomationFixture, OnlyACompletionOfATaskStartedUnderAuthorityIsCountedOnce) {
  // Completed and failed count as ends; running, cancelled, stopped or a missing state do not.
  // Without a token, the end must come in a reply to the prompt that saw the start. With one, any
  // prompt under authority will do if the token matches: started with A in "e1", token B in "e2"
  // is ignored and A in "e2" is counted. A tool needs a token at its start and the background flag
  // at its end, and its id is kept apart from task ids, so tool "j1" does not make task "j1"
  // known.
  const std::vector<ObservationRow> rows = {
      {"a completion without a start counted", {{"e1", task_state("j1", "completed")}}, {}},
      {"a task started in the turn not counted",
       {{"e1", spawned("j1")}, {"e1", task_state("j1", "completed"), true}},
       {"j1:completed"}},
      {"a failure not counted", {{"e1", spawned("j1")}, {"e1", task_state("j1", "failed"), true}}, {"j1:failed"}},
      {"a cancelled or stopped task counted",
       {{"e1", spawned("j1")}, {"e1", task_state("j1", "cancelled")}, {"e1", task_state("j1", "stopped")}},
       {}},
      {"a state update that is not final counted",
       {{"e1", spawned("j1")}, {"e1", task_state("j1", "running")}, {"e1", R"({"sessionUpdate":"async_task_state_update","asyncTaskId":"j1"})"}},
       {}},
      {"a tokenless task completed in a reply to another prompt",
       {{"e1", spawned("j1")}, {"e2", task_state("j1", "completed")}},
       {}},
      {"a reply to a prompt not under authority observed",
       {{"e9", spawned("j1")}, {"e9", task_state("j1", "completed")}, {"e1", task_state("j1", "completed")}},
       {}},
      {"a token not compared",
       {{"e1", spawned("j1", kTokenA)}, {"e2", task_state("j1", "completed", kTokenB)},
        {"e2", task_state("j1", "completed", kTokenA), true}},
       {"j1:completed"}},
      {"a task token from another provider epoch taken",
       {{"e1", spawned("j1", kTokenOtherEpoch)}, {"e1", task_state("j1", "completed", kTokenA)}},
       {}},
      {"a token without its epoch taken while the epoch is known",
       {{"e1", spawned("j1", kTokenNoEpoch)}, {"e1", task_state("j1", "completed", kTokenA)}},
       {}},
      {"the same completion listed twice in the items",
       {{"e1", spawned("j1")}, {"e1", task_state("j1", "completed"), true}, {"e1", task_state("j1", "completed")}},
       {"j1:completed"}},
      {"a second item starting a second task, or items out of byte order",
       {{"e1", spawned("j2")}, {"e1", spawned("j1")}, {"e1", task_state("j2", "completed"), true},
        {"e1", task_state("j1", "failed")}},
       {"j1:failed", "j2:completed"}},
      {"a background tool's completion not counted",
       {{"e1", tool("tool_call", "t1", "in_progress", kTokenA)},
        {"e2", tool("tool_call_update", "t1", "completed", kBackgroundA), true}},
       {"tool:t1:completed"}},
      {"a tool that ended in the foreground counted",
       {{"e1", tool("tool_call", "t1", "in_progress", kTokenA)},
        {"e1", tool("tool_call_update", "t1", "completed", kTokenA)}},
       {}},
      {"a tool without a token followed",
       {{"e1", tool("tool_call", "t1", "pending")},
        {"e1", tool("tool_call_update", "t1", "completed", R"("velmar-ext/backgroundTool":true)")}},
       {}},
      {"a tool's id taken from an asynchronous task's member",
       {{"e1", tool("tool_call", "j1", "in_progress", kTokenA)}, {"e1", task_state("j1", "completed", kTokenA)}},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // Must come before the observations of each row, as they all share one key.
    reset();
    for (const auto& s : row.seen) {
      // Only the presence of a generation is checked; its number is left open here.
      EXPECT_EQ(observe(s.event, s.update).has_value(), s.starts) << s.event << " " << s.update;
    }
    // Built as a JSON array so that the comparison covers order as well as content; a row without
    // items expects [] and not null.
    json::array want;
    for (const auto& p : row.pending) want.emplace_back(p);
    EXPECT_EQ(pending(), want);
  }
}

TEST_F(AutomationFixture, ACancelForgetsTheWorkAndBlocksObservationUntilTheNextUserPrompt) {
  reset();
  ASSERT_FALSE(observe("e1", spawned("j1")));
  // Drops the started task "j1" and blocks observation, so the two replies below are refused
  // although "e1" was under authority.
  automation->cancel(kKey);
  EXPECT_FALSE(observe("e1", task_state("j1", "completed")));
  // This start is not remembered: "j2" has to be spawned again under "e3" before its completion
  // counts.
  EXPECT_FALSE(observe("e1", spawned("j2")));
  const auto ok = []() -> std::optional<std::string> { return std::nullopt; };
  session_automation::Context context{{}, json::parse(R"({"tarkel-ext/runtimeAuthority":2})")};
  // A dispatch without a generation is a user prompt, which lifts the block left by the cancel.
  ASSERT_EQ(automation->dispatch(kKey, std::nullopt, context, "e3", ok), std::nullopt);
  EXPECT_FALSE(observe("e1", task_state("j1", "completed"))) << "the cancelled task's completion is seen already";
  ASSERT_FALSE(observe("e3", spawned("j2")));
  // Shows that the block is really gone; without this check a block that never lifts would pass
  // the refusals above.
  EXPECT_TRUE(observe("e3", task_state("j2", "completed")));
}

// Walks the calls of a continuation task in their order: observing returns a generation,
// begin_cycle asks whether there is work, start_running takes the items and finish_running applies
// the outcome. Each call carries the generation, so a task that a cancel has outdated can change
// nothing.
TEST_F(AutomationFixture, TheTasksStepsKeepRetryAndDropItemsByTheOutcome) {
  reset();
  ASSERT_FALSE(observe("e1", spawned("j1")));
  // The second task is started now but completed later, while the prompt is running, to separate
  // the items taken from those that arrive afterwards.
  ASSERT_FALSE(observe("e1", spawned("j2")));
  const auto generation = observe("e1", task_state("j1", "completed"));
  ASSERT_TRUE(generation);
  // True as long as the generation is current and something is pending; the same call returns
  // false further down once the list is empty.
  ASSERT_TRUE(automation->begin_cycle(kKey, *generation));
  EXPECT_FALSE(automation->begin_cycle(kKey, *generation + 1)) << "a task of another generation ends";
  // An unknown session is refused like a wrong generation.
  EXPECT_FALSE(automation->begin_cycle("acp_none", *generation));

  // Sets `running` and returns a copy of the items to report. They stay in the pending list until
  // an answer names them, which is why a retry can still find them.
  auto items = automation->start_running(kKey, *generation);
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, std::vector<std::string>{"j1:completed"});
  EXPECT_EQ(automation->snapshot(kKey).at("running"), true);
  // An item that finishes while the prompt is in flight stays for the next.
  EXPECT_FALSE(observe("e1", task_state("j2", "completed"))) << "the active task picks it up";
  const struct {
    const char* fault;
    // In order: the kind, the items the prompt reported, and an error text if there was one.
    ContinuationOutcome outcome;
    // The whole snapshot after finish_running, not only the members the step changes.
    std::string snapshot;
  } steps[] = {
      {"a busy session's items dropped",
       {ContinuationOutcome::Kind::Retry, {}, std::nullopt},
       R"({"blockedOn":null,"error":null,"pending":["j1:completed","j2:completed"],"running":false})"},
      {"a timed-out prompt's items dropped, or its error missing",
       {ContinuationOutcome::Kind::TimedOut, {}, std::nullopt},
       R"({"blockedOn":null,"error":"Continuation timed out waiting for the runtime",)"
       R"("pending":["j1:completed","j2:completed"],"running":false})"},
      {"an answer dropping items it did not report, or keeping its error",
       {ContinuationOutcome::Kind::Answered, {"j1:completed"}, std::string("Continuation transport closed")},
       R"({"blockedOn":null,"error":"Continuation transport closed","pending":["j2:completed"],"running":false})"},
      {"a successful answer keeping the last error",
       {ContinuationOutcome::Kind::Answered, {"j2:completed"}, std::nullopt},
       R"({"blockedOn":null,"error":null,"pending":[],"running":false})"},
  };
  // The steps build on each other without a reset, so their order matters. Pending goes from j1
  // and j2 (Retry and TimedOut keep both) to j2 (an answer that reported j1) to nothing (an answer
  // that reported j2). The timeout's error text is replaced by the transport error and then
  // cleared by the answer without one.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.fault);
    // In the first pass `running` is still set from the start above, and the call is granted all
    // the same.
    ASSERT_TRUE(automation->start_running(kKey, *generation));
    EXPECT_TRUE(automation->finish_running(kKey, *generation, s.outcome));
    // Compared as parsed JSON, so the order of members in the text is irrelevant.
    EXPECT_EQ(automation->snapshot(kKey), json::parse(s.snapshot));
  }
  // A completion reported already is not reported again (fault: a
  // completion counted by its item only).
  EXPECT_FALSE(observe("e1", task_state("j1", "completed")));
  // The repeated completion must not slip in silently either; a missing generation alone would not
  // show that.
  EXPECT_EQ(pending(), json::array());
  // Nothing pending: the task ends and unschedules, so the next completion
  // starts a task again.
  EXPECT_FALSE(automation->begin_cycle(kKey, *generation));
  // Started in reply to "e2", since the earlier ids are used up: their completions have been seen.
  ASSERT_FALSE(observe("e2", spawned("j3")));
  // Ending for lack of work leaves the generation as it was, so the new task gets the same number.
  // A cancel is what moves it on.
  EXPECT_EQ(observe("e2", task_state("j3", "completed")), generation);

  // A task of an old generation records nothing.
  automation->cancel(kKey);
  // The cancel above advanced the generation, so the number still held here is out of date.
  EXPECT_FALSE(automation->start_running(kKey, *generation));
  EXPECT_FALSE(automation->finish_running(kKey, *generation, {ContinuationOutcome::Kind::TimedOut, {}, std::nullopt}));
  // TimedOut would have written its error text, so null shows that the refused call left the
  // record alone.
  EXPECT_EQ(automation->snapshot(kKey).at("error"), nullptr);
}

TEST_F(AutomationFixture, AnEndedProviderSessionDropsTheItemsWithItsText) {
  reset();
  ASSERT_FALSE(observe("e1", spawned("j1")));
  const auto generation = observe("e1", task_state("j1", "completed"));
  ASSERT_TRUE(generation);
  // Records what the task is waiting for. It takes the generation too, and the text outlives the
  // end of the provider session, as the last snapshot shows.
  automation->blocked_on(kKey, *generation, std::string("connection"));
  EXPECT_EQ(automation->snapshot(kKey).at("blockedOn"), "connection");
  // The item must survive this call; the next one, with the right generation, drops it.
  automation->provider_ended(kKey, *generation + 1);
  EXPECT_EQ(pending(), json::array{"j1:completed"}) << "another generation's task changes nothing";
  automation->provider_ended(kKey, *generation);
  EXPECT_EQ(automation->snapshot(kKey),
            json::parse(R"({"blockedOn":"connection","error":"The provider session ended before continuation",)"
                        R"("pending":[],"running":false})"));
  // With its items dropped the task finds no work and ends.
  EXPECT_FALSE(automation->begin_cycle(kKey, *generation));
}

// A continuation task that waits for good; its end takes 100 ms, so a
// shutdown that does not wait for it returns first.
struct Parked {
  // Atomic because the runtime's thread writes the flags while the test's thread reads them.
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};
// The shared pointer is taken by value, so the coroutine frame keeps the flags alive. The clock is
// only referenced and has to outlive the task.
boost::asio::awaitable<void> park(const base::time::Clock& clock, std::shared_ptr<Parked> p) {
  // A destructor runs however the coroutine ends, including when it is cancelled inside the sleep.
  // The local is destroyed before the parameter `p`, so the reference it holds stays valid.
  struct End {
    Parked& p;
    ~End() {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Set after the delay, so a shutdown that returns early is caught with the flag still false.
      p.ended = true;
    }
  } end{*p};
  p->started = true;
  // The test never advances this manual clock, so the hour does not pass and only being ended from
  // outside gets the task out.
  co_await base::time::sleep_for(clock, std::chrono::hours(1));
}

// Faults: a shutdown that leaves its tasks running (it never returns), one
// that returns before they have ended, one after which tasks still start.
TEST_F(AutomationFixture, TheShutdownEndsItsTasksAndStartsNoMore) {
  reset();
  auto first = std::make_shared<Parked>();
  automation->spawn(park(clock, first));
  // The task must be inside its body before the shutdown. One ended before it started would never
  // build `end`, and `ended` would stay false.
  ASSERT_TRUE(test::eventually([&] { return first->started.load(); }));
  // The limit turns a shutdown that never returns into a failed check instead of a test that
  // hangs.
  EXPECT_NO_THROW(rt.block_on(base::async::with_timeout(automation->shutdown(), std::chrono::seconds(10))))
      << "the parked task was not ended";
  EXPECT_TRUE(first->ended) << "the shutdown returned before its task had ended";
  auto late = std::make_shared<Parked>();
  automation->spawn(park(clock, late));
  // That something does not happen cannot be waited for, so a task wrongly started gets a fixed
  // 200 ms of real time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(late->started) << "a task started after the shutdown";
}

TEST(SessionAutomationPrompt, TheContinuationPromptListsTheItemsAsCompactJson) {
  // The second item holds a quote to prove that the list is written as JSON and not joined by
  // hand: tool:t"2:failed appears as "tool:t\"2:failed", with no space after the comma.
  EXPECT_EQ(session_automation::continuation_prompt({"j1:completed", "tool:t\"2:failed"}),
            "<runtime-background-task-completion>\nThe runtime observed these background terminal tasks reach a "
            "terminal state: [\"j1:completed\",\"tool:t\\\"2:failed\"].\nInspect the completed command results "
            "already in this session, continue the work waiting for them, and report the outcome. Do not start a "
            "duplicate command.\n</runtime-background-task-completion>");
}

}  // namespace
}  // namespace velmar::gateway::adapters

// The per-session services the ACP endpoint drives: operations and their
// guards, the waits of a session, and the automation record.
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"

namespace velmar::gateway::adapters {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using session_operations::SessionOperations;

TEST(SessionOperations, GuardsCountTheirOperationOnce) {
  auto ops = SessionOperations::create();
  auto a = ops->prompt("acp_1");
  auto b = ops->configuration("acp_1");
  // Operations of different kinds add up in this count, while the snapshot lists them by kind.
  EXPECT_EQ(ops->pending_count("acp_1"), 2u);
  EXPECT_EQ(ops->snapshot("acp_1").at("configuring"), 1);

  // A moved guard ends its operation once, from wherever it ended up.
  auto moved = std::move(a);
  // Reads the moved-from guard on purpose: it must be empty, so that releasing it below ends
  // nothing.
  EXPECT_FALSE(a);
  a.release();
  EXPECT_EQ(ops->pending_count("acp_1"), 2u);
  // The target already holds an operation of its own. The count goes to 3 here and back to 2 with
  // the assignment, which must end the steering before it takes over the prompt.
  session_operations::PromptGuard assigned = ops->steering("acp_1");
  assigned = std::move(moved);  // ends the steering operation it held
  EXPECT_EQ(ops->pending_count("acp_1"), 2u);
  EXPECT_EQ(ops->snapshot("acp_1").at("steering"), 0);
  assigned.release();
  // A second release has no effect; the count drops by one, not two.
  assigned.release();
  EXPECT_EQ(ops->pending_count("acp_1"), 1u);
  b.release();
  EXPECT_FALSE(ops->pending("acp_1"));
  EXPECT_EQ(ops->snapshot("acp_1").at("configuring"), 0);
  // Without an outcome nothing of the session is kept.
  EXPECT_TRUE(ops->channels().empty());
  // A stored outcome is enough to keep the session listed, even with no operation open.
  ops->outcome("acp_1", json::parse(R"({"result":{"stopReason":"end_turn"}})"));
  EXPECT_EQ(ops->channels(), std::vector<std::string>{"acp_1"});
  // A session never used gets a full default snapshot, so callers need not treat it apart.
  EXPECT_EQ(ops->snapshot("acp_2"), json::parse(R"({"cancelling":false,"configuring":0,"lastOutcome":null,)"
                                                R"("promptPending":false,"steering":0})"));
}

TEST(SessionOperations, OnlyTheOpenCancellationIsFinishedByItsToken) {
  auto ops = SessionOperations::create();
  // Yields a token, which names this cancellation, and a guard, which counts as a pending
  // operation. They end separately: finishing by token does not release the guard.
  auto first = ops->start_cancellation("acp_1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(ops->start_cancellation("acp_1")) << "one open cancellation per session";
  // The limit is per session. The result is dropped at once, as only its presence matters.
  EXPECT_TRUE(ops->start_cancellation("acp_2"));
  EXPECT_TRUE(ops->cancelling("acp_1", first->token));
  EXPECT_TRUE(ops->pending("acp_1"));
  EXPECT_EQ(ops->snapshot("acp_1").at("cancelling"), true);

  // A new turn closes it; its late finish changes nothing.
  ops->accepted("acp_1");
  EXPECT_FALSE(ops->cancelling("acp_1", first->token));
  auto second = ops->start_cancellation("acp_1");
  ASSERT_TRUE(second);
  // Tokens must differ between cancellations, or the late finish below would close the second one.
  EXPECT_NE(second->token, first->token);
  ops->finish_cancellation("acp_1", first->token);
  EXPECT_TRUE(ops->cancelling("acp_1", second->token));
  // A finish that counts records an outcome, so null shows that the stale token was ignored.
  EXPECT_EQ(ops->snapshot("acp_1").at("lastOutcome"), nullptr);

  ops->finish_cancellation("acp_1", second->token);
  EXPECT_FALSE(ops->cancelling("acp_1", second->token));
  EXPECT_EQ(ops->snapshot("acp_1").at("lastOutcome"), json::parse(R"({"result":{"stopReason":"cancelled"}})"));
  // Both guards count, including the one whose cancellation was closed by the new turn.
  EXPECT_EQ(ops->pending_count("acp_1"), 2u) << "the guards are still held";
  first->guard.release();
  second->guard.release();
  EXPECT_FALSE(ops->pending("acp_1"));
  // Accepting a turn also clears the last outcome, so the result of an earlier turn is not read as
  // belonging to this one.
  ops->accepted("acp_1");
  EXPECT_EQ(ops->snapshot("acp_1").at("lastOutcome"), nullptr);
}

TEST(SessionOperations, WaitersWakeOnTheChangeTheyWaitFor) {
  base::async::Runtime rt{1};
  auto ops = SessionOperations::create();
  // Held before the waiters start; without an open steering operation wait_for_steering would
  // return at once.
  auto steering = ops->steering("acp_1");
  auto other = ops->steering("acp_2");
  // Futures let the test's thread look at each waiter without blocking on it.
  auto settled = asio::co_spawn(rt.executor(), ops->wait_for_steering("acp_1"), asio::use_future);
  auto cancelled = asio::co_spawn(rt.executor(), ops->cancelled("acp_1"), asio::use_future);
  // Changes of other sessions, or of other kinds, wake nobody for good.
  other.release();
  (void)ops->prompt("acp_1");
  // An empty coroutine gives the single-threaded runtime a turn before the waiters are looked at.
  rt.block_on([]() -> asio::awaitable<void> { co_return; }());
  // A zero wait only polls. Below, where a wake is expected, five seconds is an upper bound and
  // not a delay.
  EXPECT_EQ(settled.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout);

  steering.release();
  EXPECT_EQ(settled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(cancelled.wait_for(0s), std::future_status::timeout);
  // Kept in a variable so that the cancellation is still open for the last line, which expects an
  // immediate return.
  auto c = ops->start_cancellation("acp_1");
  EXPECT_EQ(cancelled.wait_for(5s), std::future_status::ready);
  // Neither waits when there is nothing to wait for.
  rt.block_on(ops->wait_for_steering("acp_9"));
  rt.block_on(ops->cancelled("acp_1"));
}

// Holds nothing but a kind. insert_wait takes it as it is, whereas a registration through the
// client operation would refuse it for its missing ids.
json::object wait_of(std::string_view kind) {
  json::object w;
  w["kind"] = kind;
  return w;
}

TEST(SessionRequests, CancellingDecidesTheOpenWaitsAndClosesTheSession) {
  base::time::ManualClock clock;
  // 1000 s is 1000000 ms, the base of the sum checked in the last line.
  clock.set_system(std::chrono::system_clock::time_point(1000s));
  session_requests::SessionRequests requests(clock);
  requests.insert_wait("acp_1", "w1", wait_of("permission"));
  requests.insert_wait("acp_1", "w2", wait_of("question"));
  // The same wait id in another session, to catch a cancel that goes by id alone.
  requests.insert_wait("acp_2", "w1", wait_of("permission"));
  EXPECT_EQ(requests.pending("acp_1").size(), 2u);
  EXPECT_FALSE(requests.is_closed("acp_1"));

  requests.cancel_pending("acp_1");
  EXPECT_TRUE(requests.pending("acp_1").empty());
  EXPECT_TRUE(requests.is_closed("acp_1"));
  EXPECT_EQ(requests.pending("acp_2"), std::vector<json::value>{json::value(wait_of("permission"))});
  EXPECT_FALSE(requests.is_closed("acp_2"));
  // Opening lifts the block on new waits but does not reopen the ones the cancel decided.
  requests.open("acp_1");
  EXPECT_FALSE(requests.is_closed("acp_1"));
  EXPECT_TRUE(requests.pending("acp_1").empty()) << "decided waits stay decided";

  // A wait lives six hours.
  clock.advance(std::chrono::milliseconds(session_requests::kWaitLifeMs - 1));
  // Alive one millisecond before its end; the next step reaches the limit exactly, and at the
  // limit the wait is already gone.
  EXPECT_EQ(requests.pending("acp_2").size(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(requests.pending("acp_2").empty());
  EXPECT_EQ(session_requests::now_ms(clock), 1000000u + session_requests::kWaitLifeMs);
}

TEST(SessionAutomation, DispatchRunsItsWorkUnderTheRecord) {
  base::async::Runtime rt{1};
  session_automation::SessionAutomation automation(rt.executor(), base::time::real_clock());
  // A snapshot of an unknown session has three members; `blockedOn` appears only once there is a
  // record.
  EXPECT_EQ(automation.snapshot("acp_1"), json::parse(R"({"error":null,"pending":[],"running":false})"));
  EXPECT_FALSE(automation.enabled("acp_1"));

  // Counts how often dispatch really ran its work, which the returned text alone does not tell.
  int runs = 0;
  auto ok = [&]() -> std::optional<std::string> {
    ++runs;
    return std::nullopt;
  };
  auto refuse = [&]() -> std::optional<std::string> {
    ++runs;
    return std::string("No agent backend connected");
  };
  // A continuation needs a scheduled one of the same generation; the work does not run.
  EXPECT_EQ(automation.dispatch("acp_1", 0, std::nullopt, "e0", ok), "Runtime continuation cancelled");
  EXPECT_EQ(runs, 0);
  // Failed work leaves no record, even with a context.
  session_automation::Context context{{json::parse(R"({"type":"http","name":"h"})")}, json::parse(R"({"k":1})")};
  EXPECT_EQ(automation.dispatch("acp_1", std::nullopt, context, "e1", refuse), "No agent backend connected");
  EXPECT_FALSE(automation.enabled("acp_1"));
  // Without a context the work runs and nothing is recorded.
  EXPECT_EQ(automation.dispatch("acp_1", std::nullopt, std::nullopt, "e2", ok), std::nullopt);
  EXPECT_FALSE(automation.enabled("acp_1"));
  EXPECT_EQ(automation.dispatch("acp_1", std::nullopt, context, "e3", ok), std::nullopt);
  EXPECT_TRUE(automation.enabled("acp_1"));
  // Three runs: the refused one and the two that succeeded. The continuation refused at the start
  // ran nothing.
  EXPECT_EQ(runs, 3);

  const auto before = automation.generation("acp_1");
  ASSERT_TRUE(before);
  // Returns what the callable returns: the counter goes from 3 to 4, so the work has run exactly
  // once.
  EXPECT_EQ(automation.cancel_with("acp_1", [&] { return ++runs; }), 4);
  EXPECT_EQ(automation.generation("acp_1"), *before + 1);
  // The generation is the current one, so the refusal comes from nothing being scheduled and not
  // from a stale number.
  EXPECT_EQ(automation.dispatch("acp_1", *before + 1, std::nullopt, "e4", ok), "Runtime continuation cancelled")
      << "nothing is scheduled after a cancel";
  automation.cancel("acp_unknown");
  // Cancelling an unknown session must not create a record for it.
  EXPECT_FALSE(automation.generation("acp_unknown"));
}

}  // namespace
}  // namespace velmar::gateway::adapters

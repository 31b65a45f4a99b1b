// The idle reaper: its tick, one pass over the registry against the fake
// open platform, and the task on a manual clock.
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu_card/reaper.hpp"
#include "gateway/tests/adapters/feishu_card/card_fixture.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

using namespace std::chrono_literals;

// The tick is the threshold itself, held between 250 and 1000 ms: 249 gives 250, 600 stays 600 and
// 3000 gives 1000. UINT64_MAX guards the order of the steps. Turned into a signed millisecond
// count before the clamp, it would be negative and come out as 250.
TEST(ReaperTick, ThresholdClampedTo250And1000) {
  struct Row {
    std::uint64_t idle_ms;
    std::chrono::milliseconds tick;
  };
  for (const Row r : {Row{0, 250ms}, Row{249, 250ms}, Row{250, 250ms}, Row{600, 600ms}, Row{1000, 1000ms},
                      Row{3000, 1000ms}, Row{UINT64_MAX, 1000ms}})
    EXPECT_EQ(reaper_tick(r.idle_ms), r.tick) << r.idle_ms;
}

// Gives each test its own registry on a manual clock, so idle time passes only through
// clock.advance(). The fake's request log, in contrast, grows over a whole test until
// fake().reset().
class ReaperFixture : public CardFixture {
 protected:
  // Declared before streams, whose initializer takes the clock.
  base::time::ManualClock clock;
  std::shared_ptr<FeishuStreamRegistry> streams = std::make_shared<FeishuStreamRegistry>(clock);
  std::atomic<int> token_calls{0};
  bool token_fails = false;

  // The coroutine reads token_fails when it runs, so a test can flip the flag between passes. It
  // holds `this` and must not outlive the fixture.
  TokenGetter getter() {
    return [this]() -> boost::asio::awaitable<TokenResult> {
      ++token_calls;
      if (token_fails) co_return TokenResult{std::nullopt, "feishu token refresh error: code=1 msg=x status=200 OK"};
      co_return TokenResult{token, {}};
    };
  }
  // Leaves the session with sequence == updates, because each next_sequence call raises it by one
  // and stamps the current clock time. The registry guard is released on return, before a pass
  // needs the lock.
  void add(const std::string& key, const std::string& card, int updates) {
    auto r = streams->lock();
    r.promote(key, card, "om_msg_" + key, "text of " + key);
    for (int i = 0; i < updates; ++i) r.get_mut(key)->next_sequence(r.now());
  }
  // Blocks until the pass is over, so a check right after it sees each finish the pass sent.
  void pass(std::uint64_t idle_ms) { rt.block_on(reap_idle_once(api, *streams, getter(), idle_ms)); }
  std::vector<boost::json::object> finishes() {
    return test_fakes::requests_to(fake().requests(), "PUT", "/open-apis/cardkit/v1/cards/");
  }
};

// Four sessions, two of them due. "fresh" is not idle and "done" is already finished, so a third
// request would mean that one of these checks was lost.
TEST_F(ReaperFixture, FinalizesEachIdleCardOnceWithTheNextSequence) {
  add("updated", "card_u", 2);
  add("never_updated", "card_n", 0);
  add("fresh", "card_f", 0);
  // Lies an hour ahead of the clock, so this session stays fresh through the 3 s and the 10 s
  // advance below.
  streams->lock().get_mut("fresh")->last_update = clock.now_steady() + 1h;
  add("done", "card_d", 1);
  streams->lock().get_mut("done")->finished = true;
  // Exactly the threshold: a session idle for 3000 ms is already due.
  clock.advance(3000ms);
  LogLines logs;
  pass(3000);
  const auto sent = finishes();
  ASSERT_EQ(sent.size(), 2u) << "a finished or fresh card was finalized";
  std::map<std::string, std::uint64_t> sequence_of;
  for (const auto& req : sent) {
    // The card travels as JSON inside a JSON string, so the body is parsed once and its card.data
    // a second time.
    const auto body = boost::json::parse(req.at("body").as_string()).as_object();
    const auto card = boost::json::parse(body.at("card").at("data").as_string());
    EXPECT_EQ(card.at("config").at("streaming_mode"), false) << "the final card still streams";
    std::string target(req.at("target").as_string());
    // Keyed by the card id, the part of the target after the last slash. A card without a request
    // reads as 0 below and fails the comparison.
    sequence_of[target.substr(target.rfind('/') + 1)] = body.at("sequence").as_int64();
  }
  // card_u had two updates, so its finish carries 3; card_n had none and carries 1.
  EXPECT_EQ(sequence_of["card_u"], 3u) << "the finish did not carry one more than the last update";
  EXPECT_EQ(sequence_of["card_n"], 1u) << "a card never updated was not finalized with sequence 1";
  EXPECT_EQ(logs.count("feishu card stream finalized (idle)"), 2u);
  EXPECT_TRUE(streams->lock().get_mut("updated")->finished);
  // Finalizing marks a session and leaves it in the registry, so all four are still there.
  EXPECT_EQ(streams->lock().size(), 4u) << "the reaper removed a session";
  // Empties the request log, so finishes() below counts the second pass alone. The clock then
  // moves on to make the sessions idle again, which leaves the finished mark as the one thing that
  // holds them back.
  fake().reset();
  clock.advance(10s);
  pass(3000);
  EXPECT_TRUE(finishes().empty()) << "a second pass finalized a session again";
}

// The finished mark stays whether the token fetch or the finish request fails. A card therefore
// gets one attempt, and a failing platform is not asked again on each tick.
TEST_F(ReaperFixture, OneAttemptWhateverTheOutcome) {
  add("a", "card_a", 1);
  clock.advance(5s);
  token_fails = true;
  LogLines logs;
  pass(3000);
  EXPECT_TRUE(logs.has("feishu reaper: token error, skip finalize")) << logs.all();
  EXPECT_TRUE(finishes().empty());
  EXPECT_TRUE(streams->lock().get_mut("a")->finished) << "a token error cleared the mark";
  token_fails = false;
  // "a" already carries its mark from the failed token, so the next pass has only "b" to send.
  add("b", "card_b", 1);
  clock.advance(5s);
  script("finish", answer(429, "slow down"));
  pass(3000);
  EXPECT_TRUE(logs.has("feishu card finalize failed")) << logs.all();
  EXPECT_TRUE(logs.has("other=RateLimited"));
  // "b" is still past the threshold here, so only its mark prevents a second request. The log was
  // not reset, and the count of 1 covers all three passes.
  pass(3000);
  EXPECT_EQ(finishes().size(), 1u) << "a rate-limited finish was retried";
  EXPECT_FALSE(logs.has("t-secret-token"));
}

TEST_F(ReaperFixture, SessionGoneBeforeItsTurnIsSkipped) {
  add("a", "card_a", 1);
  add("b", "card_b", 1);
  clock.advance(5s);
  // The getter runs between the keys: removing "b" there is the reply side
  // dropping the session after the scan.
  TokenGetter remove_b = [this]() -> boost::asio::awaitable<TokenResult> {
    // Takes the registry lock itself, so the pass must not hold that lock while it awaits the
    // getter.
    streams->lock().remove("b");
    co_return TokenResult{token, {}};
  };
  LogLines logs;
  rt.block_on(reap_idle_once(api, *streams, remove_b, 3000));
  EXPECT_EQ(finishes().size(), 1u);
  // The line for "a" is the one expected; a line of any outcome for "b" would make it two.
  EXPECT_EQ(logs.count("feishu card"), 1u) << "the skipped session was logged: " << logs.all();
}

// The clock moves only by hand, so each step first waits until the task sleeps on it and then
// advances.
TEST_F(ReaperFixture, TaskTicksOnTheClockUntilStopped) {
  add("a", "card_a", 1);
  base::async::TaskSet tasks(rt.executor());
  base::async::Watch<bool> stop(false);
  // Aliasing constructor with an empty owner: the pointer refers to the fixture's client without
  // owning it. The client must outlive the task, which the wait for an empty task set at the end
  // ensures.
  auto client_handle = std::shared_ptr<base::http::Client>(std::shared_ptr<void>(), &client);
  tasks.spawn(run_idle_reaper(api.api_base, streams, getter(), client_handle, 600, clock, api.limits, ReaperTimings{},
                              stop.subscribe()),
              "reaper");
  // One pending sleeper means the task has begun its first tick. Advancing earlier would let the
  // sleep start from the later time and shift the 600 ms.
  ASSERT_TRUE(test::eventually([&] { return clock.pending() == 1; }));
  clock.advance(599ms);
  // Real time, not clock time: it gives a pass that came too early the chance to reach the fake
  // before the check.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(finishes().empty()) << "the first pass came before one tick";
  // 599 + 1 = 600 ms completes the tick and also brings the session to its idle threshold.
  clock.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return finishes().size() == 1; }, 5s, 20ms))
      << "no finish one tick (600 ms) after the start";
  ASSERT_TRUE(test::eventually([&] { return clock.pending() == 1; })) << "the task stopped after a pass";
  // The clock stands still from here on, so the stop itself has to wake the sleeping task.
  stop.send(true);
  ASSERT_TRUE(test::eventually([&] { return tasks.size_approx() == 0; }, 5s)) << "the stop watch did not end the task";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu_card

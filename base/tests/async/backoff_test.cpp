// The one reconnect back-off: its delays, and the sleep that a stop signal
// cuts short, on a ManualClock.
#include "base/async/backoff.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/tests/async/helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmar::base::async::Backoff;
using velmar::base::async::IfStopClosed;
using velmar::base::async::Runtime;
using velmar::base::async::Watch;
using velmar::base::async::WatchReceiver;
using velmar::base::time::ManualClock;

// Only `delay()` and `wait()` are called between rows' resets, so it is a finished wait that has
// to move the back-off on to its next delay.
TEST(Backoff, DoublesUpToItsBoundAndResetGoesBackToTheFirst) {
  Runtime rt(1);
  ManualClock clock;
  using ns = std::chrono::nanoseconds;
  // The longest bound: its half doubled passes what a duration holds.
  constexpr ns kLongest = ns::max();
  struct Row {
    const char* catches;
    ns first, max;
    std::vector<ns> delays;  // each one waited out, except the last
  };
  // In the first row 4s doubles to 8s, which the 5s bound cuts to 5s, and the delay then stays
  // there. In the last row the first delay is one second over half of `ns::max()`, so doubling it
  // cannot be represented and the bound itself must come out.
  const Row rows[] = {
      {"a delay that does not double, or passes its bound", 1s, 5s, {1s, 2s, 4s, 5s, 5s}},
      {"a first wait above the bound", 10s, 3s, {3s, 3s}},
      {"a doubling that overflows a long bound", kLongest / 2 + ns(1s), kLongest, {kLongest / 2 + ns(1s), kLongest}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.catches);
    Backoff b(row.first, row.max);
    for (std::size_t i = 0; i < row.delays.size(); ++i) {
      const auto want = row.delays[i];
      EXPECT_EQ(b.delay(), want);
      // The last delay is read but not slept through. In the third row it is `ns::max()`, which
      // cannot be added to a clock that has already moved on.
      if (i + 1 == row.delays.size()) break;
      // Shared with the completion handler, which runs on the runtime's worker and may still need
      // the promise after a failed assertion has left this scope.
      auto done = std::make_shared<std::promise<void>>();
      auto fut = done->get_future();
      asio::co_spawn(rt.executor(), b.wait(clock), [done](std::exception_ptr) { done->set_value(); });
      // The wait starts on another thread. Moving the clock before its sleep is registered would
      // make the sleep count from the later time, and the two steps below would no longer reach
      // its end.
      ASSERT_TRUE(velmar::base::async::test::eventually([&] { return clock.pending() == 1; }));
      clock.advance(want - 1ns);
      // These 20ms are real time, in which a sleep that ended one nanosecond early could complete
      // the promise.
      EXPECT_EQ(fut.wait_for(20ms), std::future_status::timeout) << "woke before its delay";
      clock.advance(1ns);
      ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    }
    // The bound applies after a reset too: in the second row the delay returns to 3s, not to the
    // 10s passed as `first`.
    b.reset();
    EXPECT_EQ(b.delay(), std::min(row.first, row.max));
  }
}

// What sleep_or_stop answers, by what the stop watch does during the sleep.
TEST(SleepOrStop, EndsWhenTheStopHoldsOrTurnsTrueAndOnlyThen) {
  Runtime rt(1);
  struct Row {
    const char* catches;
    bool stop_before;                        // the watch already true
    std::optional<bool> sent_midway;         // sent halfway through
    bool closed_midway;                      // the sender goes away halfway
    IfStopClosed if_closed;
    bool stopped;                            // the answer
    bool ends_before_the_time;               // it returns before 10 s have passed
  };
  const Row rows[] = {
      {"a stop already asked for is slept through", true, std::nullopt, false, IfStopClosed::SleepOut, true, true},
      {"a stop during the sleep is not seen", false, true, false, IfStopClosed::SleepOut, true, true},
      {"a change to false is taken for a stop", false, false, false, IfStopClosed::SleepOut, false, false},
      {"a closed watch ends the wait at once (a reconnect loop without pause)", false, std::nullopt, true,
       IfStopClosed::SleepOut, false, false},
      {"a closed watch that means stop is slept out", false, std::nullopt, true, IfStopClosed::Stop, true, true},
      {"the time passing is taken for a stop", false, std::nullopt, false, IfStopClosed::SleepOut, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.catches);
    ManualClock clock;
    // Held by pointer so that a row can destroy the sender halfway while the receiver lives on.
    auto watch = std::make_unique<Watch<bool>>(row.stop_before);
    auto rx = std::make_shared<WatchReceiver<bool>>(watch->subscribe());
    auto done = std::make_shared<std::promise<bool>>();
    auto fut = done->get_future();
    // The lambda captures nothing and gets its state as parameters, which are kept in the
    // coroutine frame. Captures would die with the temporary lambda at the end of this statement,
    // before the sleep is over.
    asio::co_spawn(rt.executor(),
                   [](const ManualClock* c, std::shared_ptr<WatchReceiver<bool>> stop,
                      IfStopClosed if_closed) -> asio::awaitable<bool> {
                     co_return co_await velmar::base::async::sleep_or_stop(*c, 10s, *stop, if_closed);
                   }(&clock, rx, row.if_closed),
                   [done](std::exception_ptr e, bool stopped) {
                     // An exception is passed on, so `fut.get()` rethrows it in the test.
                     if (e) {
                       done->set_exception(e);
                     } else {
                       done->set_value(stopped);
                     }
                   });
    if (!row.stop_before) {
      ASSERT_TRUE(velmar::base::async::test::eventually([&] { return clock.pending() == 1; }));
      clock.advance(5s);
      if (row.sent_midway) watch->send(*row.sent_midway);
      if (row.closed_midway) watch.reset();
      // Anything the watch did has reached the sleeper when it sleeps again or has ended.
      ASSERT_TRUE(velmar::base::async::test::eventually(
          [&] { return clock.pending() == 1 || fut.wait_for(0s) == std::future_status::ready; }));
    }
    // A row that must end early gets up to 5s of real time on a slow machine. The others get 20ms,
    // enough to show the sleeper is still waiting at the 5s mark of its 10s.
    const bool early = fut.wait_for(row.ends_before_the_time ? 5s : 20ms) == std::future_status::ready;
    EXPECT_EQ(early, row.ends_before_the_time);
    // Adds the second half: 5s + 5s reaches the full 10s.
    if (!early) clock.advance(5s);
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), row.stopped);
  }
}

}  // namespace

/*
 * Tests the hand-driven clock and the coroutine sleeps built on a clock. ManualClock keeps
 * callbacks by deadline and runs them when advance passes that time, so an hour-long sleep ends
 * without real waiting. The sleep tests follow a fixed order: spawn the coroutine, run the
 * io_context until the sleep is registered, advance the clock, then run the io_context again so
 * the coroutine continues. Cancellation must also remove the registration from the clock.
 */
#include "base/time/clock.hpp"
#include "base/time/sleep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "base/time/rfc3339.hpp"

namespace velmar::base::time {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock clock;
  // A new ManualClock starts at a fixed wall time, so expected timestamps can be written out.
  EXPECT_EQ(format_rfc3339_seconds(clock.now_system()), "2024-01-01T00:00:00Z");
  const auto s0 = clock.now_steady();
  clock.advance(90min);
  EXPECT_EQ(clock.now_steady() - s0, 90min);
  EXPECT_EQ(format_rfc3339_seconds(clock.now_system()), "2024-01-01T01:30:00Z");
  // A wall-clock jump leaves monotonic time alone.
  clock.set_system(parse_rfc3339("2030-06-01T00:00:00Z"));
  // Deadlines are steady times, so setting the wall clock years ahead must not make any of them
  // due.
  EXPECT_EQ(clock.now_steady() - s0, 90min);
}

TEST(ManualClock, WakesInDeadlineOrderAndDropsCancelled) {
  ManualClock clock;
  const auto t0 = clock.now_steady();
  std::vector<int> order;
  // Registered out of order on purpose: wake-ups must follow the deadline, and the two entries at
  // 2h must keep their order of registration.
  auto r3 = clock.on_reach(t0 + 3h, [&] { order.push_back(3); });
  auto r1 = clock.on_reach(t0 + 1h, [&] { order.push_back(1); });
  auto r2a = clock.on_reach(t0 + 2h, [&] { order.push_back(20); });
  auto r2b = clock.on_reach(t0 + 2h, [&] { order.push_back(21); });
  auto gone = clock.on_reach(t0 + 1h, [&] { order.push_back(-1); });
  // Resetting the handle withdraws its callback, which leaves four of the five pending; -1 must
  // never appear in order.
  gone.reset();
  EXPECT_EQ(clock.pending(), 4u);

  clock.advance(59min);
  EXPECT_TRUE(order.empty());
  // The clock now stands at 2h59, so a single advance runs three callbacks and leaves the one at
  // 3h.
  clock.advance(2h);  // passes 1h and 2h, not 3h
  EXPECT_EQ(order, (std::vector<int>{1, 20, 21}));
  // Jumps exactly to the earliest deadline left, here 3h, and returns false once none is pending.
  EXPECT_TRUE(clock.advance_to_next());
  EXPECT_EQ(order, (std::vector<int>{1, 20, 21, 3}));
  EXPECT_EQ(clock.now_steady() - t0, 3h);
  EXPECT_FALSE(clock.advance_to_next());

  // A deadline already reached wakes at once.
  bool now = false;
  // The callback runs inside on_reach itself, before the handle is returned, so it must not rely
  // on that handle.
  auto r = clock.on_reach(t0, [&] { now = true; });
  EXPECT_TRUE(now);
}

TEST(Sleep, HourLongSleepEndsWhenTheManualClockPassesIt) {
  asio::io_context io;
  ManualClock clock;
  int stage = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(clock, 1h);
        stage = 1;
        co_await sleep_for(clock, 24h);
        stage = 2;
      },
      asio::detached);
  // The coroutine starts only when the io_context runs; this poll takes it to its first sleep,
  // which registers with the clock.
  io.poll();
  EXPECT_EQ(stage, 0);
  ASSERT_EQ(clock.pending(), 1u);
  clock.advance(59min);
  io.poll();
  EXPECT_EQ(stage, 0);
  clock.advance(1min);
  // This poll must come before the next advance. It lets the coroutine start its second sleep at
  // 1h, due at 25h, which the 24h step then reaches exactly.
  io.poll();
  EXPECT_EQ(stage, 1);
  clock.advance(24h);
  // The second is only an upper limit: run_for returns as soon as no work is left.
  io.run_for(1s);  // the pending sleep keeps run() going until it completes
  EXPECT_EQ(stage, 2);
}

TEST(Sleep, PendingManualSleepKeepsRunAliveAcrossThreads) {
  asio::io_context io;
  ManualClock clock;
  // Written on the runner thread and read on the test's thread, hence atomic.
  std::atomic<bool> done{false};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await sleep_for(clock, 10min);
        done = true;
      },
      asio::detached);
  std::thread runner([&] { io.run(); });  // returns only once the sleep ended
  while (clock.pending() == 0) std::this_thread::sleep_for(1ms);
  // Advancing is allowed only after the sleep is registered. Earlier, its deadline would be
  // counted from the later time, nothing would reach it, and join would wait forever.
  clock.advance(10min);
  runner.join();
  EXPECT_TRUE(done);
}

TEST(Sleep, CancellationAbortsAManualSleepAndDeregistersIt) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  ManualClock clock;
  std::string outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The real 10 ms timer wins; the hour-long manual sleep is cancelled.
        asio::steady_timer quick(io, 10ms);
        // The operator waits for whichever finishes first, cancels the other, and returns a
        // variant whose index names the winner: 0 for the sleep, 1 for the timer.
        auto r = co_await (sleep_for(clock, 1h) || quick.async_wait(asio::use_awaitable));
        outcome = r.index() == 1 ? "timer" : "sleep";
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_EQ(outcome, "timer");
  // Zero shows that the cancelled sleep withdrew its callback; a leftover one could later fire for
  // a coroutine that has ended.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(Sleep, CancelledSleepThrowsOperationAborted) {
  asio::io_context io;
  ManualClock clock;
  asio::cancellation_signal signal;
  bool aborted = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await sleep_for(clock, 5min);
        } catch (const boost::system::system_error& e) {
          aborted = e.code() == asio::error::operation_aborted;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // The coroutine has to be suspended in its sleep before the signal is sent, or there would be
  // nothing to cancel.
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  // The second poll lets the coroutine resume and catch the error.
  io.poll();
  EXPECT_TRUE(aborted);
  // Advancing afterwards must not resume the finished coroutine.
  clock.advance(10min);
  io.poll();
}

TEST(Sleep, RealClockUsesATimer) {
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  bool done = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await sleep_for(real_clock(), 20ms);
        done = true;
      },
      asio::detached);
  io.run_for(2s);
  EXPECT_TRUE(done);
  // Only the lower bound is checked, since a timer may fire late on a busy machine but must not
  // fire early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace velmar::base::time

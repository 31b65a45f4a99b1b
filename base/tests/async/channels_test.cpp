// Channels: the faults that matter are lost wake-ups under contention, values
// lost or duplicated around cancellation and close, and the full/lag signals.

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/async/watch.hpp"
#include "base/tests/async/helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmar::base::async;
using velmar::base::async::test::drain;
using velmar::base::async::test::sleep_for;

constexpr int kSenders = 8;
constexpr int kPerSender = 2000;
constexpr int kReceivers = 4;

// Every value sent is received exactly once, and every receiver ends when the
// channel closes: a lost wake-up shows up as a hang (caught by the timeout) or
// a missing value.
template <class Chan, class Send>
void stress(Chan& ch, Send send_one) {
  Runtime rt(4);
  std::vector<std::atomic<int>> seen(kSenders * kPerSender);
  std::atomic<int> senders_left{kSenders};
  rt.block_on([&]() -> asio::awaitable<void> {
    BoundedChannel<int> receivers_done(kReceivers);
    for (int s = 0; s < kSenders; ++s) {
      auto sender = [](Chan& c, Send f, int base, std::atomic<int>& left) -> asio::awaitable<void> {
        for (int i = 0; i < kPerSender; ++i) co_await f(c, base + i);
        if (--left == 0) c.close();
      };
      spawn(rt.executor(), sender(ch, send_one, s * kPerSender, senders_left), "sender");
    }
    for (int r = 0; r < kReceivers; ++r) {
      auto receiver = [](Chan& c, std::vector<std::atomic<int>>& marks,
                         BoundedChannel<int>& done) -> asio::awaitable<void> {
        while (auto v = co_await c.receive()) marks[*v]++;
        co_await done.send(1);
      };
      spawn(rt.executor(), receiver(ch, seen, receivers_done), "receiver");
    }
    for (int r = 0; r < kReceivers; ++r) co_await with_timeout(receivers_done.receive(), 30s);
  }());
  int wrong = 0;
  for (auto& m : seen) wrong += m.load() != 1;
  EXPECT_EQ(wrong, 0) << "values lost or duplicated";
}

TEST(BoundedChannel, NoLostWakeUpsUnderManySendersAndReceivers) {
  BoundedChannel<int> ch(4);
  stress(ch, [](BoundedChannel<int>& c, int v) { return c.send(v); });
  EXPECT_EQ(ch.len(), 0u);
}

TEST(UnboundedQueue, NoLostWakeUpsUnderManySendersAndReceivers) {
  UnboundedQueue<int> q;
  stress(q, [](UnboundedQueue<int>& c, int v) -> asio::awaitable<void> {
    // Yield now and then so receivers park and get woken, not just drain.
    if (v % 64 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_TRUE(c.send(v));
  });
}

TEST(BoundedChannel, TrySendReportsFullAndClosedWithoutTakingTheValue) {
  BoundedChannel<std::string> ch(2);
  struct Step {
    const char* value;
    TrySendResult expected;
    std::size_t len_after;
  };
  // A Full or Closed result that still moved from the value would lose it.
  const Step steps[] = {{"a", TrySendResult::Sent, 1}, {"b", TrySendResult::Sent, 2}, {"c", TrySendResult::Full, 2}};
  for (const auto& step : steps) {
    std::string v = step.value;
    EXPECT_EQ(ch.try_send(std::move(v)), step.expected) << step.value;
    if (step.expected != TrySendResult::Sent) {
      EXPECT_EQ(v, step.value);
    }
    EXPECT_EQ(ch.len(), step.len_after);
  }
  EXPECT_EQ(ch.try_receive(), "a");
  EXPECT_EQ(ch.try_send(std::string("c")), TrySendResult::Sent);
  ch.close();
  std::string late = "late";
  EXPECT_EQ(ch.try_send(std::move(late)), TrySendResult::Closed);
  EXPECT_EQ(late, "late");
  EXPECT_THROW(BoundedChannel<int>(0), velmar::base::Error);
}

// The waits below run on one worker, so drain() proves a spawned waiter has
// parked before the step that must wake it: without that, a waiter that came
// late would find the result ready and pass whatever the wake-up does.
TEST(BoundedChannel, CloseDrainsQueuedValuesAndReleasesWaiters) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    BoundedChannel<int> ch(1);
    co_await ch.send(1);
    // A sender parked on the full channel fails when it closes.
    std::atomic<int> sender_result{0};  // 1 sent, 2 ChannelClosedError
    auto parked_sender = [](BoundedChannel<int>& c, std::atomic<int>& r) -> asio::awaitable<void> {
      try {
        co_await c.send(2);
        r = 1;
      } catch (const ChannelClosedError&) {
        r = 2;
      }
    };
    spawn(rt.executor(), parked_sender(ch, sender_result), "sender");
    co_await drain(rt.executor());
    EXPECT_EQ(sender_result.load(), 0) << "the sender did not wait on the full channel";
    ch.close();
    EXPECT_TRUE(test::eventually([&] { return sender_result.load() != 0; }));
    EXPECT_EQ(sender_result.load(), 2);
    EXPECT_EQ(co_await ch.receive(), 1);
    EXPECT_EQ(co_await ch.receive(), std::nullopt);
    EXPECT_THROW(co_await ch.send(3), ChannelClosedError);

    // A receiver parked on an empty channel ends when it closes.
    BoundedChannel<int> empty(1);
    BoundedChannel<bool> got(1);
    auto parked_receiver = [](BoundedChannel<int>& c, BoundedChannel<bool>& out) -> asio::awaitable<void> {
      auto v = co_await c.receive();
      co_await out.send(!v.has_value());
    };
    spawn(rt.executor(), parked_receiver(empty, got), "receiver");
    co_await drain(rt.executor());
    EXPECT_FALSE(got.try_receive().has_value());
    empty.close();
    EXPECT_EQ(co_await with_timeout(got.receive(), 5s), true);
  }());
}

TEST(BoundedChannel, CancelledWaitersTakeNothingAndGiveNothing) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    // A receiver that timed out must not swallow the next value.
    BoundedChannel<int> ch(1);
    BoundedChannel<int> second(1);
    auto waiting_receiver = [](BoundedChannel<int>& c, BoundedChannel<int>& out) -> asio::awaitable<void> {
      auto v = co_await c.receive();
      co_await out.send(v.value_or(-1));
    };
    EXPECT_THROW(co_await with_timeout(ch.receive(), 20ms), TimeoutError);
    spawn(rt.executor(), waiting_receiver(ch, second), "second");
    co_await drain(rt.executor());  // parked: the value is handed over, not queued
    co_await ch.send(7);
    EXPECT_EQ(co_await with_timeout(second.receive(), 5s), 7);

    // A sender that timed out on a full channel must not queue its value.
    co_await ch.send(1);
    EXPECT_THROW(co_await with_timeout(ch.send(2), 20ms), TimeoutError);
    EXPECT_EQ(ch.len(), 1u);
    EXPECT_EQ(ch.try_receive(), 1);
    EXPECT_EQ(ch.try_receive(), std::nullopt);
  }());
}

TEST(BoundedChannel, WaitingSendersAreAdmittedInArrivalOrder) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    BoundedChannel<int> ch(1);
    co_await ch.send(0);
    auto sender = [](BoundedChannel<int>& c, int v) -> asio::awaitable<void> { co_await c.send(v); };
    for (int v = 1; v <= 4; ++v) {
      spawn(rt.executor(), sender(ch, v), "sender");
      co_await velmar::base::async::test::drain(rt.executor());  // parked before the next starts
    }
    for (int expected = 0; expected <= 4; ++expected) {
      EXPECT_EQ(co_await with_timeout(ch.receive(), 5s), expected);
    }
  }());
}

TEST(Broadcast, LaggedReceiverIsToldHowManyItMissedThenContinues) {
  BroadcastChannel<int> ch(4);
  auto slow = ch.subscribe();
  auto fast = ch.subscribe();
  for (int i = 0; i < 10; ++i) {
    ch.send(i);
    if (i < 3) {
      EXPECT_EQ(std::get<0>(*fast.try_receive()), i);
    }
  }
  // 10 sent, 4 kept (6..9): the slow one missed 0..5.
  auto first = slow.try_receive();
  ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).missed, 6u);
  for (int expected = 6; expected < 10; ++expected) EXPECT_EQ(std::get<0>(*slow.try_receive()), expected);
  EXPECT_FALSE(slow.try_receive().has_value());
  // The fast one read 0..2, so it missed 3..5.
  EXPECT_EQ(std::get<Lagged>(*fast.try_receive()).missed, 3u);
  // A late subscriber sees only what comes after it.
  auto late = ch.subscribe();
  ch.send(10);
  ch.close();
  EXPECT_EQ(std::get<0>(*late.try_receive()), 10);
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*late.try_receive()));
  EXPECT_FALSE(ch.send(11));
}

TEST(Broadcast, ReceiversAreCountedWhileTheyExist) {
  BroadcastChannel<int> ch(4);
  EXPECT_EQ(ch.receiver_count(), 0u);
  auto a = ch.subscribe();
  std::optional<BroadcastReceiver<int>> b(ch.subscribe());
  EXPECT_EQ(ch.receiver_count(), 2u);
  // A move hands the subscription over; it is not a second one.
  auto moved = std::move(*b);
  b.reset();
  EXPECT_EQ(ch.receiver_count(), 2u);
  // Assigning over a receiver ends its own subscription.
  moved = ch.subscribe();
  EXPECT_EQ(ch.receiver_count(), 2u);
  a = std::move(moved);
  EXPECT_EQ(ch.receiver_count(), 1u);
  {
    auto scoped = ch.subscribe();
    EXPECT_EQ(ch.receiver_count(), 2u);
  }
  EXPECT_EQ(ch.receiver_count(), 1u);
  ch.send(1);
  EXPECT_EQ(std::get<0>(*a.try_receive()), 1);
  // A receiver may outlive its channel.
  auto orphan = std::make_unique<BroadcastChannel<int>>(2);
  auto last = orphan->subscribe();
  orphan.reset();
}

TEST(Broadcast, EveryWaitingReceiverIsWokenForEveryValue) {
  Runtime rt(4);
  constexpr int kValues = 500;
  constexpr int kSubs = 4;
  BroadcastChannel<int> ch(kValues);  // large enough that nobody lags
  std::atomic<int> totals[kSubs] = {};
  rt.block_on([&]() -> asio::awaitable<void> {
    BoundedChannel<int> done(kSubs);
    auto sub = [](BroadcastReceiver<int> rx, std::atomic<int>& total, BoundedChannel<int>& d) -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await rx.receive();
        if (std::holds_alternative<BroadcastClosed>(r)) break;
        if (std::holds_alternative<int>(r)) total += std::get<int>(r);
      }
      co_await d.send(1);
    };
    for (auto& t : totals) spawn(rt.executor(), sub(ch.subscribe(), t, done), "sub");
    for (int i = 1; i <= kValues; ++i) {
      ch.send(i);
      if (i % 50 == 0) co_await sleep_for(1ms);
    }
    ch.close();
    for (int i = 0; i < kSubs; ++i) co_await with_timeout(done.receive(), 10s);
  }());
  for (auto& t : totals) EXPECT_EQ(t.load(), kValues * (kValues + 1) / 2);
}

// A burst far past the ring's size: the lossless receiver gets every value
// in order while a lossy one beside it lags; a full backlog refuses the send
// for everyone and says so; a receiver that leaves stops holding sends back.
TEST(Broadcast, LosslessReceiverNeverLagsAndAFullBacklogRefusesTheSend) {
  BroadcastChannel<int> ch(4);
  auto lossy = ch.subscribe();
  std::optional<BroadcastReceiver<int>> lossless(ch.subscribe_lossless(1000));
  EXPECT_EQ(ch.receiver_count(), 2u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(ch.try_send(i), BroadcastSent::Sent) << i;
  for (int i = 0; i < 1000; ++i) {
    auto got = lossless->try_receive();
    ASSERT_TRUE(got && std::holds_alternative<int>(*got)) << "the lossless receiver lagged at " << i;
    EXPECT_EQ(std::get<int>(*got), i);
  }
  EXPECT_EQ(std::get<Lagged>(*lossy.try_receive()).missed, 996u);
  for (int i = 996; i < 1000; ++i) EXPECT_EQ(std::get<int>(*lossy.try_receive()), i);

  // Full: refused, counted, and stored for nobody (not for the lossy one).
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.send(i));
  EXPECT_EQ(ch.try_send(-1), BroadcastSent::Full);
  EXPECT_FALSE(ch.send(-2));
  EXPECT_EQ(ch.refused_count(), 2u);
  EXPECT_EQ(std::get<Lagged>(*lossy.try_receive()).missed, 996u);
  for (int i = 996; i < 1000; ++i) EXPECT_EQ(std::get<int>(*lossy.try_receive()), i);
  EXPECT_FALSE(lossy.try_receive().has_value()) << "a refused value reached a lossy receiver";
  // One read makes room for one send.
  EXPECT_EQ(std::get<int>(*lossless->try_receive()), 0);
  EXPECT_EQ(ch.try_send(1000), BroadcastSent::Sent);
  EXPECT_EQ(ch.try_send(1001), BroadcastSent::Full);

  // A moved lossless receiver keeps its backlog; a gone one holds nothing back.
  auto moved = std::move(*lossless);
  lossless.reset();
  EXPECT_EQ(ch.try_send(1001), BroadcastSent::Full);
  EXPECT_EQ(std::get<int>(*moved.try_receive()), 1);
  { auto leaving = std::move(moved); }
  EXPECT_EQ(ch.receiver_count(), 1u);
  EXPECT_EQ(ch.try_send(1002), BroadcastSent::Sent);
  EXPECT_EQ(std::get<int>(*lossy.try_receive()), 1000);
  EXPECT_EQ(std::get<int>(*lossy.try_receive()), 1002);
}

// Alone, a lossless receiver needs no ring: a lossy one that joins later sees
// only what comes after it, and close ends the lossless one after its backlog.
TEST(Broadcast, LosslessReceiverAloneThenALateLossyOneAndClose) {
  BroadcastChannel<std::string> ch(2);
  auto lossless = ch.subscribe_lossless(8);
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(ch.send(v));
  auto late = ch.subscribe();
  ASSERT_TRUE(ch.send("d"));
  EXPECT_EQ(std::get<std::string>(*late.try_receive()), "d");
  EXPECT_FALSE(late.try_receive().has_value());
  ch.close();
  EXPECT_EQ(ch.try_send("e"), BroadcastSent::Closed);
  for (const char* v : {"a", "b", "c", "d"}) EXPECT_EQ(std::get<std::string>(*lossless.try_receive()), v);
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*lossless.try_receive()));
  EXPECT_EQ(ch.refused_count(), 0u);
}

TEST(Watch, ChangedWakesOnSendCoalescesAndEndsOnClose) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto w = std::make_unique<Watch<int>>(0);
    auto rx = w->subscribe();
    EXPECT_FALSE(rx.has_changed());
    w->send(1);
    w->send(2);
    // Two sends since the last look are one change, with the newest value.
    EXPECT_TRUE(co_await with_timeout(rx.changed(), 5s));
    EXPECT_EQ(rx.get(), 2);
    EXPECT_FALSE(rx.has_changed());

    // A parked receiver is woken by a send from another thread.
    BoundedChannel<bool> woke(1);
    auto waiter = [](WatchReceiver<int>& r, BoundedChannel<bool>& out) -> asio::awaitable<void> {
      const bool changed = co_await r.changed();
      co_await out.send(changed);
    };
    spawn(rt.executor(), waiter(rx, woke), "waiter");
    co_await drain(rt.executor());
    EXPECT_FALSE(woke.try_receive().has_value());
    w->send(3);
    const auto woken = co_await with_timeout(woke.receive(), 5s);
    EXPECT_EQ(woken, std::optional<bool>(true));
    EXPECT_EQ(rx.get(), 3);

    // A timed-out wait leaves the change for the next one.
    EXPECT_THROW(co_await with_timeout(rx.changed(), 10ms), TimeoutError);
    w->send(4);
    w.reset();  // dropping the sender closes the watch
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), 4);
    EXPECT_FALSE(co_await with_timeout(rx.changed(), 5s));
  }());
}

TEST(Oneshot, DeliversOnceAndCloseReleasesTheReceiver) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    Oneshot<std::string> before;
    EXPECT_TRUE(before.send("early"));
    EXPECT_FALSE(before.send("again"));
    EXPECT_EQ(co_await before.receive(), "early");
    EXPECT_EQ(co_await before.receive(), std::nullopt);

    // A cancelled receive leaves the value for the next one.
    Oneshot<std::string> later;
    EXPECT_THROW(co_await with_timeout(later.receive(), 10ms), TimeoutError);
    // A parked receiver gets a later value, or nothing once closed.
    BoundedChannel<std::string> got(1);
    auto receiver = [](Oneshot<std::string>& o, BoundedChannel<std::string>& out) -> asio::awaitable<void> {
      auto v = co_await o.receive();
      std::string text = v.value_or("<none>");
    co_await out.send(std::move(text));
    };
    spawn(rt.executor(), receiver(later, got), "receiver");
    co_await drain(rt.executor());
    EXPECT_FALSE(got.try_receive().has_value());
    EXPECT_TRUE(later.send("late"));
    const auto late_value = co_await with_timeout(got.receive(), 5s);
    EXPECT_EQ(late_value, std::optional<std::string>("late"));

    Oneshot<std::string> abandoned;
    spawn(rt.executor(), receiver(abandoned, got), "receiver");
    co_await drain(rt.executor());
    EXPECT_FALSE(got.try_receive().has_value());
    abandoned.close();
    const auto no_value = co_await with_timeout(got.receive(), 5s);
    EXPECT_EQ(no_value, std::optional<std::string>("<none>"));
    EXPECT_FALSE(abandoned.send("after"));
  }());
}

}  // namespace

// Locks and the semaphore: mutual exclusion under real threads, FIFO hand-out,
// and cancelled waiters that neither keep nor block what they waited for.
#include <atomic>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "base/tests/async/helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmar::base::async;
using velmar::base::async::test::drain;
using velmar::base::async::test::sleep_for;

// Appends `id` to `order` when it gets the mutex, then holds it briefly.
asio::awaitable<void> lock_and_record(AsyncMutex& m, std::vector<int>& order, int id, BoundedChannel<int>& done) {
  auto g = co_await m.lock();
  order.push_back(id);
  co_await sleep_for(1ms);
  // Unlocking before the report means the mutex is already free when the test has received the
  // last id, which the closing `try_lock` of the arrival-order test relies on.
  g.unlock();
  co_await done.send(id);
}

// Eight workers each add one 2000 times, so any update lost to overlapping critical sections
// leaves the counter below 16000.
TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  Runtime rt(4);
  AsyncMutex m;
  long counter = 0;  // deliberately not atomic: only the mutex protects it
  rt.block_on([&]() -> asio::awaitable<void> {
    // One slot per worker, so no report has to wait for the test to read it.
    BoundedChannel<int> done(8);
    auto worker = [](AsyncMutex& mu, long& c, BoundedChannel<int>& d) -> asio::awaitable<void> {
      for (int i = 0; i < 2000; ++i) {
        auto g = co_await mu.lock();
        // Read and write are kept apart to widen the window: if two workers both read 41, both
        // write 42 and one step is lost. Every hundredth round also suspends in between, so the
        // mutex is held across a suspension and the coroutine may resume on another thread.
        long v = c;
        if (i % 100 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        c = v + 1;
      }
      co_await d.send(1);
    };
    for (int i = 0; i < 8; ++i) spawn(rt.executor(), worker(m, counter, done), "worker");
    // Receiving all eight reports also keeps `done` alive until each worker has used it. A lost
    // wake-up ends in a timeout here instead of a hang.
    for (int i = 0; i < 8; ++i) co_await with_timeout(done.receive(), 30s);
  }());
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(AsyncMutex, HandsOverInArrivalOrderAndTryLockDoesNotBarge) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    BoundedChannel<int> done(4);
    // Taken before the lockers start, so all four must queue, and on one worker they do so in the
    // order they are spawned.
    auto held = co_await m.lock();
    for (int id = 1; id <= 4; ++id) spawn(rt.executor(), lock_and_record(m, order, id, done), "locker");
    co_await drain(rt.executor());
    EXPECT_FALSE(m.try_lock().has_value());
    // Nothing is awaited between this and the next `try_lock`, so the only worker has not yet run
    // the waiter that is next in line.
    held.unlock();
    // Waiters are queued: a try_lock now would jump them.
    EXPECT_FALSE(m.try_lock().has_value());
    for (int i = 0; i < 4; ++i) co_await with_timeout(done.receive(), 5s);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // The queue is empty by now, so the attempt succeeds. The guard it returns is a temporary and
    // gives the mutex back at once.
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

// On one worker, drain() proves that a spawned waiter has parked: a waiter
// that came late would find the lock free and pass whatever the hand-over does.
TEST(AsyncMutex, CancelledWaiterDoesNotGetOrStrandTheLock) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    AsyncMutex m;
    std::vector<int> order;
    BoundedChannel<int> done(1);
    auto held = co_await m.lock();
    // This waiter is first in the queue when the timeout cancels it. Were it left there, the
    // unlock below would hand the mutex to nobody and locker 2 would never report.
    EXPECT_THROW(co_await with_timeout(m.lock(), 20ms), TimeoutError);
    spawn(rt.executor(), lock_and_record(m, order, 2, done), "second");
    co_await drain(rt.executor());
    EXPECT_TRUE(order.empty());
    held.unlock();
    EXPECT_EQ(co_await with_timeout(done.receive(), 5s), 2);
    // Locking once more shows that the mutex came back after locker 2 as well.
    auto again = co_await with_timeout(m.lock(), 5s);
    EXPECT_EQ(order, (std::vector<int>{2}));
  }());
}

TEST(Semaphore, ServesRequestsInArrivalOrder) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    Semaphore sem(3);
    std::vector<std::string> order;
    // Holding all three permits forces both requests to queue, "big" ahead of "small".
    auto all = co_await sem.acquire(3);
    BoundedChannel<int> done(2);
    auto want = [](Semaphore& s, std::vector<std::string>& out, std::size_t n, std::string name,
                   BoundedChannel<int>& d) -> asio::awaitable<void> {
      {
        // The name is recorded while the permits are held, and the inner scope returns them before
        // the report is sent.
        auto g = co_await s.acquire(n);
        out.push_back(name);
      }
      co_await d.send(1);
    };
    spawn(rt.executor(), want(sem, order, 2, "big", done), "big");
    spawn(rt.executor(), want(sem, order, 1, "small", done), "small");
    co_await drain(rt.executor());
    EXPECT_FALSE(sem.try_acquire(1).has_value()) << "try_acquire jumped the queue";
    {
      // Moving the guard into a local of this block returns its three permits together when the
      // block ends.
      auto one = std::move(all);
    }  // all three back: "big" takes 2, "small" 1
    for (int i = 0; i < 2; ++i) co_await with_timeout(done.receive(), 5s);
    EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
    // Four permits can never be free in a semaphore of three, so the request has to fail at once
    // instead of waiting for ever.
    EXPECT_THROW(co_await sem.acquire(4), velmar::base::Error);
  }());
}

TEST(Semaphore, SmallerRequestMustNotOvertakeALargerOneAtTheFront) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    Semaphore sem(2);
    std::vector<std::string> order;
    // Two guards of one permit each, so that the permits can be returned one at a time.
    auto a = co_await sem.acquire(1);
    auto b = co_await sem.acquire(1);
    BoundedChannel<int> done(2);
    auto want = [](Semaphore& s, std::vector<std::string>& out, std::size_t n, std::string name,
                   BoundedChannel<int>& d) -> asio::awaitable<void> {
      {
        auto g = co_await s.acquire(n);
        out.push_back(name);
      }
      co_await d.send(1);
    };
    spawn(rt.executor(), want(sem, order, 2, "big", done), "big");
    spawn(rt.executor(), want(sem, order, 1, "small", done), "small");
    co_await drain(rt.executor());
    a.release();  // one free: enough for "small", but "big" is first
    // Gives a wrongly admitted "small" the chance to run. Without it, `order` would be empty
    // whatever the semaphore had done.
    co_await drain(rt.executor());
    EXPECT_TRUE(order.empty());
    // Now both permits are free and "big" takes them. "small" gets in only after "big" has
    // returned them.
    b.release();
    for (int i = 0; i < 2; ++i) co_await with_timeout(done.receive(), 5s);
    EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
  }());
}

TEST(Semaphore, CancelledWaiterConsumesNoPermitAndUnblocksThoseBehind) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    // Of two permits one stays held throughout, so one is free: too few for `big`, enough for
    // `small`, which waits only because of its place in the queue.
    Semaphore sem(2);
    auto one = co_await sem.acquire(1);
    std::atomic<bool> small_got{false};
    auto big = [](Semaphore& s) -> asio::awaitable<void> { auto g = co_await s.acquire(2); };
    auto small = [](Semaphore& s, std::atomic<bool>& got) -> asio::awaitable<void> {
      auto g = co_await s.acquire(1);
      // Set while the permit is still held, so the flag can be seen before the permit is back.
      // That is why the count at the end is polled.
      got = true;
    };
    // A task set of its own lets the test cancel the front waiter and leave the one behind it
    // alone.
    TaskSet front(rt.executor());
    front.spawn(big(sem), "big");
    co_await drain(rt.executor());
    spawn(rt.executor(), small(sem, small_got), "small");
    co_await drain(rt.executor());
    EXPECT_FALSE(small_got.load()) << "the request for one jumped the request for two";
    // The request for two at the front is cancelled; the one behind it fits
    // in the free permit and must be let in at that moment.
    front.abort();
    co_await with_timeout(front.join(), 5s);
    EXPECT_TRUE(velmar::base::async::test::eventually([&] { return small_got.load(); }))
        << "the cancelled front waiter still blocks the queue";
    // `small` has returned its permit and `one` still holds the other: 2 - 1 = 1.
    EXPECT_TRUE(velmar::base::async::test::eventually([&] { return sem.available_approx() == 1; }))
        << "a permit leaked to a cancelled waiter";
  }());
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndQueueOrderHolds) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    AsyncRwLock lock;
    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();
    EXPECT_TRUE(r2.has_value()) << "readers must share";
    EXPECT_FALSE(lock.try_write().has_value());

    std::vector<std::string> order;
    BoundedChannel<int> done(1);
    auto writer = [](AsyncRwLock& l, std::vector<std::string>& out) -> asio::awaitable<void> {
      // The 20ms sleep below keeps the write lock held across a suspension, giving a reader that
      // ignores the writer time to run.
      auto g = co_await l.write();
      out.push_back("writer");
      co_await sleep_for(20ms);
    };
    auto reader = [](AsyncRwLock& l, std::vector<std::string>& out, BoundedChannel<int>& d) -> asio::awaitable<void> {
      {
        auto g = co_await l.read();
        out.push_back("reader");
      }
      // Released before the test hears of it: the lock dies with the test body.
      co_await d.send(1);
    };
    spawn(rt.executor(), writer(lock, order), "writer");
    // Once the writer waits (a loaded machine may take a few hops to get
    // it there), a reader arriving after it waits behind it.
    for (int i = 0; i < 5000; ++i) {
      // While only readers hold the lock this succeeds, and the temporary guard is dropped at
      // once. The first refusal shows that the writer has queued.
      if (!lock.try_read().has_value()) break;
      co_await sleep_for(1ms);
    }
    EXPECT_FALSE(lock.try_read().has_value());
    spawn(rt.executor(), reader(lock, order, done), "reader");
    co_await drain(rt.executor());
    // The writer needs both read locks gone. `r2` is an optional guard, so resetting it is what
    // releases the second.
    r1.unlock();
    r2.reset();
    // Only the reader reports. It is queued behind the writer, so its report implies that the
    // writer has had its turn.
    co_await with_timeout(done.receive(), 5s);
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  }());
}

TEST(AsyncRwLock, CancelledWriterAtTheFrontLetsWaitingReadersIn) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    AsyncRwLock lock;
    // Held to the end of the test, so no unlock can let the reader in: only the removal of the
    // cancelled writer can.
    auto r = co_await lock.read();
    std::atomic<bool> reader_in{false};
    auto writer = [](AsyncRwLock& l) -> asio::awaitable<void> { auto g = co_await l.write(); };
    auto reader = [](AsyncRwLock& l, std::atomic<bool>& in) -> asio::awaitable<void> {
      auto g = co_await l.read();
      in = true;
    };
    TaskSet front(rt.executor());
    front.spawn(writer(lock), "writer");
    co_await drain(rt.executor());
    spawn(rt.executor(), reader(lock, reader_in), "reader");
    co_await drain(rt.executor());
    // The lock is held for reading, which a second reader could share. The writer queued ahead is
    // all that keeps it out.
    EXPECT_FALSE(reader_in.load()) << "a reader jumped the waiting writer";
    front.abort();
    co_await with_timeout(front.join(), 5s);
    EXPECT_TRUE(velmar::base::async::test::eventually([&] { return reader_in.load(); }));
  }());
}

}  // namespace

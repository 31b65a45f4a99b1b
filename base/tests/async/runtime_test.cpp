/*
 * Drives a real Runtime from the test's own thread: block_on runs a coroutine body there, while
 * spawn puts further coroutines on the worker threads, and the two sides meet through channels and
 * atomic flags. The tests cover where code runs, how results and exceptions travel back, what
 * happens to tasks still waiting at shutdown, and how with_timeout ends an operation. Operations
 * that must not finish sleep for an hour or more or wait on something that never comes, so a quick
 * return can only come from the behaviour tested. An EndedFlag local in such a coroutine tells the
 * test, through its atomic, that the frame is gone.
 */
#include "base/async/runtime.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/mutex.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "base/tests/async/helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmar::base::Error;
using velmar::base::async::AsyncMutex;
using velmar::base::async::BoundedChannel;
using velmar::base::async::Semaphore;
using velmar::base::async::TaskSet;
using velmar::base::async::Runtime;
using velmar::base::async::TimeoutError;
using velmar::base::async::run_blocking;
using velmar::base::async::spawn;
using velmar::base::async::with_timeout;
using velmar::base::async::test::EndedFlag;
using velmar::base::async::test::sleep_for;

asio::awaitable<void> send_thread_id(BoundedChannel<std::thread::id>& ch) {
  co_await ch.send(std::this_thread::get_id());
}
asio::awaitable<void> send_one(BoundedChannel<int>& ch) { co_await ch.send(1); }

TEST(Runtime, BlockOnRunsTheBodyOnTheCallingThreadAndSpawnsOnWorkers) {
  Runtime rt(2);
  const auto caller = std::this_thread::get_id();
  auto [body_thread, task_thread] = rt.block_on([&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    // Read before the first co_await, so it names the thread that started the body.
    auto body = std::this_thread::get_id();
    // Blocking the body must not stall the workers.
    std::this_thread::sleep_for(10ms);
    BoundedChannel<std::thread::id> ch(1);
    spawn(rt.executor(), send_thread_id(ch), "probe");
    // The deadline turns a task that never ran into a TimeoutError out of block_on, where a bare
    // receive would hang the test.
    auto task = co_await with_timeout(ch.receive(), 5s);
    co_return std::pair{body, *task};
  }());
  EXPECT_EQ(body_thread, caller);
  EXPECT_NE(task_thread, caller);
}

TEST(Runtime, BlockOnReturnsValuesAndRethrows) {
  Runtime rt(1);
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  // The co_return after the throw is unreachable but makes the lambda a coroutine. Without it the
  // lambda would be a plain function that throws while block_on's argument is being evaluated, and
  // block_on's own rethrow would go untested.
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
    throw Error("boom");
    co_return;
  }()),
               Error);
  // Work the body leaves behind on its own context does not keep block_on waiting.
  auto start = std::chrono::steady_clock::now();
  // The executor awaited here is the body's own, so the one-hour sleep is pending work on the
  // context that block_on is running. Returning within 5s shows that block_on waits for the body
  // and not for that context to run out of work.
  rt.block_on([]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, sleep_for(1h), asio::detached);
    co_return;
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A worker may still hold work on block_on's context when the body has
// returned, and let it go while the next block_on is starting; that must not
// stop the next one before its body has run.
TEST(Runtime, WorkAWorkerReleasesLateDoesNotEndTheNextBlockOn) {
  Runtime rt(2);
  // The overlap depends on timing, so it is tried many times. Nothing is asserted inside: the test
  // passes when all 3000 calls return.
  for (int i = 0; i < 3000; ++i) {
    rt.block_on([&]() -> asio::awaitable<void> {
      // The guard counts as outstanding work on the body's context. Moving it into a handler on
      // the workers lets the count drop from another thread, possibly after this body has
      // returned.
      auto guard = asio::make_work_guard(co_await asio::this_coro::executor);
      asio::post(rt.executor(), [guard = std::move(guard)]() mutable {
        // A short delay that moves the release towards the start of the next round. The fence only
        // restrains the compiler, which gives the otherwise empty loop a body.
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        guard.reset();
      });
      co_return;
    }());
  }
}

TEST(Runtime, FailingTaskIsLoggedAndTheRuntimeGoesOn) {
  std::vector<std::string> lines;
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  velmar::base::log::set_capture(&lines);
  Runtime rt(1);  // one worker: the failing task has ended before "after" runs
  BoundedChannel<int> done(1);
  spawn(rt.executor(), []() -> asio::awaitable<void> {
    throw Error("could not read state", {"permission denied"});
    co_return;
  }(), "loader");
  spawn(rt.executor(), send_one(done), "after");
  auto got = rt.block_on(with_timeout(done.receive(), 5s));
  // The failure is logged by the task's completion, which may run just after
  // "after" on a loaded machine.
  for (int i = 0; i < 500 && velmar::base::log::captured_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The order matters: the runtime is stopped first, then the capture's pointer to the local
  // vector is cleared, and only then are the lines read.
  rt.shutdown();
  velmar::base::log::set_capture(nullptr);
  EXPECT_EQ(got, 1);
  // Exactly one line is expected, so the task that succeeded must have logged nothing. ASSERT
  // stops here on an empty vector, before lines[0] is used.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("velmar::runtime: task failed"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("task=loader"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("could not read state"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("permission denied"), std::string::npos) << lines[0];
}

TEST(Runtime, RunBlockingUsesThePoolAndCarriesResults) {
  Runtime rt(1);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto here = std::this_thread::get_id();
    auto there = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(here, there);
    EXPECT_EQ(co_await run_blocking([] { return std::string("done"); }), "done");
    co_await run_blocking([] {});
    // The exception is thrown on a pool thread and must come out of the co_await in this coroutine
    // with its type intact.
    EXPECT_THROW(co_await run_blocking([]() -> int { throw std::runtime_error("disk"); }), std::runtime_error);
  }());
  // Outside any Runtime thread there is no pool to use.
  asio::io_context io;
  std::exception_ptr err;
  // A coroutine started with co_spawn reports its failure through the handler's exception_ptr, not
  // by throwing from io.run(), so it is kept here and rethrown below. The int is meaningless when
  // the exception is set.
  asio::co_spawn(io, run_blocking([] { return 1; }), [&](std::exception_ptr e, int) { err = e; });
  io.run();
  EXPECT_THROW(std::rethrow_exception(err), Error);
}

// The frame shares ownership of the channel it waits on. When the caller keeps no other reference,
// the channel lives as long as the frame, so it cannot go away first and release the waiter. The
// failure line is reached if the receive returns at all: shutdown has to destroy the frame, not
// resume it with an empty result.
asio::awaitable<void> receive_forever(std::shared_ptr<BoundedChannel<int>> ch, std::atomic<bool>* freed) {
  EndedFlag guard{freed};
  (void)co_await ch->receive();
  ADD_FAILURE() << "resumed after shutdown";
}

// The second lock waits for the first, which this same frame holds, so it can never be granted.
// Locals are destroyed in reverse order, and guard is declared first so that its flag reports the
// end only after the lock and kept have been released. That is also why keep is moved into a
// local: parameters outlive the locals.
asio::awaitable<void> lock_twice(std::shared_ptr<AsyncMutex> mu, std::shared_ptr<void> keep, std::atomic<bool>* freed) {
  EndedFlag guard{freed};
  auto kept = std::move(keep);
  auto first = co_await mu->lock();
  auto second = co_await mu->lock();
  ADD_FAILURE() << "resumed after shutdown";
}

// With a semaphore of one permit, the first acquire takes it and the second parks for good, since
// the permit is held by this very frame.
asio::awaitable<void> acquire_forever(std::shared_ptr<Semaphore> sem, std::atomic<bool>* freed) {
  EndedFlag guard{freed};
  auto first = co_await sem->acquire();
  auto second = co_await sem->acquire();
  ADD_FAILURE() << "resumed after shutdown";
}

// A Runtime that stops frees the tasks parked on its primitives, however they
// were started; each row is a place a parked frame could be left behind.
TEST(Runtime, StoppingFreesTheTasksParkedOnItsPrimitives) {
  struct Row {
    const char* left_behind;
    void (*start)(Runtime& rt, std::atomic<bool>* freed_a, std::atomic<bool>* freed_b);
  };
  const Row rows[] = {
      {"a worker parked on the channel its frame holds",
       [](Runtime& rt, std::atomic<bool>* a, std::atomic<bool>* b) {
         spawn(rt.executor(), receive_forever(std::make_shared<BoundedChannel<int>>(1), a), "worker");
         // This row has a single task, so the second flag is set in advance and the common check
         // at the end depends on the first alone.
         b->store(true);
       }},
      {"two tasks each parked on the channel the other holds",
       [](Runtime& rt, std::atomic<bool>* a, std::atomic<bool>* b) {
         auto one = std::make_shared<BoundedChannel<int>>(1);
         auto two = std::make_shared<BoundedChannel<int>>(1);
         auto hold_other = [](std::shared_ptr<BoundedChannel<int>> wait_on, std::shared_ptr<BoundedChannel<int>> keep,
                              std::atomic<bool>* freed) -> asio::awaitable<void> {
           auto kept = keep;
           co_await receive_forever(std::move(wait_on), freed);
         };
         // The two frames form a ring: "first" waits on one and keeps two alive, "second" waits on
         // two and keeps one alive. Once this function returns, only the frames own the channels.
         spawn(rt.executor(), hold_other(one, two, a), "first");
         spawn(rt.executor(), hold_other(two, one, b), "second");
       }},
      {"a task of a TaskSet (its own strand) parked on a mutex it holds, the set held by the task",
       [](Runtime& rt, std::atomic<bool>* a, std::atomic<bool>* b) {
         auto set = std::make_shared<TaskSet>(rt.executor());
         // After the local set goes out of scope, the task's frame holds the last reference to the
         // TaskSet it belongs to, so destroying the frame also destroys the set.
         set->spawn(lock_twice(std::make_shared<AsyncMutex>(), set, a), "locker");
         b->store(true);
       }},
      {"a task the block_on body left parked on its own context",
       [](Runtime& rt, std::atomic<bool>* a, std::atomic<bool>* b) {
         rt.block_on([](std::atomic<bool>* freed) -> asio::awaitable<void> {
           auto ex = co_await asio::this_coro::executor;
           asio::co_spawn(ex, acquire_forever(std::make_shared<Semaphore>(1), freed), asio::detached);
           // Posted after the task's start: the task has parked when this resumes.
           co_await asio::post(ex, asio::use_awaitable);
         }(a));
         b->store(true);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.left_behind);
    std::atomic<bool> freed_a{false}, freed_b{false};
    {
      // The flags are declared outside this scope because frames write to them while the runtime
      // is being torn down. The optional is built in place with one worker and is destroyed before
      // the flags are checked.
      std::optional<Runtime> rt(std::in_place, 1);
      row.start(*rt, &freed_a, &freed_b);
      // One worker: once this has run, the tasks have reached their wait.
      rt->block_on(velmar::base::async::test::drain(rt->executor()));
      // Shows that the task is really parked before the shutdown; a flag already set would make
      // the later check prove nothing. The second flag cannot be checked here, as the single-task
      // rows set it themselves.
      ASSERT_FALSE(freed_a.load());
      rt->shutdown();
    }
    EXPECT_TRUE(freed_a.load()) << "a parked frame outlived its Runtime";
    EXPECT_TRUE(freed_b.load()) << "a parked frame outlived its Runtime";
  }
}

TEST(WithTimeout, CancelsAndEndsTheOperationAtTheDeadline) {
  Runtime rt(4);
  std::atomic<bool> ended{false};
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(rt.block_on(with_timeout(
                   [](std::atomic<bool>* f) -> asio::awaitable<void> {
                     EndedFlag guard{f};
                     co_await sleep_for(1h);
                   }(&ended),
                   50ms)),
               TimeoutError);
  // Read straight after block_on with no polling, so with_timeout may throw only once the
  // operation's frame has been destroyed.
  EXPECT_TRUE(ended.load()) << "the timed-out operation is still alive";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(WithTimeout, PassesResultsAndErrorsThrough) {
  Runtime rt(2);
  EXPECT_EQ(rt.block_on(with_timeout([]() -> asio::awaitable<int> { co_return 7; }(), 5s)), 7);
  EXPECT_THROW(rt.block_on(with_timeout(
                   []() -> asio::awaitable<void> {
                     // The short sleep makes the coroutine suspend first, so the error is thrown
                     // after a resumption, while the deadline is pending.
                     co_await sleep_for(1ms);
                     throw std::runtime_error("own failure");
                   }(),
                   5s)),
               std::runtime_error);
  // TimeoutError is an Error with its fixed text.
  try {
    // Caught as Error below, which checks the base class as well as the text. FAIL is reached only
    // if nothing is thrown.
    rt.block_on(with_timeout(sleep_for(1h), 1ms));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "operation timed out");
  }
}

TEST(WithTimeout, ATimedOutReceiveLeavesTheValueForTheNextOne) {
  Runtime rt(4);
  BoundedChannel<int> ch(4);
  rt.block_on([&]() -> asio::awaitable<void> {
    EXPECT_THROW(co_await with_timeout(ch.receive(), 20ms), TimeoutError);
    EXPECT_EQ(ch.try_send(5), velmar::base::async::TrySendResult::Sent);
    // If the timed-out receive were still registered with the channel, it could take the 5 and
    // this call would run into its own deadline.
    auto v = co_await with_timeout(ch.receive(), 5s);
    EXPECT_EQ(v, 5);
  }());
}

TEST(WithTimeout, CancellingTheCallerCancelsTheOperation) {
  Runtime rt(2);
  std::atomic<bool> ended{false};
  asio::cancellation_signal sig;
  std::atomic<bool> finished{false};
  // Asio's cancellation signals are not thread-safe. The operation and the emit share a strand so
  // that the two workers cannot touch the slot at the same time.
  auto strand = asio::make_strand(rt.executor());
  asio::co_spawn(strand,
                 with_timeout(
                     [](std::atomic<bool>* f) -> asio::awaitable<void> {
                       // The flag arrives as a parameter because parameters are copied into the
                       // coroutine frame. A capture would live in the temporary lambda, which is
                       // gone when the co_spawn statement ends, long before this coroutine does.
                       EndedFlag guard{f};
                       co_await sleep_for(1h);
                     }(&ended),
                     1h),
                 asio::bind_cancellation_slot(sig.slot(), [&](std::exception_ptr) { finished = true; }));
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { sig.emit(asio::cancellation_type::terminal); });
  // Polls for at most 500 times 10ms, about 5s. The sleep and the deadline are both an hour, so
  // finishing in that time can only come from the cancellation.
  for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished.load());
  EXPECT_TRUE(ended.load());
}


asio::awaitable<int> answer_at_once() { co_return 1; }

asio::awaitable<void> sleep_marked(std::atomic<bool>* ended) {
  EndedFlag guard{ended};
  co_await sleep_for(2h);
}

// Only a TimeoutError is absorbed; any other exception leaves done unset, and the test's poll then
// runs out.
asio::awaitable<void> time_out_quietly(std::chrono::milliseconds d, std::atomic<bool>* ended, std::atomic<bool>* done) {
  try {
    co_await with_timeout(sleep_marked(ended), d);
  } catch (const TimeoutError&) {
  }
  done->store(true);
}

// First runs finished_first calls that end at once, each with a one-hour deadline that is no
// longer needed, then one that must time out after d. done is set whether or not the timeout came,
// so the test stops polling either way and timed_out carries the verdict.
asio::awaitable<void> measured_call(std::size_t finished_first, std::chrono::milliseconds d, std::atomic<bool>* timed_out,
                                    std::atomic<bool>* done) {
  for (std::size_t i = 0; i < finished_first; ++i) {
    const int one = co_await with_timeout(answer_at_once(), 1h);
    EXPECT_EQ(one, 1);
  }
  try {
    co_await with_timeout(sleep_for(2h), d);
  } catch (const TimeoutError&) {
    timed_out->store(true);
  }
  done->store(true);
}

// The deadlines of calls that overlap share one timer: each still ends its
// own operation on time, and one that ends first leaves nothing waiting.
TEST(WithTimeout, OverlappingDeadlinesEachEndTheirOwnOperationOnTime) {
  struct Case {
    const char* fault;
    std::chrono::milliseconds first;   // an operation that never ends, started first
    std::size_t finished_between;      // calls that end at once, started next
    std::chrono::milliseconds second;  // the deadline measured
  };
  // In the first row the timer is set for 1h and must be brought forward to 100ms. In the second,
  // 500 ended one-hour deadlines are discarded while the 300ms one is still live. In the third,
  // the 100ms deadline passes while the 400ms one is pending and must not set it off.
  const Case cases[] = {
      {"a deadline earlier than the one the timer waits for is not waited for", 1h, 0, 100ms},
      {"dropping many ended calls takes a live deadline with it", 300ms, 500, 100ms},
      {"a later deadline fires at the earlier one's time", 100ms, 0, 400ms},
  };
  for (const auto& c : cases) {
    Runtime rt(2);
    std::atomic<bool> first_ended{false};
    std::atomic<bool> first_done{false};
    spawn(rt.executor(), time_out_quietly(c.first, &first_ended, &first_done), "first");
    // Gives the first call time to register its deadline, so that the second one meets a timer
    // already set.
    std::this_thread::sleep_for(20ms);
    // On the workers too: the deadlines of one context share its timer.
    std::atomic<bool> second_done{false};
    std::atomic<bool> timed_out{false};
    const auto start = std::chrono::steady_clock::now();
    spawn(rt.executor(), measured_call(c.finished_between, c.second, &timed_out, &second_done), "second");
    for (int i = 0; i < 1000 && !second_done; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(timed_out.load()) << c.fault;
    const auto took = std::chrono::steady_clock::now() - start;
    // For the 400ms row the accepted range is 395ms up to 2.4s: tight below, where firing early is
    // the fault, and loose above for a loaded machine.
    EXPECT_GE(took, c.second - 5ms) << c.fault;
    EXPECT_LT(took, c.second + 2s) << c.fault;
    // A first deadline of 1h cannot be waited for here, so only the rows with a short one check
    // that it fired too.
    if (c.first < 1h) {
      for (int i = 0; i < 300 && !first_done; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(first_done.load()) << c.fault;
      EXPECT_TRUE(first_ended.load()) << c.fault;
    }
  }
}

// A context of its own returns from run() once its last call has ended,
// however far that call's deadline was.
TEST(WithTimeout, AnEndedCallLeavesNoTimerToWaitFor) {
  asio::io_context io;
  int got = 0;
  asio::co_spawn(io, with_timeout(answer_at_once(), 1h), [&](std::exception_ptr, int v) { got = v; });
  const auto start = std::chrono::steady_clock::now();
  // run_for returns early when the context has no work left. A deadline timer still pending would
  // hold it for the full 5s, which the 2s bound below detects.
  io.run_for(5s);
  EXPECT_EQ(got, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the deadline's timer kept the context running";
}

}  // namespace

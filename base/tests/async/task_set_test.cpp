// The task set: join sees every task end, abort really ends the tasks (their
// frames are gone, not just forgotten), and only real failures are logged.
#include "base/async/task_set.hpp"

#include <atomic>
#include <stdexcept>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/bounded_channel.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/tests/async/helpers.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velmar::base::async;
using velmar::base::async::test::EndedFlag;
using velmar::base::async::test::sleep_for;

asio::awaitable<void> nap_then_count(std::chrono::milliseconds d, std::atomic<int>& count) {
  co_await sleep_for(d);
  ++count;
}

asio::awaitable<void> wait_forever(BoundedChannel<int>& never, std::atomic<bool>& ended) {
  EndedFlag flag{&ended};
  co_await never.receive();
}

TEST(TaskSet, JoinWaitsForEveryTask) {
  Runtime rt(4);
  std::atomic<int> count{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    TaskSet set(rt.executor());
    co_await set.join();  // empty: returns at once
    for (int i = 0; i < 20; ++i) set.spawn(nap_then_count(std::chrono::milliseconds(i), count), "nap");
    co_await with_timeout(set.join(), 5s);
    EXPECT_EQ(count.load(), 20);
    EXPECT_EQ(set.size_approx(), 0u);
  }());
}

TEST(TaskSet, AbortEndsWaitingTasksAndOnlyRealFailuresAreLogged) {
  std::vector<std::string> lines;
  velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("velmar=info")});
  velmar::base::log::set_capture(&lines);
  {
    Runtime rt(4);
    BoundedChannel<int> never(1);
    std::atomic<bool> ended[3] = {false, false, false};
    std::atomic<bool> thrown{false};
    rt.block_on([&]() -> asio::awaitable<void> {
      TaskSet set(rt.executor());
      for (auto& e : ended) set.spawn(wait_forever(never, e), "waiter");
      set.spawn([](std::atomic<bool>& thrown) -> asio::awaitable<void> {
        thrown = true;
        throw std::runtime_error("broken task");
        co_return;
      }(thrown), "broken");
      // The failure must have happened before the abort, or there is nothing to log;
      // on a loaded machine the task may take a while to get its first run.
      for (int i = 0; i < 1000 && !thrown; ++i) co_await sleep_for(5ms);
      EXPECT_TRUE(thrown.load());
      // ... and its log line written (the set logs once the exception has left the task).
      for (int i = 0; i < 1000 && velmar::base::log::captured_count() == 0; ++i) co_await sleep_for(5ms);
      set.abort();
      co_await with_timeout(set.join(), 5s);
      // The channel was not touched by the aborted receivers.
      EXPECT_EQ(never.try_send(1), TrySendResult::Sent);
    }());
    for (auto& e : ended) EXPECT_TRUE(e.load()) << "an aborted task's frame is still alive";
  }
  velmar::base::log::set_capture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("task=broken"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("broken task"), std::string::npos) << lines[0];
}

TEST(TaskSet, DestroyingTheSetAbortsItsTasks) {
  Runtime rt(2);
  BoundedChannel<int> never(1);
  std::atomic<bool> ended{false};
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      TaskSet set(rt.executor());
      set.spawn(wait_forever(never, ended), "waiter");
      co_await sleep_for(10ms);
    }
    co_return;
  }());
  EXPECT_TRUE(velmar::base::async::test::eventually([&] { return ended.load(); }));
}

}  // namespace

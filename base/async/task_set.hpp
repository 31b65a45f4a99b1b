// A set of tasks that can be awaited together or aborted together.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace velmar::base::async {

// Thread-safe. Each task runs on a strand of its own over the set's
// executor, which is what lets abort() deliver the cancellation safely while
// the task runs on another thread.
class TaskSet final {
 public:
  explicit TaskSet(boost::asio::any_io_executor ex);
  // Aborts the tasks still running; does not wait for them.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  TaskSet(TaskSet&&) = delete;
  TaskSet& operator=(TaskSet&&) = delete;

  // Starts `task`. A failure is logged like spawn() does (target
  // "velmar::runtime", "task failed"), except for tasks ended by abort().
  void spawn(boost::asio::awaitable<void> task, std::string name);

  // Emits terminal cancellation to every task running now: the wait each is
  // in (or its next one) fails with operation_aborted. Tasks spawned later
  // are not affected. Returns at once; join() observes the ends.
  void abort();

  // Waits until no task is running (tasks spawned meanwhile included).
  // Cancellable: throws system_error(operation_aborted); the tasks go on.
  boost::asio::awaitable<void> join();

  // Tasks running at the moment of the call.
  std::size_t size_approx() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmar::base::async

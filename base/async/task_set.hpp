// A set of tasks that can be awaited together or aborted together.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Names one task of the set, for cancel().
  using TaskId = std::uint64_t;

  // Starts `task`. A failure is logged like spawn() does (target
  // "velmar::runtime", "task failed"), except for tasks ended by abort()
  // or cancel().
  TaskId spawn(boost::asio::awaitable<void> task, std::string name);

  // Emits terminal cancellation to every task running now: the wait each is
  // in (or its next one) fails with operation_aborted. Tasks spawned later
  // are not affected. Returns at once; join() observes the ends.
  void abort();
  // The same for the one task `id`, when it still runs (an id that has
  // ended, or was never this set's, is ignored). Returns at once.
  void cancel(TaskId id);

  // Waits until no task is running (tasks spawned meanwhile included).
  // Cancellable: throws system_error(operation_aborted); the tasks go on.
  boost::asio::awaitable<void> join();

  // Tasks running at the moment of the call.
  std::size_t size_approx() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmar::base::async

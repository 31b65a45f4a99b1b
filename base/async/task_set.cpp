/*
 * Runs coroutines as a group, keeping one map entry per running task in a mutex-guarded state.
 * spawn() adds the entry, the task's completion handler erases it, and the handler that empties
 * the map wakes the joiners. Handlers and posted cancellations share ownership of the state, so
 * tasks may outlive the TaskSet object itself.
 */
#include "base/async/task_set.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/wait_list.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"

namespace velmar::base::async {

namespace asio = boost::asio;

namespace {
struct Entry {
  explicit Entry(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;  // emitted on `strand` only
  bool aborted = false;
};
}  // namespace

struct TaskSet::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  ~State() {
    std::lock_guard lock(mu);
    detail::abort_all(joiners);
  }
  asio::any_io_executor ex;
  std::mutex mu;
  // Ids count up and are not reused, so cancelling with a stale id cannot hit a later task.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::unique_ptr<Entry>> tasks;
  detail::WaitList joiners;
};

TaskSet::TaskSet(asio::any_io_executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

TaskSet::~TaskSet() { abort(); }

TaskSet::TaskId TaskSet::spawn(asio::awaitable<void> task, std::string name) {
  auto st = state_;
  std::uint64_t id;
  Entry* entry;
  {
    std::lock_guard lock(st->mu);
    id = st->next_id++;
    auto e = std::make_unique<Entry>(asio::make_strand(st->ex));
    entry = e.get();
    st->tasks.emplace(id, std::move(e));
  }
  auto done = [st, id, name = std::move(name)](std::exception_ptr error) {
    bool aborted = false;
    {
      std::lock_guard lock(st->mu);
      auto it = st->tasks.find(id);
      if (it != st->tasks.end()) {
        // Read before the erase, which destroys the entry.
        aborted = it->second->aborted;
        st->tasks.erase(it);
      }
      // Runs under the same mutex as the emptiness check in join(), so the last task cannot end
      // unnoticed between that check and the parking.
      if (st->tasks.empty()) detail::wake_all(st->joiners, 0);
    }
    if (error && !aborted) {
      VLOG_ERROR("velmar::runtime", "task failed", log::kv("task", name),
                 log::kv("error", error_from(error).detailed()));
    }
  };
  // `entry` is still valid without the lock: only the completion handler erases it, and that
  // cannot run before the task is started here.
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->cancel.slot(),
                                              asio::bind_executor(entry->strand, std::move(done))));
  return id;
}

namespace {
// Emits the cancellation of task `id` on its strand; call with `mu` held.
void post_cancel(const std::shared_ptr<TaskSet::State>& st, Entry& entry, std::uint64_t id);
}  // namespace

void TaskSet::abort() {
  auto st = state_;
  std::lock_guard lock(st->mu);
  for (auto& [id, entry] : st->tasks) post_cancel(st, *entry, id);
}

void TaskSet::cancel(TaskId id) {
  auto st = state_;
  std::lock_guard lock(st->mu);
  auto it = st->tasks.find(id);
  if (it != st->tasks.end()) post_cancel(st, *it->second, id);
}

namespace {
void post_cancel(const std::shared_ptr<TaskSet::State>& st, Entry& entry, std::uint64_t id) {
  // Set at once, under `mu`, not when the signal is emitted: a task that fails in between also
  // counts as aborted and its error is not logged.
  entry.aborted = true;
  // Captures the id instead of the entry, because the task may finish and its entry be freed
  // before this handler gets its turn on the strand.
  asio::post(entry.strand, [st, id] {
    Entry* e = nullptr;
    {
      std::lock_guard inner(st->mu);
      auto it = st->tasks.find(id);
      if (it == st->tasks.end()) return;
      e = it->second.get();
    }
    // On the task's strand: its completion (which erases the entry) cannot
    // run concurrently, so `e` stays valid without the lock.
    e->cancel.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace

asio::awaitable<void> TaskSet::join() {
  auto st = state_;
  std::unique_lock lock(st->mu);
  if (st->tasks.empty()) co_return;
  detail::Waiter w;
  co_await detail::park(lock, st->joiners, w);
}

std::size_t TaskSet::size_approx() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

}  // namespace velmar::base::async

// The asynchronous runtime: one io_context run by a set of worker threads, a
// pool for blocking work, detached tasks whose failures are logged, and
// deadlines on any awaitable.
//
//   Runtime rt;                       // one worker per usable CPU
//   int rc = rt.block_on(start_up()); // the body runs on this thread
//
// Every long-lived activity is a coroutine spawned on `rt.executor()`.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace velmar::base::async {

namespace detail {
// Type-erased halves of the templates below (defined in runtime.cpp, which is
// the only place that needs the full Asio headers).
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
};
boost::asio::awaitable<void> run_blocking_erased(std::unique_ptr<BlockingJob> job);
boost::asio::awaitable<void> with_timeout_erased(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration d);
}  // namespace detail

// The CPUs this process may run on: its affinity mask, lowered to the CPU
// quota of its cgroup (rounded up to whole CPUs). At least 1.
std::size_t usable_cpus();
// The tightest CPU quota, in whole CPUs rounded up, that the cgroup files
// under `cgroup_root` (the cgroup file system's mount) set for the process
// whose /proc/<pid>/cgroup text is `self_cgroup`, at its own level or
// above; nullopt when none sets one. Reads cgroup v2 cpu.max and v1
// cpu.cfs_quota_us / cpu.cfs_period_us.
std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root, std::string_view self_cgroup);

class Runtime final {
 public:
  // `worker_threads` 0 means one per usable CPU (usable_cpus()). The
  // blocking pool starts with one thread and grows when work waits.
  explicit Runtime(std::size_t worker_threads = 0);
  // Calls shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  Runtime(Runtime&&) = delete;
  Runtime& operator=(Runtime&&) = delete;

  // The workers' executor: where tasks are spawned.
  boost::asio::any_io_executor executor() const;
  // The blocking pool's executor: for work that may block its thread.
  boost::asio::any_io_executor blocking_executor() const;
  std::size_t worker_count() const noexcept;

  // Drives `body` on the calling thread (on a private io_context of the
  // Runtime that only block_on runs) until it completes, and returns its value
  // or rethrows its exception. The body's own executor is that private
  // context: blocking work done directly in the body holds the calling thread
  // and no worker. Tasks meant to run on the workers are spawned on
  // executor(). Work the body leaves on its own context does not delay the
  // return; it stays parked until a later block_on or the Runtime's end. One
  // block_on at a time; never call it from a worker.
  template <class T>
  T block_on(boost::asio::awaitable<T> body) {
    if constexpr (std::is_void_v<T>) {
      block_on_erased(std::move(body));
    } else {
      std::optional<T> result;
      block_on_erased(store(std::move(body), result));
      return std::move(*result);
    }
  }

  // Stops the workers and the blocking pool and joins their threads. Tasks
  // still running are dropped: their coroutines never resume, and their
  // frames are destroyed by the time the Runtime is, those parked on the
  // primitives of base/async too (each holds the primitive that holds it).
  // Idempotent.
  void shutdown();

  // The Runtime whose worker, blocking-pool or block_on thread this is, or
  // nullptr.
  static Runtime* current() noexcept;

 private:
  template <class T>
  static boost::asio::awaitable<void> store(boost::asio::awaitable<T> body, std::optional<T>& out) {
    out.emplace(co_await std::move(body));
  }
  void block_on_erased(boost::asio::awaitable<void> body);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts `task` detached on `ex`. If it ends with an exception, the failure is
// logged at error level (target "velmar::runtime", "task failed", fields
// task=name and error=<the detailed cause chain>); the process goes on.
void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task, std::string name);

// Runs `f` on the blocking pool of the current Runtime and resumes with its
// result or exception. Not cancellable: f cannot be interrupted, so a
// cancellation (or with_timeout) around it takes effect only when f returns.
// Throws Error when called outside a Runtime's threads.
template <class F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct Job final : detail::BlockingJob {
    explicit Job(F fn) : f(std::move(fn)) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          result->emplace(f());
        }
      } catch (...) {
        *error = std::current_exception();
      }
    }
    F f;
    std::conditional_t<std::is_void_v<R>, int, std::optional<R>>* result = nullptr;
    std::exception_ptr* error = nullptr;
  };
  std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
  std::exception_ptr error;
  auto job = std::make_unique<Job>(std::move(f));
  job->result = &result;
  job->error = &error;
  co_await detail::run_blocking_erased(std::move(job));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Thrown by with_timeout when the deadline passes first.
class TimeoutError : public Error {
 public:
  TimeoutError() : Error("operation timed out") {}
};

// Runs `op` with a deadline. When `d` passes first, `op` is cancelled and
// awaited until it has ended (nothing of it keeps running), then TimeoutError
// is thrown. If `op` still completes with a value after the deadline (it
// finished before it saw the cancellation), that value is returned rather than
// lost. Cancelling the caller cancels `op` too.
template <class T>
boost::asio::awaitable<T> with_timeout(boost::asio::awaitable<T> op, std::chrono::steady_clock::duration d) {
  if constexpr (std::is_void_v<T>) {
    co_await detail::with_timeout_erased(std::move(op), d);
  } else {
    std::optional<T> result;
    auto body = [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
      out.emplace(co_await std::move(inner));
    };
    co_await detail::with_timeout_erased(body(std::move(op), result), d);
    co_return std::move(*result);
  }
}

}  // namespace velmar::base::async

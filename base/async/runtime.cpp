#include "base/async/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/wait_list.hpp"
#include "base/log/log.hpp"

namespace velmar::base::async {

namespace asio = boost::asio;

namespace {

thread_local Runtime* current_runtime = nullptr;

// Makes `rt` current on this thread for the guard's lifetime, and with it
// the set its coroutines park in.
class CurrentGuard {
 public:
  CurrentGuard(Runtime* rt, detail::ParkedSet* parked)
      : previous_(current_runtime), previous_parked_(detail::exchange_current_parked_set(parked)) {
    current_runtime = rt;
  }
  ~CurrentGuard() {
    current_runtime = previous_;
    detail::exchange_current_parked_set(previous_parked_);
  }
  CurrentGuard(const CurrentGuard&) = delete;
  CurrentGuard& operator=(const CurrentGuard&) = delete;

 private:
  Runtime* previous_;
  detail::ParkedSet* previous_parked_;
};

std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

// The CPUs of the affinity mask, however many the machine has.
std::size_t affinity_cpus() {
  for (std::size_t n = 1024; n <= (1u << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    const bool too_small = rc != 0 && errno == EINVAL;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (!too_small) break;
  }
  const auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// A quota of `quota` over `period` microseconds, as whole CPUs (rounded up).
std::optional<std::size_t> quota_cpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& cgroup_root, std::string_view self_cgroup) {
  std::optional<std::size_t> limit;
  auto tighten = [&](std::optional<std::size_t> n) {
    if (n && (!limit || *n < *limit)) limit = n;
  };
  std::size_t pos = 0;
  while (pos < self_cgroup.size()) {
    auto end = self_cgroup.find('\n', pos);
    if (end == std::string_view::npos) end = self_cgroup.size();
    const std::string_view line = self_cgroup.substr(pos, end - pos);
    pos = end + 1;
    // "hierarchy:controllers:path"
    const auto c1 = line.find(':');
    const auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::filesystem::path rel(std::string(line.substr(c2 + 1)));
    rel = rel.relative_path();
    bool v2 = line.substr(0, c1) == "0" && controllers.empty();
    std::filesystem::path mount = cgroup_root;
    if (!v2) {
      bool cpu = false;
      for (std::size_t p = 0; p <= controllers.size();) {
        auto q = controllers.find(',', p);
        if (q == std::string_view::npos) q = controllers.size();
        cpu |= controllers.substr(p, q - p) == "cpu";
        p = q + 1;
      }
      if (!cpu) continue;
      mount /= std::string(controllers);
    }
    // Every level of the hierarchy may hold a quota; the tightest counts.
    // Inside a cgroup namespace the path may not exist under the mount: the
    // mount's own files are then the process's.
    for (std::filesystem::path dir = rel;; dir = dir.parent_path()) {
      const auto at = mount / dir;
      if (v2) {
        if (auto text = read_small(at / "cpu.max")) {
          std::istringstream in(*text);
          std::string quota;
          long long period = 0;
          if (in >> quota >> period && quota != "max") {
            try {
              tighten(quota_cpus(std::stoll(quota), period));
            } catch (const std::exception&) {
            }
          }
        }
      } else {
        auto quota = read_small(at / "cpu.cfs_quota_us");
        auto period = read_small(at / "cpu.cfs_period_us");
        if (quota && period) {
          try {
            tighten(quota_cpus(std::stoll(*quota), std::stoll(*period)));
          } catch (const std::exception&) {
          }
        }
      }
      if (dir.empty()) break;
    }
  }
  return limit;
}

std::size_t usable_cpus() {
  std::size_t cpus = affinity_cpus();
  std::string self;
  if (std::ifstream in("/proc/self/cgroup"); in) self.assign(std::istreambuf_iterator<char>(in), {});
  if (auto limit = cgroup_cpu_limit("/sys/fs/cgroup", self)) cpus = std::min(cpus, *limit);
  return std::max<std::size_t>(cpus, 1);
}

namespace {

// The blocking pool: one thread at first, one more whenever a job arrives
// while every thread has one, up to `max`. Threads stay until the Runtime
// ends.
class GrowingPool {
 public:
  explicit GrowingPool(std::size_t max) : max_(std::max<std::size_t>(max, 1)), pool_(0) { add_thread(); }
  ~GrowingPool() { stop_and_join(); }
  GrowingPool(const GrowingPool&) = delete;
  GrowingPool& operator=(const GrowingPool&) = delete;

  class Executor {
   public:
    Executor(GrowingPool* p) noexcept : pool_(p), inner_(asio::require(p->pool_.get_executor(), asio::execution::blocking.never)) {}
    template <class F>
    void execute(F&& f) const {
      pool_->job_arrived();
      inner_.execute([pool = pool_, f = std::forward<F>(f)]() mutable {
        struct Done {
          GrowingPool* pool;
          ~Done() { pool->outstanding_.fetch_sub(1, std::memory_order_relaxed); }
        } done{pool};
        std::move(f)();
      });
    }
    asio::execution_context& query(asio::execution::context_t) const noexcept { return pool_->pool_; }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
      return asio::execution::blocking.never;
    }
    Executor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.pool_ != b.pool_; }

   private:
    GrowingPool* pool_;
    decltype(asio::require(std::declval<asio::thread_pool&>().get_executor(), asio::execution::blocking.never)) inner_;
  };

  Executor executor() noexcept { return Executor(this); }

  void stop_and_join() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      threads.swap(threads_);
    }
    pool_.stop();
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }

 private:
  void job_arrived() {
    const std::size_t busy = outstanding_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (busy <= thread_count_.load(std::memory_order_relaxed)) return;
    // Read again under the lock: jobs that arrived together each add the
    // thread they need, whichever takes the lock first.
    std::lock_guard lock(mu_);
    while (!stopped_ && outstanding_.load(std::memory_order_relaxed) > threads_.size() && threads_.size() < max_) {
      if (!add_thread_locked()) break;
    }
  }
  void add_thread() {
    std::lock_guard lock(mu_);
    (void)add_thread_locked();
  }
  bool add_thread_locked() {
    try {
      threads_.emplace_back([this] { pool_.attach(); });
      thread_count_.store(threads_.size(), std::memory_order_relaxed);
      return true;
    } catch (const std::system_error&) {
      // No thread now: the job waits for a busy one, and the next job tries again.
      return false;
    }
  }

  const std::size_t max_;
  std::atomic<std::size_t> outstanding_{0};
  std::atomic<std::size_t> thread_count_{0};
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  asio::thread_pool pool_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers)
      : worker_count(workers),
        io(static_cast<int>(workers)),
        work(asio::make_work_guard(io)),
        // Blocking work can wait on other blocking work (a lock helper, a
        // child's exit); a pool that may grow wider than the cores keeps that
        // from starving.
        pool(std::max<std::size_t>(16, 2 * usable_cpus())) {}

  std::size_t worker_count;
  // The waiters parked by this Runtime's coroutines. Declared first, so it
  // outlives the contexts: frames destroyed with them still leave it.
  detail::ParkedSet parked;
  // The context block_on drives on its caller's thread. It lives as long as
  // the Runtime: a worker may still be finishing a completion that holds work
  // on it after the body has returned.
  asio::io_context caller{1};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Declared after `io`: destroyed first, so jobs dropped from the pool may
  // still release timers and sockets that belong to `io`.
  GrowingPool pool;
  std::vector<std::thread> threads;
  std::mutex shutdown_mutex;
  bool stopped = false;
};

Runtime::Runtime(std::size_t worker_threads)
    : impl_(std::make_unique<Impl>(worker_threads == 0 ? usable_cpus() : worker_threads)) {
  // Workers, block_on callers and each blocking job mark their thread with
  // this Runtime, which is how run_blocking finds its pool.
  impl_->threads.reserve(impl_->worker_count);
  for (std::size_t i = 0; i < impl_->worker_count; ++i) {
    impl_->threads.emplace_back([this] {
      CurrentGuard guard(this, &impl_->parked);
      impl_->io.run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return impl_->pool.executor(); }
std::size_t Runtime::worker_count() const noexcept { return impl_->worker_count; }

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->work.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->pool.stop_and_join();
  // Nothing runs on this Runtime now. A coroutine still parked on one of the
  // primitives is held only by that primitive, which its own frame holds:
  // dropping it hands the frame to its context, whose end destroys it.
  impl_->parked.drop_all();
}

Runtime* Runtime::current() noexcept { return current_runtime; }

void Runtime::block_on_erased(asio::awaitable<void> body) {
  auto& local = impl_->caller;
  // Work first, then restart: a worker may still release work an earlier body
  // left on this context, and the count reaching zero stops it.
  auto guard = asio::make_work_guard(local);
  local.restart();
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(local, std::move(body), [&](std::exception_ptr e) {
    error = e;
    done = true;
    // Whatever the body left behind on this context waits; it does not hold
    // the caller.
    local.stop();
  });
  {
    CurrentGuard current(this, &impl_->parked);
    // The guard alone does not keep the context running: Asio still stops it
    // now and then when such late work is let go, so only the body's own
    // completion ends the wait.
    while (!done) {
      local.run();
      if (!done) local.restart();
    }
  }
  if (error) std::rethrow_exception(error);
}

void spawn(asio::any_io_executor ex, asio::awaitable<void> task, std::string name) {
  asio::co_spawn(std::move(ex), std::move(task), [name = std::move(name)](std::exception_ptr e) {
    if (!e) return;
    VLOG_ERROR("velmar::runtime", "task failed", log::kv("task", name),
               log::kv("error", error_from(e).detailed()));
  });
}

namespace detail {

namespace {

// g++ 12 destroys lambda temporaries inside a co_await expression twice, so
// every async_initiate sits in a plain function that returns the awaitable.
asio::awaitable<void> post_to_pool(Runtime* rt, std::unique_ptr<BlockingJob> job) {
  auto initiation = [rt](auto handler, std::unique_ptr<BlockingJob> j) {
    // The handler goes with the job so the waiting coroutine (and the
    // result slot in its frame) stays alive until the job has run.
    auto* parked = detail::current_parked_set();
    asio::post(rt->blocking_executor(), [rt, parked, j = std::move(j), h = std::move(handler)]() mutable {
      {
        CurrentGuard current(rt, parked);
        j->run();
      }
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable,
                                                                    std::move(job));
}

}  // namespace

asio::awaitable<void> run_blocking_erased(std::unique_ptr<BlockingJob> job) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) throw Error("run_blocking called outside a Runtime");
  co_await post_to_pool(rt, std::move(job));
}

namespace {

// The deadlines of the with_timeout calls of one execution context, served
// by one timer. Most operations end long before their deadline: dropping a
// deadline only marks it, so an operation that ends first while others
// still wait costs no timer cancellation (which hands a completion to
// another thread). The timer is set again only for a deadline earlier than
// the one it waits for, and stopped when no deadline is left. Marked
// deadlines leave the heap when it holds twice as many as are live.
class DeadlineService final : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::function<void()> fire;  // empty once dropped
  };
  using EntryPtr = std::shared_ptr<Entry>;
  static asio::execution_context::id id;

  explicit DeadlineService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // `fire` runs on the timer's thread once `at` has passed, unless dropped first.
  EntryPtr add(const asio::any_io_executor& ex, Clock::time_point at, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>(Entry{std::move(fire)});
    if (at == Clock::time_point::max()) return entry;  // never fires
    std::lock_guard lock(mu_);
    if (stopped_) return entry;
    heap_.push_back(Slot{at, entry});
    std::push_heap(heap_.begin(), heap_.end(), later);
    ++live_;
    if (!timer_) timer_.emplace(ex);
    if (!armed_ || at < armed_at_) arm_locked(at);
    return entry;
  }

  void drop(const EntryPtr& entry) {
    std::lock_guard lock(mu_);
    if (!entry->fire) return;
    entry->fire = nullptr;
    --live_;
    if (live_ == 0) {
      // A waiting timer keeps its context's run() from returning.
      heap_.clear();
      if (armed_) {
        armed_ = false;
        ++generation_;
        timer_->cancel();
      }
      return;
    }
    if (heap_.size() > 2 * live_ + 64) {
      std::erase_if(heap_, [](const Slot& s) { return !s.entry->fire; });
      std::make_heap(heap_.begin(), heap_.end(), later);
    }
  }

 private:
  struct Slot {
    Clock::time_point at;
    EntryPtr entry;
  };
  static bool later(const Slot& a, const Slot& b) noexcept { return a.at > b.at; }

  void shutdown() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    heap_.clear();
    timer_.reset();
  }

  void arm_locked(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    const std::uint64_t generation = ++generation_;
    timer_->expires_at(at);
    timer_->async_wait([this, generation](boost::system::error_code) { expired(generation); });
  }

  void expired(std::uint64_t generation) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mu_);
      // A wait replaced by an earlier deadline, or the context's end.
      if (stopped_ || generation != generation_) return;
      armed_ = false;
      const auto now = Clock::now();
      while (!heap_.empty() && heap_.front().at <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        auto entry = std::move(heap_.back().entry);
        heap_.pop_back();
        if (!entry->fire) continue;
        due.push_back(std::move(entry->fire));
        entry->fire = nullptr;
        --live_;
      }
      while (!heap_.empty() && !heap_.front().entry->fire) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
      }
      if (!heap_.empty()) arm_locked(heap_.front().at);
    }
    for (auto& f : due) f();
  }

  std::mutex mu_;
  std::vector<Slot> heap_;
  std::size_t live_ = 0;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
};

asio::execution_context::id DeadlineService::id;

// The shared state of one with_timeout call. Everything below runs on
// `strand`, so the cancellation of the operation is serialized with its
// coroutine (Asio cancellation slots are not thread-safe). The state never
// holds the caller's handler: only the operation's completion does, so
// dropping it at shutdown frees everything.
struct TimeoutState {
  explicit TimeoutState(asio::strand<asio::any_io_executor> s) : strand(s) {}
  asio::strand<asio::any_io_executor> strand;
  DeadlineService* deadlines = nullptr;
  DeadlineService::EntryPtr deadline;
  asio::cancellation_signal op_cancel;
  std::exception_ptr op_error;
  bool op_done = false;
  bool timed_out = false;
};

DeadlineService::Clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  const auto now = DeadlineService::Clock::now();
  if (d > DeadlineService::Clock::time_point::max() - now) return DeadlineService::Clock::time_point::max();
  return now + d;
}

asio::awaitable<void> start_with_timeout(std::shared_ptr<TimeoutState> st, asio::awaitable<void> op,
                                         std::chrono::steady_clock::duration d) {
  auto initiation = [st, d](auto handler, asio::awaitable<void> op) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The caller's own cancellation cancels the operation.
    if (slot.is_connected()) {
      slot.assign([st](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(st->strand, [st] {
          // Once the operation is done its co_spawn has freed the handler
          // behind op_cancel: emitting then is a use after free.
          if (!st->op_done) st->op_cancel.emit(asio::cancellation_type::terminal);
        });
      });
    }
    asio::post(st->strand, [st, d, op = std::move(op), h = std::move(handler)]() mutable {
      std::weak_ptr<TimeoutState> weak = st;
      st->deadline = st->deadlines->add(st->strand.get_inner_executor(), deadline_after(d), [weak] {
        auto s = weak.lock();
        if (!s) return;
        asio::post(s->strand, [s] {
          if (s->op_done) return;
          s->timed_out = true;
          s->op_cancel.emit(asio::cancellation_type::terminal);
        });
      });
      asio::co_spawn(st->strand, std::move(op),
                     asio::bind_cancellation_slot(
                         st->op_cancel.slot(),
                         asio::bind_executor(st->strand, [st, h = std::move(h)](std::exception_ptr e) mutable {
                           st->op_done = true;
                           st->op_error = e;
                           st->deadlines->drop(st->deadline);
                           asio::get_associated_cancellation_slot(h).clear();
                           auto hex = asio::get_associated_executor(h);
                           asio::post(hex, std::move(h));
                         })));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable,
                                                                    std::move(op));
}

}  // namespace

asio::awaitable<void> with_timeout_erased(asio::awaitable<void> op, std::chrono::steady_clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<TimeoutState>(asio::make_strand(ex));
  st->deadlines = &asio::use_service<DeadlineService>(asio::query(ex, asio::execution::context));
  co_await start_with_timeout(st, std::move(op), d);

  if (st->op_error) {
    if (st->timed_out) throw TimeoutError();
    std::rethrow_exception(st->op_error);
  }
}

}  // namespace detail

}  // namespace velmar::base::async

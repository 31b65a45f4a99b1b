#include "base/async/runtime.hpp"

#include <algorithm>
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

std::size_t cores() {
  auto n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers)
      : worker_count(workers),
        io(static_cast<int>(workers)),
        work(asio::make_work_guard(io)),
        // Blocking work can wait on other blocking work (a lock helper, a
        // child's exit); a pool wider than the cores keeps that from starving.
        pool(std::max<std::size_t>(16, 2 * cores())) {}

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
  asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::mutex shutdown_mutex;
  bool stopped = false;
};

Runtime::Runtime(std::size_t worker_threads)
    : impl_(std::make_unique<Impl>(worker_threads == 0 ? cores() : worker_threads)) {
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
asio::any_io_executor Runtime::blocking_executor() const { return impl_->pool.get_executor(); }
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
  impl_->pool.stop();
  impl_->pool.join();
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

// The shared state of one with_timeout call. Everything below runs on
// `strand`, so the cancellation of the operation is serialized with its
// coroutine (Asio cancellation slots are not thread-safe). The state never
// holds the caller's handler: only the two completions do, so dropping them at
// shutdown frees everything.
struct TimeoutState {
  explicit TimeoutState(asio::strand<asio::any_io_executor> s) : strand(s), timer(s) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  asio::cancellation_signal op_cancel;
  std::exception_ptr op_error;
  bool op_done = false;
  bool timer_done = false;
  bool timed_out = false;
};

}  // namespace

namespace {

asio::awaitable<void> start_with_timeout(std::shared_ptr<TimeoutState> st, asio::awaitable<void> op,
                                         std::chrono::steady_clock::duration d) {
  auto initiation = [st, d](auto handler, asio::awaitable<void> op) mutable {
    using Handler = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto fin = std::make_shared<std::optional<Handler>>(std::move(handler));
    auto maybe_finish = [st, fin]() {
      if (!st->op_done || !st->timer_done || !fin->has_value()) return;
      Handler h = std::move(**fin);
      fin->reset();
      asio::get_associated_cancellation_slot(h).clear();
      auto hex = asio::get_associated_executor(h);
      asio::post(hex, std::move(h));
    };
    // The caller's own cancellation cancels the operation and the timer.
    if (slot.is_connected()) {
      slot.assign([st](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(st->strand, [st] {
          // Once the operation is done its co_spawn has freed the handler
          // behind op_cancel: emitting then is a use after free.
          if (!st->op_done) st->op_cancel.emit(asio::cancellation_type::terminal);
          st->timer.cancel();
        });
      });
    }
    asio::post(st->strand, [st, d, op = std::move(op), maybe_finish]() mutable {
      st->timer.expires_after(d);
      st->timer.async_wait(asio::bind_executor(st->strand, [st, maybe_finish](boost::system::error_code ec) {
        st->timer_done = true;
        if (!ec && !st->op_done) {
          st->timed_out = true;
          st->op_cancel.emit(asio::cancellation_type::terminal);
        }
        maybe_finish();
      }));
      asio::co_spawn(st->strand, std::move(op),
                     asio::bind_cancellation_slot(
                         st->op_cancel.slot(),
                         asio::bind_executor(st->strand, [st, maybe_finish](std::exception_ptr e) {
                           st->op_done = true;
                           st->op_error = e;
                           st->timer.cancel();
                           maybe_finish();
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
  co_await start_with_timeout(st, std::move(op), d);

  if (st->op_error) {
    if (st->timed_out) throw TimeoutError();
    std::rethrow_exception(st->op_error);
  }
}

}  // namespace detail

}  // namespace velmar::base::async

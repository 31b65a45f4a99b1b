#include "base/time/sleep.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velmar::base::time {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The waiting coroutine's completion handler, type-erased.
struct Pending {
  virtual ~Pending() = default;
  virtual void complete(error_code ec) = 0;
};

template <class Handler>
struct PendingHandler final : Pending {
  PendingHandler(Handler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}
  void complete(error_code ec) override {
    asio::post(executor, asio::append(std::move(handler), ec));
  }
  Handler handler;
  asio::any_io_executor executor;
};

// One sleep on a clock that a test drives. It completes once: when the clock
// reaches the deadline, or with operation_aborted when the coroutine's
// cancellation slot fires. Either may happen on any thread, before or after
// the coroutine starts waiting.
class ManualSleep : public std::enable_shared_from_this<ManualSleep> {
 public:
  explicit ManualSleep(asio::any_io_executor fallback) : fallback_(std::move(fallback)) {}

  // `cancelled_before` tells whether a cancellation came before the slot
  // had a handler; it is asked once the slot is assigned (later ones reach
  // the slot) and before the handler is stored, while the waiting frame is
  // certainly alive: once stored, a wake on another thread may complete it.
  template <class Handler, class Cancelled>
  void start(Handler h, Cancelled cancelled_before) {
    auto slot = asio::get_associated_cancellation_slot(h);
    asio::any_io_executor ex = asio::get_associated_executor(h, fallback_);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this()](asio::cancellation_type) {
        if (auto self = weak.lock()) self->finish(asio::error::operation_aborted);
      });
    }
    const bool cancelled = cancelled_before();
    std::unique_lock lock(mutex_);
    if (cancelled && !early_) early_ = asio::error::operation_aborted;
    // Like a timer, a pending sleep keeps its io_context running.
    work_.emplace(asio::prefer(ex, asio::execution::outstanding_work.tracked));
    handler_ = std::make_unique<PendingHandler<Handler>>(std::move(h), ex);
    if (early_) {
      const error_code ec = *early_;
      complete(std::move(lock), ec);
    }
  }

  void finish(error_code ec) {
    std::unique_lock lock(mutex_);
    if (completed_) return;
    if (!handler_) {
      if (!early_) early_ = ec;
      return;
    }
    complete(std::move(lock), ec);
  }

 private:
  void complete(std::unique_lock<std::mutex> lock, error_code ec) {
    completed_ = true;
    auto handler = std::move(handler_);
    auto work = std::move(work_);
    lock.unlock();
    // The posted completion is work of its own, so the guard can go after it.
    handler->complete(ec);
    work.reset();
  }

  asio::any_io_executor fallback_;
  std::mutex mutex_;
  std::optional<asio::any_io_executor> work_;
  std::unique_ptr<Pending> handler_;
  std::optional<error_code> early_;
  bool completed_ = false;
};

}  // namespace

asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto sleep = std::make_shared<ManualSleep>(ex);
  // Named locals rather than temporaries inside co_await expressions: g++ 12
  // can destroy such temporaries twice.
  std::function<void()> wake = [weak = std::weak_ptr<ManualSleep>(sleep)] {
    if (auto s = weak.lock()) s->finish(error_code{});
  };
  auto registration = clock.on_reach(deadline, std::move(wake));
  if (!registration) {
    asio::steady_timer timer(ex, deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_return;
  }
  ManualSleep* raw = sleep.get();  // `sleep` outlives the wait
  // A cancellation emitted before the slot has a handler (a sibling of an
  // `||` that completed first, on another thread) reaches no one; the
  // coroutine's state keeps it, so it is read once the handler is in place.
  auto state = co_await asio::this_coro::cancellation_state;
  auto initiate = [raw, state](auto handler) {
    raw->start(std::move(handler), [&state] { return state.cancelled() != asio::cancellation_type::none; });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(error_code)>(initiate, asio::use_awaitable);
}

asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration) {
  co_await sleep_until(clock, clock.now_steady() + std::chrono::duration_cast<SteadyTime::duration>(duration));
}

}  // namespace velmar::base::time

#include "base/async/wait_list.hpp"

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace velmar::base::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

struct Waiter::Parked {
  asio::any_completion_handler<void(error_code)> handler;
  asio::cancellation_slot slot;  // the waiting coroutine's, taken before erasure
  // Keeps the waiter's context from running out of work while it is parked.
  asio::executor_work_guard<asio::any_io_executor> work;
};

namespace {

// Resumes the parked coroutine on its own executor. The cancellation slot is
// cleared there, on the coroutine's side, before the handler runs.
void complete(Waiter::Parked* p, error_code ec) noexcept {
  auto ex = p->work.get_executor();
  asio::post(ex, [h = std::move(p->handler), slot = p->slot, work = std::move(p->work), ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
  delete p;
}

struct CancelHandler {
  std::mutex* mutex;
  WaitList* list;
  Waiter* waiter;

  void operator()(asio::cancellation_type type) const {
    if (type == asio::cancellation_type::none) return;
    Waiter::Parked* p = nullptr;
    {
      std::lock_guard lock(*mutex);
      if (!waiter->linked) return;  // already woken: its result stands
      list->remove(*waiter);
      p = std::exchange(waiter->parked, nullptr);
      if (list->on_cancel != nullptr) list->on_cancel(list->owner);
    }
    complete(p, asio::error::operation_aborted);
  }
};

}  // namespace

void WaitList::push_back(Waiter& w) noexcept {
  w.prev = tail_;
  w.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  w.linked = true;
  ++size_;
}

void WaitList::remove(Waiter& w) noexcept {
  if (!w.linked) return;
  if (w.prev != nullptr) {
    w.prev->next = w.next;
  } else {
    head_ = w.next;
  }
  if (w.next != nullptr) {
    w.next->prev = w.prev;
  } else {
    tail_ = w.prev;
  }
  w.prev = w.next = nullptr;
  w.linked = false;
  --size_;
}

namespace {

// g++ 12 destroys lambda temporaries inside a co_await expression twice, so
// the initiation lives in a plain function that returns the awaitable.
asio::awaitable<void> suspend(std::unique_lock<std::mutex>& lock, WaitList& list, Waiter& w,
                              asio::any_io_executor ex) {
  auto initiation = [&lock, &list, &w, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    w.parked = new Waiter::Parked{std::move(handler), slot, asio::make_work_guard(ex)};
    list.push_back(w);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{lock.mutex(), &list, &w});
    // Once the mutex is free a waker may resume the coroutine on another
    // thread and free its frame, which holds `lock` and `w`: detach the lock
    // first so nothing in the frame is touched after the unlock.
    std::mutex* m = lock.release();
    m->unlock();
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(std::move(initiation),
                                                                              asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> park(std::unique_lock<std::mutex>& lock, WaitList& list, Waiter& w) {
  // A cancellation that arrived before this wait would never reach the slot
  // installed by suspend().
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    lock.unlock();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_await suspend(lock, list, w, co_await asio::this_coro::executor);
}

void wake(WaitList& list, Waiter& w, int status) noexcept {
  list.remove(w);
  w.status = status;
  complete(std::exchange(w.parked, nullptr), error_code{});
}

void wake_all(WaitList& list, int status) noexcept {
  while (Waiter* w = list.front()) wake(list, *w, status);
}

void abort_all(WaitList& list) noexcept {
  while (Waiter* w = list.front()) {
    list.remove(*w);
    complete(std::exchange(w->parked, nullptr), asio::error::operation_aborted);
  }
}

}  // namespace velmar::base::async::detail

#include "base/async/wait_list.hpp"

#include <atomic>
#include <thread>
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
  // Where the waiter is parked, for ParkedSet::drop_all.
  std::mutex* mutex = nullptr;
  WaitList* list = nullptr;
  Waiter* waiter = nullptr;
  // The shard of the Runtime's set that holds this entry, or nullptr.
  ParkedSet::Shard* shard = nullptr;
  Parked* shard_prev = nullptr;
  Parked* shard_next = nullptr;
};

struct ParkedSet::Shard {
  std::mutex mu;
  Waiter::Parked* head = nullptr;
};

namespace {

thread_local ParkedSet* current_set = nullptr;

void enter(ParkedSet::Shard& shard, Waiter::Parked* p) noexcept {
  std::lock_guard lock(shard.mu);
  p->shard = &shard;
  p->shard_next = shard.head;
  if (shard.head != nullptr) shard.head->shard_prev = p;
  shard.head = p;
}

void leave_locked(Waiter::Parked* p) noexcept {
  auto& shard = *p->shard;
  if (p->shard_prev != nullptr) {
    p->shard_prev->shard_next = p->shard_next;
  } else {
    shard.head = p->shard_next;
  }
  if (p->shard_next != nullptr) p->shard_next->shard_prev = p->shard_prev;
  p->shard = nullptr;
  p->shard_prev = p->shard_next = nullptr;
}

// Called with the primitive's mutex held, as the waiter leaves its list.
void leave(Waiter::Parked* p) noexcept {
  if (p->shard == nullptr) return;
  std::lock_guard lock(p->shard->mu);
  leave_locked(p);
}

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
      leave(p);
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
    w.parked = new Waiter::Parked{std::move(handler), slot, asio::make_work_guard(ex), lock.mutex(), &list, &w};
    list.push_back(w);
    if (ParkedSet* set = current_set) enter(set->shard_for_this_thread(), w.parked);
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
  auto* p = std::exchange(w.parked, nullptr);
  leave(p);
  complete(p, error_code{});
}

void wake_all(WaitList& list, int status) noexcept {
  while (Waiter* w = list.front()) wake(list, *w, status);
}

void abort_all(WaitList& list) noexcept {
  while (Waiter* w = list.front()) {
    list.remove(*w);
    auto* p = std::exchange(w->parked, nullptr);
    leave(p);
    complete(p, asio::error::operation_aborted);
  }
}

ParkedSet::ParkedSet() : shards_(std::make_unique<Shard[]>(kShards)) {}

ParkedSet::~ParkedSet() = default;

ParkedSet::Shard& ParkedSet::shard_for_this_thread() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

void ParkedSet::drop_all() noexcept {
  for (std::size_t i = 0; i < kShards; ++i) {
    auto& shard = shards_[i];
    for (;;) {
      Waiter::Parked* p = nullptr;
      {
        std::unique_lock shard_lock(shard.mu);
        if (shard.head == nullptr) break;
        p = shard.head;
        // The primitive's mutex comes first everywhere else: only try it
        // here, and let a waker that holds it finish (it takes the entry
        // out of the shard) before looking again.
        std::unique_lock primitive(*p->mutex, std::try_to_lock);
        if (!primitive.owns_lock()) {
          shard_lock.unlock();
          std::this_thread::yield();
          continue;
        }
        leave_locked(p);
        p->list->remove(*p->waiter);
        p->waiter->parked = nullptr;
        // The cancellation handler points into the primitive and the frame.
        if (p->slot.is_connected()) p->slot.clear();
      }
      // Destroying the handler hands the frames to their executor to be
      // destroyed, never resumed.
      delete p;
    }
  }
}

ParkedSet* current_parked_set() noexcept { return current_set; }

ParkedSet* exchange_current_parked_set(ParkedSet* set) noexcept { return std::exchange(current_set, set); }

}  // namespace velmar::base::async::detail

// The one suspension mechanism the async primitives share: a coroutine parks
// itself on a list guarded by the primitive's std::mutex, and a waker hands it
// its result under that mutex and resumes it on the coroutine's own executor.
// Handing results over under the lock is what keeps wake-ups from being lost:
// a waiter is either still on the list (and a cancellation removes it, having
// received nothing) or has already been given its result (and a cancellation
// that comes later is ignored, so nothing handed over is dropped).
#pragma once

#include <cstddef>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace velmar::base::async::detail {

class WaitList;

// One parked coroutine; lives in that coroutine's frame.
struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  int status = 0;           // set by the waker; meaning chosen by the primitive
  std::size_t count = 1;    // what the waiter asks for (permits, reader/writer)
  void* payload = nullptr;  // where the waker puts or takes a value

  // Internal to WaitList.
  struct Parked;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  bool linked = false;
  Parked* parked = nullptr;
};

// An intrusive FIFO of waiters. Every member is called with the owning
// primitive's mutex held.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter* front() const noexcept { return head_; }

  // Called (mutex held) after a cancelled waiter has left the list, so that
  // a primitive can hand what the waiter blocked to those behind it.
  void (*on_cancel)(void* owner) = nullptr;
  void* owner = nullptr;

  void push_back(Waiter& w) noexcept;
  void remove(Waiter& w) noexcept;

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// Parks the calling coroutine as `w` at the back of `list`. `lock` holds the
// mutex that guards `list`; it is released once `w` is queued, and on return
// `lock` no longer refers to the mutex (assign a new lock to take it again). Returns once wake() was called for `w` (read w.status).
// Throws boost::system::system_error(operation_aborted) when the wait is
// cancelled before a wake (w has then left the list and was handed nothing),
// or when the primitive is destroyed with the waiter still parked.
boost::asio::awaitable<void> park(std::unique_lock<std::mutex>& lock, WaitList& list, Waiter& w);

// Removes `w` from `list` and resumes it on its executor with `status`.
void wake(WaitList& list, Waiter& w, int status) noexcept;
// wake() for every waiter, front first.
void wake_all(WaitList& list, int status) noexcept;
// For destructors: every waiter resumes with operation_aborted.
void abort_all(WaitList& list) noexcept;

}  // namespace velmar::base::async::detail

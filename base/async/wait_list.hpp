// The one suspension mechanism the async primitives share: a coroutine parks
// itself on a list guarded by the primitive's std::mutex, and a waker hands it
// its result under that mutex and resumes it on the coroutine's own executor.
// Handing results over under the lock is what keeps wake-ups from being lost:
// a waiter is either still on the list (and a cancellation removes it, having
// received nothing) or has already been given its result (and a cancellation
// that comes later is ignored, so nothing handed over is dropped).
#pragma once

#include <cstddef>
#include <memory>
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
// `lock` no longer refers to the mutex (assign a new lock to take it again).
// Returns once wake() was called for `w` (read w.status).
// Throws boost::system::system_error(operation_aborted) when the wait is
// cancelled before a wake (w has then left the list and was handed nothing),
// or when the primitive is destroyed with the waiter still parked.
boost::asio::awaitable<void> park(std::unique_lock<std::mutex>& lock, WaitList& list, Waiter& w);

// The waiters parked by the coroutines of one Runtime. A parked coroutine's
// frame holds the primitive it waits on, which holds the frame through its
// list: a cycle nothing frees once the Runtime has stopped. The Runtime
// that owns the set drops them all when it stops (drop_all). Waiters parked
// on a thread of no Runtime are in no set.
//
// Each parked waiter is in one shard of the set, chosen by the parking
// thread, so that parks and wakes on different threads seldom meet on a
// mutex. The lock order is the primitive's mutex, then the shard's.
class ParkedSet final {
 public:
  ParkedSet();
  // The set must be empty by then (the Runtime has called drop_all).
  ~ParkedSet();
  ParkedSet(const ParkedSet&) = delete;
  ParkedSet& operator=(const ParkedSet&) = delete;

  // Takes every waiter still parked off its list and destroys its
  // coroutine's handler without resuming it; Asio then destroys the frames
  // with the coroutine's context. Call only once nothing runs on the
  // Runtime's threads: a waiter woken from elsewhere meanwhile is left to
  // its waker.
  void drop_all() noexcept;

  struct Shard;
  static constexpr std::size_t kShards = 16;
  Shard& shard_for_this_thread() noexcept;

 private:
  std::unique_ptr<Shard[]> shards_;
};

// The set of the Runtime whose thread this is, or nullptr. The Runtime
// sets it on each of its threads, for as long as that thread is its own.
ParkedSet* current_parked_set() noexcept;
ParkedSet* exchange_current_parked_set(ParkedSet* set) noexcept;

// Removes `w` from `list` and resumes it on its executor with `status`.
void wake(WaitList& list, Waiter& w, int status) noexcept;
// wake() for every waiter, front first.
void wake_all(WaitList& list, int status) noexcept;
// For destructors: every waiter resumes with operation_aborted.
void abort_all(WaitList& list) noexcept;

}  // namespace velmar::base::async::detail

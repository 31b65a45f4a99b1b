/*
 * Passes ownership from a Guard to the longest waiter under mu_, clearing locked_ only when nobody
 * is parked.
 */
#include "base/async/mutex.hpp"

#include <utility>

namespace velmar::base::async {

AsyncMutex::Guard::Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // A lock already held here is released first; otherwise its waiters would never be woken.
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
  // owner_ is emptied before the release, so a second unlock() or the destructor does nothing.
  if (auto* m = std::exchange(owner_, nullptr)) m->unlock();
}

AsyncMutex::AsyncMutex() = default;

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(mu_);
  detail::abort_all(waiters_);
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::unique_lock lock(mu_);
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  detail::Waiter w;
  co_await detail::park(lock, waiters_, w);
  // Handed over by unlock(): locked_ stayed true for us.
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() noexcept {
  std::lock_guard lock(mu_);
  if (detail::Waiter* w = waiters_.front()) {
    // locked_ stays true, so a lock() or try_lock() that comes before the woken coroutine runs
    // cannot take its turn.
    detail::wake(waiters_, *w, 0);
  } else {
    locked_ = false;
  }
}

}  // namespace velmar::base::async

/*
 * Counts permits under mu_ and queues the coroutines that cannot have theirs yet. Permits are
 * subtracted either by the acquirer, when nobody is queued and enough are free, or by grant_locked
 * on behalf of a waiter before it wakes. A guard carries its count back through release, which
 * then serves the queue.
 */
#include "base/async/semaphore.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::async {

Semaphore::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), count_(std::exchange(other.count_, 0)) {}

Semaphore::Guard& Semaphore::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Semaphore::Guard::~Guard() { release(); }

void Semaphore::Guard::release() noexcept {
  // An empty, moved-from or already released guard returns nothing, so permits go back once.
  if (owner_ != nullptr && count_ > 0) owner_->release(count_);
  owner_ = nullptr;
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : capacity_(permits), available_(permits) {
  waiters_.on_cancel = &Semaphore::regrant;
  waiters_.owner = this;
}

Semaphore::~Semaphore() {
  std::lock_guard lock(mu_);
  detail::abort_all(waiters_);
}

boost::asio::awaitable<Semaphore::Guard> Semaphore::acquire(std::size_t n) {
  // The coroutine body starts when awaited, so this error surfaces at the co_await, not at the
  // call.
  if (n > capacity_) {
    throw Error(fmt::format("cannot acquire {} permits from a semaphore of {}", n, capacity_));
  }
  std::unique_lock lock(mu_);
  if (waiters_.empty() && available_ >= n) {
    available_ -= n;
    co_return Guard(this, n);
  }
  detail::Waiter w;
  w.count = n;
  co_await detail::park(lock, waiters_, w);
  // The waker already took our permits.
  co_return Guard(this, n);
}

std::optional<Semaphore::Guard> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(mu_);
  if (!waiters_.empty() || available_ < n) return std::nullopt;
  available_ -= n;
  return Guard(this, n);
}

std::size_t Semaphore::available_approx() const {
  std::lock_guard lock(mu_);
  return available_;
}

void Semaphore::release(std::size_t n) noexcept {
  std::lock_guard lock(mu_);
  available_ += n;
  grant_locked();
}

void Semaphore::grant_locked() noexcept {
  // With 2 permits free and requests for 3 and 1 queued, the 3 blocks the 1. Releasing 2 makes 4
  // free: the 3 is granted, leaving 1, then the 1, leaving 0.
  while (detail::Waiter* w = waiters_.front()) {
    if (w->count > available_) break;
    available_ -= w->count;
    detail::wake(waiters_, *w, 0);
  }
}

// A cancelled large request at the front may have been all that held back
// the smaller ones behind it.
void Semaphore::regrant(void* self) noexcept { static_cast<Semaphore*>(self)->grant_locked(); }

}  // namespace velmar::base::async

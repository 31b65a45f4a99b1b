/*
 * Hands shared or exclusive access to coroutines through one FIFO queue, with the reader count,
 * the writer flag and the queue guarded by mu_. A request is granted at once only if nothing
 * conflicts and nobody is queued; otherwise it parks. Unlocking runs grant_locked, which records
 * the new holder before waking it, so a resumed coroutine already owns its access and only wraps
 * it in a guard.
 */
#include "base/async/rwlock.hpp"

#include <utility>

namespace velmar::base::async {

namespace {
constexpr std::size_t kReader = 0;
constexpr std::size_t kWriter = 1;
}  // namespace

AsyncRwLock::ReadGuard::ReadGuard(ReadGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the access already held before owner_ is overwritten; otherwise it would never be
    // released.
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}
AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }
void AsyncRwLock::ReadGuard::unlock() noexcept {
  // Clearing owner_ makes a second unlock, or destruction after an unlock or a move, do nothing.
  if (auto* l = std::exchange(owner_, nullptr)) l->unlock_read();
}

AsyncRwLock::WriteGuard::WriteGuard(WriteGuard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}
AsyncRwLock::WriteGuard::~WriteGuard() { unlock(); }
void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto* l = std::exchange(owner_, nullptr)) l->unlock_write();
}

AsyncRwLock::AsyncRwLock() {
  waiters_.on_cancel = &AsyncRwLock::regrant;
  waiters_.owner = this;
}

AsyncRwLock::~AsyncRwLock() {
  std::lock_guard lock(mu_);
  detail::abort_all(waiters_);
}

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  std::unique_lock lock(mu_);
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    co_return ReadGuard(this);
  }
  detail::Waiter w;
  w.count = kReader;
  co_await detail::park(lock, waiters_, w);
  co_return ReadGuard(this);  // counted by the waker
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  std::unique_lock lock(mu_);
  if (!writer_ && readers_ == 0 && waiters_.empty()) {
    writer_ = true;
    co_return WriteGuard(this);
  }
  detail::Waiter w;
  w.count = kWriter;
  co_await detail::park(lock, waiters_, w);
  co_return WriteGuard(this);  // marked by the waker
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mu_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::unlock_read() noexcept {
  std::lock_guard lock(mu_);
  --readers_;
  grant_locked();
}

void AsyncRwLock::unlock_write() noexcept {
  std::lock_guard lock(mu_);
  writer_ = false;
  grant_locked();
}

// Callers must hold mu_, since it is not taken here.
void AsyncRwLock::grant_locked() noexcept {
  // When a writer leaves with R, R, W, R queued, both front readers enter (readers_ becomes 2) and
  // W stops the loop. The second unlock_read brings readers_ to 0 and admits W; the last reader
  // waits for W's unlock_write.
  while (detail::Waiter* w = waiters_.front()) {
    if (w->count == kWriter) {
      if (writer_ || readers_ != 0) return;
      writer_ = true;
      detail::wake(waiters_, *w, 0);
      return;
    }
    if (writer_) return;
    ++readers_;
    detail::wake(waiters_, *w, 0);
  }
}

// A cancelled writer at the front may have been all that held back the
// readers behind it.
void AsyncRwLock::regrant(void* self) noexcept { static_cast<AsyncRwLock*>(self)->grant_locked(); }

}  // namespace velmar::base::async

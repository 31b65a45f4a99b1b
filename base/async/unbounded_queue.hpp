// An unbounded multi-producer queue: sending never waits.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace velmar::base::async {

// Thread-safe; any executor may send or receive. Waiting receivers get values
// in FIFO order. Nothing bounds its memory: use it only where the producer is
// itself bounded.
template <class T>
class UnboundedQueue final {
 public:
  UnboundedQueue() = default;
  // Parked receivers resume with operation_aborted.
  ~UnboundedQueue() {
    std::lock_guard lock(mu_);
    detail::abort_all(receivers_);
  }
  UnboundedQueue(const UnboundedQueue&) = delete;
  UnboundedQueue& operator=(const UnboundedQueue&) = delete;
  UnboundedQueue(UnboundedQueue&&) = delete;
  UnboundedQueue& operator=(UnboundedQueue&&) = delete;

  // Queues `value`; false (and the value dropped) when the queue is closed.
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (detail::Waiter* r = receivers_.front()) {
      static_cast<std::optional<T>*>(r->payload)->emplace(std::move(value));
      detail::wake(receivers_, *r, 0);
    } else {
      queue_.push_back(std::move(value));
    }
    return true;
  }

  // The next value, waiting while there is none; nullopt once the queue is
  // closed and drained. Cancellable: a cancelled receive takes no value and
  // throws system_error(operation_aborted).
  boost::asio::awaitable<std::optional<T>> receive() {
    std::unique_lock lock(mu_);
    if (auto v = take_locked()) co_return v;
    if (closed_) co_return std::nullopt;
    std::optional<T> slot;
    detail::Waiter w;
    w.payload = &slot;
    co_await detail::park(lock, receivers_, w);
    co_return slot;  // empty when woken by close()
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // Later sends are refused; queued values can still be received. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    detail::wake_all(receivers_, 1);
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::optional<T> take_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    return v;
  }

  mutable std::mutex mu_;
  std::deque<T> queue_;
  detail::WaitList receivers_;
  bool closed_ = false;
};

}  // namespace velmar::base::async

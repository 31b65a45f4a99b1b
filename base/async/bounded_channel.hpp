// A bounded multi-producer channel: senders wait for space, receivers wait for
// values, and close() ends it once what is queued has been received.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/errors.hpp"
#include "base/async/wait_list.hpp"

namespace velmar::base::async {

enum class TrySendResult {
  Sent,    // queued or handed to a waiting receiver
  Full,    // no space; the value was not taken
  Closed,  // the channel is closed; the value was not taken
};

// Thread-safe; any executor may send or receive. Usually shared through a
// std::shared_ptr between its producers and its consumer. Several receivers
// may wait at once; values go to waiting receivers in FIFO order and waiting
// senders get space in FIFO order.
template <class T>
class BoundedChannel final {
 public:
  // Throws Error when `capacity` is 0.
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw Error("a bounded channel needs a capacity of at least 1");
  }
  // Parked senders and receivers resume with operation_aborted.
  ~BoundedChannel() {
    std::lock_guard lock(mu_);
    detail::abort_all(senders_);
    detail::abort_all(receivers_);
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;
  BoundedChannel(BoundedChannel&&) = delete;
  BoundedChannel& operator=(BoundedChannel&&) = delete;

  // Queues `value`, waiting while the channel is full. Cancellable: a
  // cancelled send queues nothing (the value is dropped) and throws
  // system_error(operation_aborted). Throws ChannelClosedError when the
  // channel is closed before the value was queued.
  boost::asio::awaitable<void> send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) throw ChannelClosedError();
    if (offer_locked(value)) co_return;
    detail::Waiter w;
    w.payload = &value;
    co_await detail::park(lock, senders_, w);
    if (w.status == kClosed) throw ChannelClosedError();
  }

  // Queues `value` without waiting. `value` is moved from only on Sent.
  TrySendResult try_send(T&& value) {
    std::lock_guard lock(mu_);
    if (closed_) return TrySendResult::Closed;
    return offer_locked(value) ? TrySendResult::Sent : TrySendResult::Full;
  }

  // The next value, waiting while there is none; nullopt once the channel is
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

  // The next value if one is queued.
  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    return take_locked();
  }

  // No more sends are accepted; waiting senders fail with ChannelClosedError,
  // queued values can still be received. Idempotent.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    detail::wake_all(senders_, kClosed);
    detail::wake_all(receivers_, kClosed);
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Values queued now (not counting senders still waiting for space).
  std::size_t len() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr int kClosed = 1;

  // Hands `value` to a waiting receiver or queues it; false when full.
  bool offer_locked(T& value) {
    if (detail::Waiter* r = receivers_.front()) {
      static_cast<std::optional<T>*>(r->payload)->emplace(std::move(value));
      detail::wake(receivers_, *r, 0);
      return true;
    }
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // Takes the front value and lets the first waiting sender into the freed slot.
  std::optional<T> take_locked() {
    if (queue_.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue_.front()));
    queue_.pop_front();
    if (detail::Waiter* s = senders_.front()) {
      queue_.push_back(std::move(*static_cast<T*>(s->payload)));
      detail::wake(senders_, *s, 0);
    }
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> queue_;
  detail::WaitList senders_;
  detail::WaitList receivers_;
  bool closed_ = false;
};

}  // namespace velmar::base::async

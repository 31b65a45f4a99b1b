// A broadcast channel: every receiver sees every value sent after it
// subscribed, as long as it keeps up with a fixed-size buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/async/wait_list.hpp"

namespace velmar::base::async {

// The receiver fell behind: `missed` values were overwritten before it read
// them. It continues with the oldest value still kept.
struct Lagged {
  std::uint64_t missed;
};
// The channel was closed and the receiver has read everything still kept.
struct BroadcastClosed {};

template <class T>
using BroadcastResult = std::variant<T, Lagged, BroadcastClosed>;

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  ~BroadcastState() {
    std::lock_guard lock(mu);
    abort_all(waiters);
  }
  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t next_seq = 0;  // sequence number the next value gets
  std::size_t receivers = 0;  // live subscriptions
  bool closed = false;
  WaitList waiters;
  std::uint64_t oldest_locked() const { return next_seq > ring.size() ? next_seq - ring.size() : 0; }
};
}  // namespace detail

template <class T>
class BroadcastChannel;

// One subscription. Movable while no receive() is in progress; one receive()
// at a time.
template <class T>
class BroadcastReceiver final {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next value (a copy), Lagged when values were lost to overwriting, or
  // BroadcastClosed. Waits while there is nothing new. Cancellable: a
  // cancelled receive consumes nothing and throws
  // system_error(operation_aborted).
  boost::asio::awaitable<BroadcastResult<T>> receive() {
    auto& st = *state_;
    std::unique_lock lock(st.mu);
    for (;;) {
      if (auto r = poll_locked()) co_return std::move(*r);
      detail::Waiter w;
      co_await detail::park(lock, st.waiters, w);
      lock = std::unique_lock<std::mutex>(st.mu);
    }
  }

  // receive() without waiting: nullopt when there is nothing new.
  std::optional<BroadcastResult<T>> try_receive() {
    std::lock_guard lock(state_->mu);
    return poll_locked();
  }

 private:
  friend class BroadcastChannel<T>;
  // Made under the state's lock, which counts it in.
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {
    ++state_->receivers;
  }
  void leave() noexcept {
    if (!state_) return;
    auto st = std::move(state_);  // the last owner may destroy the state: outside its lock
    std::lock_guard lock(st->mu);
    --st->receivers;
  }

  std::optional<BroadcastResult<T>> poll_locked() {
    auto& st = *state_;
    const auto oldest = st.oldest_locked();
    if (next_ < oldest) {
      const auto missed = oldest - next_;
      next_ = oldest;
      return BroadcastResult<T>(Lagged{missed});
    }
    if (next_ < st.next_seq) {
      const auto& slot = st.ring[next_ % st.ring.size()];
      ++next_;
      return BroadcastResult<T>(std::in_place_index<0>, *slot);
    }
    if (st.closed) return BroadcastResult<T>(BroadcastClosed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

// The sending side. Thread-safe. Sending never waits: when the buffer is
// full the oldest value is overwritten and receivers that had not read it
// are told they lagged. Destroying the channel closes it.
template <class T>
class BroadcastChannel final {
 public:
  // Throws Error when `capacity` is 0.
  explicit BroadcastChannel(std::size_t capacity)
      : state_(capacity == 0 ? throw Error("a broadcast channel needs a capacity of at least 1")
                             : std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  ~BroadcastChannel() { close(); }
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;
  BroadcastChannel(BroadcastChannel&&) = delete;
  BroadcastChannel& operator=(BroadcastChannel&&) = delete;

  // A receiver that sees the values sent from now on.
  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->mu);
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  // Stores `value` for every receiver and wakes the waiting ones. False (and
  // the value dropped) when the channel is closed.
  bool send(T value) {
    auto& st = *state_;
    std::lock_guard lock(st.mu);
    if (st.closed) return false;
    st.ring[st.next_seq % st.ring.size()] = std::move(value);
    ++st.next_seq;
    detail::wake_all(st.waiters, 0);
    return true;
  }

  // Receivers read what is still kept, then get BroadcastClosed. Idempotent.
  void close() {
    auto& st = *state_;
    std::lock_guard lock(st.mu);
    st.closed = true;
    detail::wake_all(st.waiters, 0);
  }

  std::size_t capacity() const noexcept { return state_->ring.size(); }
  // Receivers subscribed now (a value sent now reaches them).
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace velmar::base::async

// A broadcast channel: every receiver sees every value sent after it
// subscribed, as long as it keeps up with a fixed-size buffer. A receiver
// that must not lose values subscribes with a backlog of its own instead:
// it never lags, and a send it has no room for is refused for everyone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

// What a send did with its value.
enum class BroadcastSent : std::uint8_t {
  Sent,
  Closed,  // the channel was closed: nobody gets it
  Full,    // a lossless receiver's backlog was full: nobody gets it
};

namespace detail {
// The unread values of one lossless receiver.
template <class T>
struct Backlog {
  std::deque<T> values;
  std::size_t limit;
};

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
  std::size_t receivers = 0;  // live subscriptions, lossless ones included
  std::vector<Backlog<T>*> backlogs;  // owned by their receivers
  std::uint64_t refused = 0;  // sends refused as Full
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
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), backlog_(std::move(other.backlog_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
      next_ = other.next_;
      backlog_ = std::move(other.backlog_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { leave(); }

  // The next value (a copy), Lagged when values were lost to overwriting
  // (never for a lossless receiver), or BroadcastClosed. Waits while there is nothing new. Cancellable: a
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
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next,
                    std::unique_ptr<detail::Backlog<T>> backlog = nullptr)
      : state_(std::move(state)), next_(next), backlog_(std::move(backlog)) {
    ++state_->receivers;
    if (backlog_) state_->backlogs.push_back(backlog_.get());
  }
  void leave() noexcept {
    if (!state_) return;
    auto st = std::move(state_);  // the last owner may destroy the state: outside its lock
    std::lock_guard lock(st->mu);
    --st->receivers;
    if (backlog_) std::erase(st->backlogs, backlog_.get());
  }

  std::optional<BroadcastResult<T>> poll_locked() {
    auto& st = *state_;
    if (backlog_) {
      if (!backlog_->values.empty()) {
        BroadcastResult<T> r(std::in_place_index<0>, std::move(backlog_->values.front()));
        backlog_->values.pop_front();
        return r;
      }
      if (st.closed) return BroadcastResult<T>(BroadcastClosed{});
      return std::nullopt;
    }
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
  std::unique_ptr<detail::Backlog<T>> backlog_;  // set for a lossless receiver
};

// The sending side. Thread-safe. Sending never waits: when the buffer is
// full the oldest value is overwritten and receivers that had not read it
// are told they lagged; when a lossless receiver's backlog is full the send
// is refused instead. Destroying the channel closes it.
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

  // A receiver that sees the values sent from now on and never loses one:
  // it keeps up to `backlog` (at least 1) unread values, and a send that
  // finds them all taken is refused as Full.
  BroadcastReceiver<T> subscribe_lossless(std::size_t backlog) {
    auto own = std::make_unique<detail::Backlog<T>>();
    own->limit = backlog == 0 ? 1 : backlog;
    std::lock_guard lock(state_->mu);
    return BroadcastReceiver<T>(state_, state_->next_seq, std::move(own));
  }

  // Stores `value` for every receiver and wakes the waiting ones, unless the
  // channel is closed or a lossless receiver has no room: then nobody gets
  // it and the sender is told which.
  BroadcastSent try_send(T value) {
    auto& st = *state_;
    std::lock_guard lock(st.mu);
    if (st.closed) return BroadcastSent::Closed;
    for (const auto* b : st.backlogs) {
      if (b->values.size() >= b->limit) {
        ++st.refused;
        return BroadcastSent::Full;
      }
    }
    // The ring serves the lossy receivers only: without one it keeps nothing
    // (a later subscriber never reads what was sent before it).
    const bool lossy = st.receivers > st.backlogs.size();
    for (std::size_t i = 0; i < st.backlogs.size(); ++i) {
      const bool last = i + 1 == st.backlogs.size() && !lossy;
      if (last) {
        st.backlogs[i]->values.push_back(std::move(value));
      } else {
        st.backlogs[i]->values.push_back(value);
      }
    }
    if (lossy) st.ring[st.next_seq % st.ring.size()] = std::move(value);
    ++st.next_seq;
    detail::wake_all(st.waiters, 0);
    return BroadcastSent::Sent;
  }

  // try_send, true when the value was stored.
  bool send(T value) { return try_send(std::move(value)) == BroadcastSent::Sent; }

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
  // Sends refused so far because a lossless receiver had no room.
  std::uint64_t refused_count() const {
    std::lock_guard lock(state_->mu);
    return state_->refused;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace velmar::base::async

// A watch: one latest value that receivers can read at any time and wait to
// change.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace velmar::base::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  ~WatchState() {
    std::lock_guard lock(mu);
    abort_all(waiters);
  }
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class Watch;

// One reader of a watch. Movable while no changed() is in progress.
template <class T>
class WatchReceiver final {
 public:
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
  WatchReceiver(const WatchReceiver&) = delete;
  WatchReceiver& operator=(const WatchReceiver&) = delete;

  // A copy of the current value; marks it seen.
  T get() {
    std::lock_guard lock(state_->mu);
    seen_ = state_->version;
    return state_->value;
  }

  // Waits until a value newer than the last one seen was sent (several sends
  // in between count as one change) and marks it seen: true. False once the
  // watch is closed with nothing newer. Cancellable (throws
  // system_error(operation_aborted)); a cancelled wait marks nothing seen.
  boost::asio::awaitable<bool> changed() {
    auto& st = *state_;
    std::unique_lock lock(st.mu);
    for (;;) {
      if (st.version != seen_) {
        seen_ = st.version;
        co_return true;
      }
      if (st.closed) co_return false;
      detail::Waiter w;
      co_await detail::park(lock, st.waiters, w);
      lock = std::unique_lock<std::mutex>(st.mu);
    }
  }

  // Whether a value newer than the last one seen is there.
  bool has_changed() const {
    std::lock_guard lock(state_->mu);
    return state_->version != seen_;
  }

 private:
  friend class Watch<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

// The sending side. Thread-safe. Destroying it closes the watch.
template <class T>
class Watch final {
 public:
  explicit Watch(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch(Watch&&) = delete;
  Watch& operator=(Watch&&) = delete;

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() {
    std::lock_guard lock(state_->mu);
    return WatchReceiver<T>(state_, state_->version);
  }

  // Replaces the value and wakes every waiting receiver; stored even when no
  // receiver exists. Ignored once closed.
  void send(T value) {
    auto& st = *state_;
    std::lock_guard lock(st.mu);
    if (st.closed) return;
    st.value = std::move(value);
    ++st.version;
    detail::wake_all(st.waiters, 0);
  }

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  // Waiting receivers see false from changed() unless a newer value is
  // unseen. Idempotent.
  void close() {
    auto& st = *state_;
    std::lock_guard lock(st.mu);
    st.closed = true;
    detail::wake_all(st.waiters, 0);
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace velmar::base::async

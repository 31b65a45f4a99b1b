// A oneshot: a single value passed from one producer to one consumer.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace velmar::base::async {

// Thread-safe. Usually shared through a std::shared_ptr between the producer
// and the consumer. A producer that gives up calls close(), so the consumer
// is not left waiting.
template <class T>
class Oneshot final {
 public:
  Oneshot() = default;
  // A parked receiver resumes with operation_aborted.
  ~Oneshot() {
    std::lock_guard lock(mu_);
    detail::abort_all(receivers_);
  }
  Oneshot(const Oneshot&) = delete;
  Oneshot& operator=(const Oneshot&) = delete;
  Oneshot(Oneshot&&) = delete;
  Oneshot& operator=(Oneshot&&) = delete;

  // Delivers `value`; false (and the value dropped) when a value was already
  // sent or the oneshot is closed.
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
    if (detail::Waiter* r = receivers_.front()) {
      static_cast<std::optional<T>*>(r->payload)->emplace(std::move(value));
      detail::wake(receivers_, *r, 0);
    } else {
      value_.emplace(std::move(value));
    }
    return true;
  }

  // No value will come: a waiting or later receive() gets nullopt.
  void close() {
    std::lock_guard lock(mu_);
    done_ = true;
    detail::wake_all(receivers_, 0);
  }

  // The value, waiting until it is sent; nullopt when closed without one or
  // already taken. Cancellable: a cancelled receive takes nothing (a later
  // receive still gets the value) and throws system_error(operation_aborted).
  boost::asio::awaitable<std::optional<T>> receive() {
    std::unique_lock lock(mu_);
    if (value_) co_return std::exchange(value_, std::nullopt);
    if (done_) co_return std::nullopt;
    std::optional<T> slot;
    detail::Waiter w;
    w.payload = &slot;
    co_await detail::park(lock, receivers_, w);
    co_return slot;
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  bool done_ = false;
  detail::WaitList receivers_;
};

}  // namespace velmar::base::async

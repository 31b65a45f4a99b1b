// A mutex for coroutines: ownership passes to waiters in FIFO order.
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace velmar::base::async {

// Thread-safe; not recursive. Unlocking hands the lock straight to the
// longest waiter, so a coroutine that unlocks and locks again queues behind
// the others instead of barging.
class AsyncMutex final {
 public:
  // Holds the lock until it ends or unlock() is called. Movable.
  class Guard final {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void unlock() noexcept;
    bool owns_lock() const noexcept { return owner_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex();
  // Parked lockers resume with operation_aborted.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  AsyncMutex(AsyncMutex&&) = delete;
  AsyncMutex& operator=(AsyncMutex&&) = delete;

  // Waits for the lock, FIFO. Cancellable: a cancelled lock() does not own
  // the lock and throws system_error(operation_aborted).
  boost::asio::awaitable<Guard> lock();
  // The lock now, or nullopt when it is held or others are waiting.
  std::optional<Guard> try_lock();

 private:
  void unlock() noexcept;

  std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace velmar::base::async

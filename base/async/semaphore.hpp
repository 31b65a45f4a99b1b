// A counting semaphore for coroutines, with strict FIFO hand-out.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace velmar::base::async {

// Thread-safe. Permits go to waiters strictly in arrival order: a large
// request at the front holds back smaller ones behind it, so no acquirer
// starves.
class Semaphore final {
 public:
  // Permits held by one acquirer; returned when the guard ends or release()
  // is called. Movable.
  class Guard final {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void release() noexcept;
    std::size_t count() const noexcept { return count_; }

   private:
    friend class Semaphore;
    Guard(Semaphore* owner, std::size_t count) : owner_(owner), count_(count) {}
    Semaphore* owner_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  // Parked acquirers resume with operation_aborted.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  Semaphore(Semaphore&&) = delete;
  Semaphore& operator=(Semaphore&&) = delete;

  // Waits for `n` permits. Cancellable: a cancelled acquire holds nothing and
  // throws system_error(operation_aborted). Throws Error when `n` exceeds the
  // semaphore's capacity (it could never be satisfied).
  boost::asio::awaitable<Guard> acquire(std::size_t n = 1);
  // `n` permits now, or nullopt when they are not free or others are already
  // waiting (taking them would jump the queue).
  std::optional<Guard> try_acquire(std::size_t n = 1);

  std::size_t capacity() const noexcept { return capacity_; }
  // Free permits at the moment of the call; stale as soon as it returns.
  std::size_t available_approx() const;

 private:
  void release(std::size_t n) noexcept;
  void grant_locked() noexcept;
  static void regrant(void* self) noexcept;

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::size_t available_;
  detail::WaitList waiters_;
};

}  // namespace velmar::base::async

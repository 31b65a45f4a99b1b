// A read-write lock for coroutines: many readers or one writer, FIFO.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/wait_list.hpp"

namespace velmar::base::async {

// Thread-safe; not recursive. Requests are served in arrival order: a reader
// that comes after a waiting writer waits behind it, so writers do not
// starve; consecutive readers at the front are let in together.
class AsyncRwLock final {
 public:
  // Shared access until it ends or unlock() is called. Movable.
  class ReadGuard final {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&& other) noexcept;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard();
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_ = nullptr;
  };
  // Exclusive access until it ends or unlock() is called. Movable.
  class WriteGuard final {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&& other) noexcept;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();
    void unlock() noexcept;

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* owner) : owner_(owner) {}
    AsyncRwLock* owner_ = nullptr;
  };

  AsyncRwLock();
  // Parked lockers resume with operation_aborted.
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  AsyncRwLock(AsyncRwLock&&) = delete;
  AsyncRwLock& operator=(AsyncRwLock&&) = delete;

  // Both waits are cancellable: a cancelled wait holds nothing and throws
  // system_error(operation_aborted).
  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  // Access now, or nullopt when it would have to wait or jump the queue.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  void unlock_read() noexcept;
  void unlock_write() noexcept;
  void grant_locked() noexcept;
  static void regrant(void* self) noexcept;

  std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;  // Waiter::count: kReader or kWriter
};

}  // namespace velmar::base::async

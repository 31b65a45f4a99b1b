// Advisory whole-file locks between processes (and between separate opens in
// one process), held by an open descriptor: flock(2), released on close or
// when the process dies. The lock file is created when missing and never
// removed.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace velmar::base::fs {

class LockTimeoutError : public Error {
 public:
  explicit LockTimeoutError(const std::filesystem::path& path);
};

// An exclusive lock, held until destruction or unlock(). Move-only.
class FileLock final {
 public:
  // One attempt that never waits: nullopt when someone else holds the lock.
  // Throws Error when the file cannot be opened or created (mode 0600, never
  // through a symbolic link).
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);

  // Waits for the lock without holding any thread: retries on a timer of the
  // calling coroutine's executor (5 ms, growing to 100 ms). Throws
  // LockTimeoutError when `timeout` passes; honours cancellation.
  static boost::asio::awaitable<FileLock> lock(std::filesystem::path path, std::chrono::milliseconds timeout);

  // The same, sleeping the calling thread between attempts: only for threads
  // that may block (the blocking pool, start-up before the runtime).
  static FileLock lock_blocking(const std::filesystem::path& path, std::chrono::milliseconds timeout);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  void unlock() noexcept;
  bool locked() const noexcept { return fd_ >= 0; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileLock(std::filesystem::path path, int fd) noexcept : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace velmar::base::fs

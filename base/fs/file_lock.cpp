/*
 * Takes an exclusive flock on a lock file, either once or repeatedly until a deadline. Both
 * waiting forms loop over try_lock and differ in how they pause: one suspends the coroutine on a
 * timer, the other sleeps the thread. A successful attempt hands its descriptor to a FileLock,
 * which owns it alone; -1 marks one that holds nothing.
 */
#include "base/fs/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velmar::base::fs {

using namespace std::chrono_literals;

LockTimeoutError::LockTimeoutError(const std::filesystem::path& path)
    : Error(fmt::format("timed out waiting for the lock on {}", path.string())) {}

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(fmt::format("cannot open the lock file {}", path.string()), errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw os_error(fmt::format("cannot lock {}", path.string()), err);
  }
  return FileLock(path, fd);
}

namespace {
// The waits run 5, 10, 20, 40, 80 and then 100 ms.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d) { return std::min(d * 2, 100ms); }
}  // namespace

boost::asio::awaitable<FileLock> FileLock::lock(std::filesystem::path path, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto backoff = 5ms;
  for (;;) {
    if (auto held = try_lock(path)) co_return std::move(*held);
    auto now = clock::now();
    // Checked after the attempt, so even a zero timeout tries once.
    if (now >= deadline) throw LockTimeoutError(path);
    // Cut to the time left: with a backoff of 40 ms and 30 ms to go it waits 30, then makes a last
    // attempt at the deadline.
    timer.expires_after(std::min<clock::duration>(backoff, deadline - now));
    co_await timer.async_wait(boost::asio::use_awaitable);
    backoff = next_backoff(backoff);
  }
}

FileLock FileLock::lock_blocking(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  auto backoff = 5ms;
  for (;;) {
    if (auto held = try_lock(path)) return std::move(*held);
    auto now = clock::now();
    if (now >= deadline) throw LockTimeoutError(path);
    std::this_thread::sleep_for(std::min<clock::duration>(backoff, deadline - now));
    backoff = next_backoff(backoff);
  }
}

FileLock::FileLock(FileLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // Releases the lock held so far before taking over the other; without the check above, a
    // self-move would drop its own lock.
    unlock();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { unlock(); }

void FileLock::unlock() noexcept {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace velmar::base::fs

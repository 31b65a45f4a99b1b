// The owner of one file descriptor: closed when the owner goes, moved but
// never copied.
//
//   base::fs::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) throw base::os_error("cannot open", errno);
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velmar::base::fs {

class UniqueFd final {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its result dropped) and holds `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns close()'s result: it reports late write errors
  // (NFS), which matter where a file's contents must be durable. -1 with
  // EBADF when nothing is held.
  int close() noexcept {
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    return ::close(release());
  }

 private:
  int fd_ = -1;
};

}  // namespace velmar::base::fs

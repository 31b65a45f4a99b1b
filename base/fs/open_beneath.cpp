/*
 * A relative path is resolved here one component at a time, each opened with openat against the
 * descriptor of the directory before it, so a rename of an outer directory during the walk cannot
 * redirect it. open_beneath returns the last component's descriptor without looking at its type.
 * read_regular_beneath takes ownership of that descriptor, checks type and size on it, then reads
 * to the end under the cap.
 */
#include "base/fs/open_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::fs {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Leaves -1 behind, so the destructor closes nothing.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Takes the error number as an argument because later calls may overwrite errno.
[[noreturn]] void fail_errno(std::string_view what, int err) {
  throw Error(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

int open_beneath(const std::filesystem::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') throw Error("path is not relative to the directory");
  // No O_NOFOLLOW here: the root itself may be a symbolic link, only what lies beneath it may not.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) fail_errno("cannot open the directory", errno);
  std::size_t pos = 0;
  for (;;) {
    // For "a/b.png" the first round finds the slash at 1 and opens "a" as a directory; the next
    // starts at 2, finds no slash and opens "b.png" as the last part.
    const std::size_t slash = relative.find('/', pos);
    const bool last = slash == std::string_view::npos;
    const std::string part(relative.substr(pos, last ? std::string_view::npos : slash - pos));
    if (part.empty()) {
      // "a/" comes here with pos equal to the length, where substr still returns an empty view.
      if (last) throw Error("path ends with \"/\"");
      pos = slash + 1;  // "a//b" names the same file as "a/b"
      continue;
    }
    if (part == "." || part == "..") throw Error("path has a \".\" or \"..\" component");
    // O_NONBLOCK: opening a FIFO must not hang; the type is checked afterwards.
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    const int fd = ::openat(dir.get(), part.c_str(), flags);
    if (fd < 0) {
      // Saved first, since the fstatat below may change errno.
      const int err = errno;
      if (err == ELOOP) throw Error("path goes through a symbolic link");
      // O_DIRECTORY on a link to a directory gives ENOTDIR, not ELOOP.
      struct stat lst {};
      if (err == ENOTDIR && ::fstatat(dir.get(), part.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
        throw Error("path goes through a symbolic link");
      fail_errno(fmt::format("cannot open \"{}\"", part), err);
    }
    // The parent's descriptor is closed by dir on return; the caller owns fd.
    if (last) return fd;
    // Closes the parent only now, after openat and the fstatat check have used it.
    dir.reset(fd);
    pos = slash + 1;
  }
}

std::string read_regular_beneath(const std::filesystem::path& root, std::string_view relative,
                                 std::uint64_t max_bytes) {
  Fd fd(open_beneath(root, relative));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("cannot stat the file", errno);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw Error(fmt::format("file exceeds {} bytes", max_bytes));
  // Back to blocking reads; a regular file never blocks for long.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  std::string out;
  // The size was checked against max_bytes above, so this reservation stays within the cap.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read the file", errno);
    }
    if (n == 0) break;
    // The file may grow after the check; the cap holds for what is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) throw Error(fmt::format("file exceeds {} bytes", max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmar::base::fs

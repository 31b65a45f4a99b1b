/*
 * Reads until end of file or until more than the cap has arrived, without checking the file's
 * type.
 */
#include "base/fs/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace velmar::base::fs {

bool ReadFileError::missing() const noexcept { return errno_value_ == ENOENT; }
bool ReadFileError::too_large() const noexcept { return errno_value_ == EFBIG; }

std::string read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // With O_NONBLOCK a FIFO without a writer opens at once and reads as empty; one with a silent
  // writer fails with EAGAIN.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const auto fail = [&](int err) {
    return ReadFileError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)), err);
  };
  if (!fd) throw fail(errno);
  std::string text;
  char buf[8192];
  // At exactly max_bytes one more read is needed to tell end of file from excess.
  while (text.size() <= max_bytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  throw ReadFileError(fmt::format("file larger than {} bytes", max_bytes), EFBIG);
}

}  // namespace velmar::base::fs

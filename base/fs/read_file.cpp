/*
 * The file is opened once, and both the type check and the reads use that descriptor. The cap is
 * applied to the bytes read, not to the size from fstat, so a file that grows meanwhile is still
 * stopped.
 */
#include "base/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/fs/unique_fd.hpp"

namespace velmar::base::fs {

bool ReadFileError::missing() const noexcept { return errno_value_ == ENOENT; }

std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto os_fail = [](std::string_view what, int err) {
    return ReadFileError(fmt::format("{}: {}", what, std::strerror(err)), err);
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_fail("cannot open", errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) throw os_fail("cannot stat", errno);
  if (!S_ISREG(st.st_mode)) throw ReadFileError("not a regular file", EINVAL);
  // Only for the message: 1048576 gives "1 MiB", 1500 gives "1500 bytes".
  const std::string cap = max_bytes % (1u << 20) == 0 ? fmt::format("{} MiB", max_bytes >> 20)
                                                      : fmt::format("{} bytes", max_bytes);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_fail("cannot read", errno);
    }
    if (n == 0) break;
    // Tested before appending, so text never exceeds max_bytes; a file of exactly that size
    // passes.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) throw ReadFileError("larger than " + cap, EFBIG);
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace velmar::base::fs

#include "base/fs/small_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/fs/unique_fd.hpp"

namespace velmar::base::fs {

std::string read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
  std::string text;
  char buf[8192];
  while (text.size() <= max_bytes) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(fmt::format("cannot read {}: {}", path.string(), std::strerror(errno)));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  throw Error(fmt::format("{} exceeds {} bytes", path.string(), max_bytes));
}

}  // namespace velmar::base::fs

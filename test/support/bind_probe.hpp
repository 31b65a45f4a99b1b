// Records the mode of each local socket file at the moment bind creates it,
// so a test can tell "0600 from the start" from "chmod after bind". Include
// it from exactly one source file of a test program: it defines `bind` for
// the whole program (a definition in the program wins over the C library's).
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace velmar::test::bind_probe_detail {
inline std::mutex mu;
inline std::map<std::string, mode_t> modes;
}  // namespace velmar::test::bind_probe_detail

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) noexcept {
  namespace d = velmar::test::bind_probe_detail;
  const long rc = ::syscall(SYS_bind, fd, addr, len);
  if (rc == 0 && addr != nullptr && addr->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(addr);
    const std::string path(un->sun_path, ::strnlen(un->sun_path, sizeof un->sun_path));
    struct stat st {};
    if (!path.empty() && ::lstat(path.c_str(), &st) == 0) {
      std::lock_guard lock(d::mu);
      d::modes[path] = st.st_mode & 07777;
    }
  }
  return static_cast<int>(rc);
}

namespace velmar::test {

// The mode `path` had when the last bind created it; 0 when none did.
inline mode_t mode_at_bind(const std::string& path) {
  std::lock_guard lock(bind_probe_detail::mu);
  auto it = bind_probe_detail::modes.find(path);
  return it == bind_probe_detail::modes.end() ? 0 : it->second;
}

// No file-creation mask for a scope: a socket bound without being restricted
// first then appears 0777 and cannot pass for 0600.
struct NoUmask {
  mode_t old = ::umask(0);
  NoUmask() = default;
  NoUmask(const NoUmask&) = delete;
  NoUmask& operator=(const NoUmask&) = delete;
  ~NoUmask() { ::umask(old); }
};

}  // namespace velmar::test

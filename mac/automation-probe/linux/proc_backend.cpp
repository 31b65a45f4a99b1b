#include "mac/automation-probe/linux/proc_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace velmar::mac::automation_probe::linux_layer {
namespace {

constexpr std::size_t kCommandLineBytes = 4096;
constexpr std::size_t kStatBytes = 1024;
// starttime is field 22 of /proc/PID/stat; the fields after the command name
// (field 2, in parentheses) begin with field 3.
constexpr int kFieldsBeforeStartTime = 22 - 3;

// One directory, closed on every way out.
class Directory {
 public:
  explicit Directory(const std::string& path) : dir_(::opendir(path.c_str())) {}
  ~Directory() {
    if (dir_) ::closedir(dir_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Up to `buffer.size()` bytes of `dir_fd`/`path`; none when it cannot be read.
std::optional<std::string_view> read_prefix(int dir_fd, const char* path, std::span<char> buffer) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::size_t got = 0;
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), got);
}

// A process id from a directory entry's name: digits only, no leading zero.
std::optional<pid_t> pid_of(std::string_view name) {
  if (name.empty() || name.front() == '0') return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The command line's arguments are NUL-terminated; the first one must end
// inside what was read, or it cannot be told whole.
bool first_argument_names(std::string_view command_line, std::string_view id) {
  const auto nul = command_line.find('\0');
  if (nul == std::string_view::npos && command_line.size() >= kCommandLineBytes) return false;
  const std::string_view first = command_line.substr(0, nul);
  const auto slash = first.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? first : first.substr(slash + 1);
  return last == id;
}

// Field 22 of /proc/PID/stat. The command name (field 2) may hold blanks and
// parentheses, so fields are counted from the last ')'.
std::optional<unsigned long long> start_time(std::string_view stat) {
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 0; field <= kFieldsBeforeStartTime; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto blank = rest.find(' ');
    if (field == kFieldsBeforeStartTime) {
      const std::string_view value = rest.substr(0, blank);
      unsigned long long ticks = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (value.empty() || ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
      return ticks;
    }
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank);
  }
  return std::nullopt;
}

}  // namespace

ProcBackend::ProcBackend(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::vector<pid_t> ProcBackend::running_processes(std::string_view bundle_id) {
  std::vector<std::pair<unsigned long long, pid_t>> found;
  const Directory dir(proc_root_);
  if (!dir.get()) return {};
  const int dir_fd = ::dirfd(dir.get());
  const pid_t self = ::getpid();
  char command_line[kCommandLineBytes];
  char stat[kStatBytes];
  char path[32];
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto pid = pid_of(entry->d_name);
    if (!pid || *pid == self) continue;
    std::snprintf(path, sizeof path, "%d/cmdline", static_cast<int>(*pid));
    const auto args = read_prefix(dir_fd, path, command_line);
    if (!args || !first_argument_names(*args, bundle_id)) continue;
    std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(*pid));
    const auto fields = read_prefix(dir_fd, path, stat);
    const auto started = fields ? start_time(*fields) : std::nullopt;
    if (!started) continue;
    found.emplace_back(*started, *pid);
  }
  std::sort(found.begin(), found.end());
  std::vector<pid_t> pids;
  pids.reserve(found.size());
  for (const auto& [started, pid] : found) pids.push_back(pid);
  return pids;
}

std::int32_t ProcBackend::determine_permission(pid_t pid, FourCharCode, FourCharCode, bool) {
  if (::kill(pid, 0) == 0) return 0;
  return errno == ESRCH ? kProcessNotFound : kEventNotPermitted;
}

}  // namespace velmar::mac::automation_probe::linux_layer

#include "base/process/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/fs/unique_fd.hpp"
#include "base/process/spawn_internal.hpp"


namespace velmar::base::process {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::asio::experimental::awaitable_operators::operator||;

std::string ExitStatus::to_string() const {
  if (!signaled_) return fmt::format("exit status: {}", value_);
  const char* abbrev = sigabbrev_np(value_);
  std::string out = abbrev == nullptr ? fmt::format("signal: {}", value_) : fmt::format("signal: {} (SIG{})", value_, abbrev);
  if (core_dumped_) out += " (core dumped)";
  return out;
}

namespace detail {

// Raw system calls: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

struct ChildState {
  std::mutex mutex;
  pid_t pid = -1;
  int pidfd = -1;  // closed once the leader is reaped
  std::optional<ExitStatus> exited;
  bool reaped = false;
  bool own_session = false;  // the leader leads a session of its own (a pty child)

  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
  }

  static ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ExitStatus::exited(info.si_status);
    return ExitStatus::signaled(info.si_status, info.si_code == CLD_DUMPED);
  }

  // Records the leader's exit without reaping it. Caller holds the mutex.
  void poll_exit_locked() {
    if (exited || pidfd < 0) return;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOWAIT | WNOHANG) == 0 &&
        info.si_pid != 0) {
      exited = status_of(info);
    }
  }

  // Reaps the leader if it has exited. Caller holds the mutex.
  bool reap_locked() {
    if (reaped) return true;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
      // ECHILD: someone else reaped it; the status is lost, the group number too.
      if (errno != ECHILD) return false;
      if (!exited) exited = ExitStatus::signaled(SIGKILL);
    } else if (info.si_pid == 0) {
      return false;
    } else {
      exited = status_of(info);
    }
    reaped = true;
    ::close(pidfd);
    pidfd = -1;
    return true;
  }
};

namespace {

// The fields of /proc/<pid>/stat that group and session checks read.
struct ProcStat {
  char state = 0;
  long group = 0;
  long session = 0;
  bool live() const noexcept { return state != 'Z' && state != 'X'; }
};

std::optional<ProcStat> read_proc_stat(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // "pid (comm) state ppid pgrp session ..."; comm may hold spaces and parentheses.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr) return std::nullopt;
  ProcStat st;
  long ppid = 0;
  if (std::sscanf(close_paren + 1, " %c %ld %ld %ld", &st.state, &ppid, &st.group, &st.session) != 4) return std::nullopt;
  return st;
}

// Every numbered entry of /proc but `skip`, passed to `f`.
template <class F>
void for_each_process(pid_t skip, F&& f) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == skip) continue;
    f(pid);
  }
  ::closedir(dir);
}

}  // namespace

std::vector<pid_t> live_group_members(pid_t pgid, pid_t leader) {
  std::vector<pid_t> members;
  for_each_process(leader, [&](long pid) {
    const auto st = read_proc_stat(pid);
    if (st && st->group == pgid && st->live()) members.push_back(static_cast<pid_t>(pid));
  });
  return members;
}

std::vector<pid_t> live_session_members(pid_t sid) {
  std::vector<pid_t> members;
  for_each_process(0, [&](long pid) {
    const auto st = read_proc_stat(pid);
    if (st && st->session == sid && st->live()) members.push_back(static_cast<pid_t>(pid));
  });
  return members;
}

}  // namespace detail

struct ChildAccess {
  static Child make(std::shared_ptr<detail::ChildState> state, pid_t pid, const asio::any_io_executor& ex, int fds[3]) {
    Child child(std::move(state), pid);
    // From here on the Child owns the descriptors, even if wrapping one fails.
    std::optional<asio::posix::stream_descriptor>* slots[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      try {
        slots[i]->emplace(ex, fds[i]);
      } catch (...) {
        for (int j = i; j < 3; ++j)
          if (fds[j] >= 0) ::close(fds[j]);
        throw;
      }
    }
    return child;
  }
};

namespace detail {

namespace {

using Fd = base::fs::UniqueFd;

// Moves a descriptor above the standard streams, so that placing one child
// stream can never overwrite the source of another.
Fd above_std(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw SpawnError(std::strerror(errno), errno);
  return Fd(moved);
}

void check_no_nul(std::string_view text, std::string_view what) {
  if (text.find('\0') != std::string_view::npos) throw Error(fmt::format("{} contains a NUL byte", what));
}

std::string search_path(const Command& cmd) {
  if (cmd.program.find('/') != std::string::npos) return cmd.program;
  std::optional<std::string> path;
  for (const auto& [name, value] : cmd.env)
    if (name == "PATH") path = value;
  if (!path) {
    const char* own = std::getenv("PATH");
    path = own ? own : "/usr/local/bin:/usr/bin:/bin";
  }
  std::string_view rest = *path;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, cmd.program);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw SpawnError(std::strerror(ENOENT), ENOENT);
}

}  // namespace

Child spawn_child(const asio::any_io_executor& ex, const Command& cmd, const std::optional<std::string>& pty_slave) {
  if (cmd.program.empty()) throw Error("cannot start a process: the program is empty");
  check_no_nul(cmd.program, "the program name");
  for (const auto& arg : cmd.args) check_no_nul(arg, "an argument");
  for (const auto& [name, value] : cmd.env) {
    if (name.empty() || name.find('=') != std::string::npos)
      throw Error("an environment variable name is empty or contains \"=\"");
    check_no_nul(name, "an environment variable name");
    check_no_nul(value, "an environment variable value");
  }
  if (cmd.cwd) {
    check_no_nul(cmd.cwd->native(), "the working directory");
    struct stat st{};
    if (::stat(cmd.cwd->c_str(), &st) != 0) {
      int e = errno;
      throw SpawnError(fmt::format("cannot change to working directory {}: {}", cmd.cwd->string(), std::strerror(e)), e);
    }
    if (!S_ISDIR(st.st_mode))
      throw SpawnError(fmt::format("cannot change to working directory {}: {}", cmd.cwd->string(), std::strerror(ENOTDIR)),
                       ENOTDIR);
  }
  const std::string path = search_path(cmd);

  std::vector<std::string> env_storage;
  env_storage.reserve(cmd.env.size());
  for (const auto& [name, value] : cmd.env) env_storage.push_back(name + "=" + value);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& arg : cmd.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  LaunchPlan plan;
  plan.path = path.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  // Parent ends of the pipes, and the child ends that close once it runs.
  Fd parent_end[3];
  Fd child_end[3];
  // Needed only until the child runs.
  Fd devnull;
  const Stdio modes[3] = {cmd.in, cmd.out, cmd.err};
  if (!pty_slave) {
    for (int i = 0; i < 3; ++i) {
      switch (modes[i]) {
        case Stdio::Inherit:
          break;
        case Stdio::Null:
          if (devnull.get() < 0) {
            devnull = Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
            if (devnull.get() < 0) throw SpawnError(std::strerror(errno), errno);
            devnull = above_std(std::move(devnull));
          }
          plan.streams[i] = devnull.get();
          break;
        case Stdio::Pipe: {
          int fds[2];
          if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(std::strerror(errno), errno);
          Fd read_end(fds[0]), write_end(fds[1]);
          if (i == 0) {
            child_end[i] = above_std(std::move(read_end));
            parent_end[i] = std::move(write_end);
          } else {
            child_end[i] = above_std(std::move(write_end));
            parent_end[i] = std::move(read_end);
          }
          plan.streams[i] = child_end[i].get();
          break;
        }
      }
    }
  } else {
    check_no_nul(*pty_slave, "the terminal path");
    plan.pty_slave = pty_slave->c_str();
  }
  if (cmd.cwd) plan.cwd = cmd.cwd->c_str();

  const pid_t pid = launch(plan);
  if (pid < 0) throw SpawnError(std::strerror(plan.error), plan.error);
  for (auto& fd : child_end) fd.reset();

  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  state->own_session = pty_slave.has_value();
  state->pidfd = pidfd_open(pid);
  if (state->pidfd < 0) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw SpawnError(fmt::format("cannot watch the child process: {}", std::strerror(e)), e);
  }
  int fds[3] = {parent_end[0].release(), parent_end[1].release(), parent_end[2].release()};
  return ChildAccess::make(std::move(state), pid, ex, fds);
}

}  // namespace detail

Child Child::spawn(const asio::any_io_executor& ex, const Command& cmd) {
  return detail::spawn_child(ex, cmd, std::nullopt);
}

Child::Child(std::shared_ptr<detail::ChildState> state, pid_t pid) noexcept : state_(std::move(state)), pid_(pid) {}

Child::Child(Child&& o) noexcept
    : state_(std::move(o.state_)),
      pid_(std::exchange(o.pid_, -1)),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    pid_ = std::exchange(o.pid_, -1);
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() noexcept {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (!state_) return;
  auto state = std::move(state_);
  std::unique_lock lock(state->mutex);
  if (state->reaped) return;
  state->poll_exit_locked();
  if (!state->exited) ::kill(-state->pid, SIGKILL);
  if (state->reap_locked()) return;
  lock.unlock();
  // SIGKILL is delivered asynchronously: reap off this thread, bounded.
  try {
    std::thread([state] {
      pollfd p{state->pidfd, POLLIN, 0};
      ::poll(&p, 1, 10'000);
      std::lock_guard guard(state->mutex);
      state->reap_locked();
    }).detach();
  } catch (...) {
    // No thread: the zombie stays until the broker exits; nothing else leaks.
  }
}

std::optional<asio::posix::stream_descriptor> Child::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> Child::take_stdout() { return std::exchange(stdout_, std::nullopt); }
std::optional<asio::posix::stream_descriptor> Child::take_stderr() { return std::exchange(stderr_, std::nullopt); }

std::optional<ExitStatus> Child::try_wait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  state_->poll_exit_locked();
  return state_->exited;
}

namespace {

// A private copy of the pidfd, so that several waiters never share one Asio
// object. Needs the state's lock held and the leader unreaped.
int copy_pidfd_locked(const detail::ChildState& state) {
  const int fd = state.pidfd >= 0 ? ::fcntl(state.pidfd, F_DUPFD_CLOEXEC, 3) : -1;
  if (fd < 0) throw os_error("cannot wait for the child process", state.pidfd >= 0 ? errno : EBADF);
  return fd;
}

}  // namespace

asio::posix::stream_descriptor Child::exit_watch(const asio::any_io_executor& ex) {
  if (!state_) throw Error("wait on a moved-from child process");
  std::lock_guard lock(state_->mutex);
  return asio::posix::stream_descriptor(ex, copy_pidfd_locked(*state_));
}

asio::awaitable<ExitStatus> Child::wait() {
  auto state = state_;
  if (!state) throw Error("wait on a moved-from child process");
  int fd = -1;
  {
    std::lock_guard lock(state->mutex);
    state->poll_exit_locked();
    if (state->exited) co_return *state->exited;
    fd = copy_pidfd_locked(*state);
  }
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, fd);
  for (;;) {
    co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    state->poll_exit_locked();
    if (state->exited) co_return *state->exited;
  }
}

bool Child::signal(int sig) {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return detail::pidfd_send_signal(state_->pidfd, sig) == 0;
}

bool Child::signal_group(int sig) {
  if (!state_) return false;
  // Holding the lock keeps the leader unreaped, and with it the group number ours.
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return false;
  return ::kill(-state_->pid, sig) == 0;
}

bool Child::signal_session(int sig) {
  if (!state_) return false;
  // Holding the lock keeps the leader unreaped, and with it the session number ours.
  std::lock_guard lock(state_->mutex);
  if (state_->reaped || !state_->own_session) return false;
  const pid_t sid = state_->pid;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  for (;;) {
    bool any = false;
    for (const pid_t pid : detail::live_session_members(sid)) {
      // The pidfd pins the process: its session is read again through it.
      base::fs::UniqueFd pidfd(detail::pidfd_open(pid));
      if (pidfd.get() < 0) continue;
      const auto st = detail::read_proc_stat(pid);
      if (!st || st->session != sid || !st->live()) continue;
      any = true;
      (void)detail::pidfd_send_signal(pidfd.get(), sig);
    }
    if (!any) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

// True when the leader exited before `deadline`.
asio::awaitable<bool> exited_by(Child& child, std::chrono::steady_clock::time_point deadline) {
  if (child.try_wait()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  co_return which.index() == 0;
}

}  // namespace

asio::awaitable<ExitStatus> Child::stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
  auto state = state_;
  if (!state) throw Error("stop on a moved-from child process");
  {
    std::lock_guard lock(state->mutex);
    if (state->reaped) co_return *state->exited;
  }
  using clock = std::chrono::steady_clock;
  signal_group(SIGTERM);
  const auto deadline = clock::now() + grace;
  bool gone = false;
  if (co_await exited_by(*this, deadline)) {
    // The leader went; give the rest of its group the same grace.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      if (detail::live_group_members(pid_, pid_).empty()) {
        gone = true;
        break;
      }
      auto now = clock::now();
      if (now >= deadline) break;
      tick.expires_after(std::min<clock::duration>(20ms, deadline - now));
      co_await tick.async_wait(asio::use_awaitable);
    }
  }
  if (!gone) {
    signal_group(SIGKILL);
    if (!co_await exited_by(*this, clock::now() + kill_wait))
      throw Error(fmt::format("process {} did not exit after SIGKILL", pid_));
  }
  std::lock_guard lock(state->mutex);
  if (!state->reap_locked()) throw Error(fmt::format("cannot reap process {}", pid_));
  co_return *state->exited;
}

}  // namespace velmar::base::process

// Child processes started without a shell, each leading a process group of its
// own, reaped through a pidfd. Each leader gets SIGKILL when the broker dies
// (even by SIGKILL): the children are started by one spawner thread that
// lives as long as the broker, since that signal follows the creating thread.
//
//   Command cmd{.program = "/usr/bin/agent", .args = {"--acp"},
//               .env = {{"HOME", home}, {"PATH", path}},
//               .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Pipe};
//   Child child = Child::spawn(ex, cmd);
//   auto out = child.take_stdout();
//   ...
//   ExitStatus st = co_await child.stop(std::chrono::milliseconds(1500));
//
// The leader is never reaped behind the caller's back: `wait()` only observes
// its exit, so while a Child is alive its group number cannot be handed to an
// unrelated group and signalling the group stays safe. Reaping happens in
// `stop()` and in the destructor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/error/error.hpp"

namespace velmar::base::process {

// Where one of the child's standard streams goes.
enum class Stdio : std::uint8_t {
  Null,     // /dev/null
  Inherit,  // the broker's own descriptor
  Pipe,     // a pipe whose other end the parent gets as a stream_descriptor
};

struct Command {
  // A path (anything with a "/"), or a name looked up in the PATH of `env`
  // (the broker's PATH when `env` has none). It is also the child's argv[0].
  std::string program;
  // argv[1..], passed exactly as given.
  std::vector<std::string> args;
  // The child's whole environment, in this order; nothing is inherited. An
  // empty list is an empty environment.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's working directory; the broker's own when absent.
  std::optional<std::filesystem::path> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Inherit;
  Stdio err = Stdio::Inherit;
};

// How the leader ended: a normal exit with a code, or death by a signal.
class ExitStatus {
 public:
  // Exit code 0; Asio needs result types it can default-construct.
  ExitStatus() noexcept = default;
  static ExitStatus exited(int code) noexcept { return ExitStatus(false, code); }
  static ExitStatus signaled(int signal, bool core_dumped = false) noexcept {
    ExitStatus s(true, signal);
    s.core_dumped_ = core_dumped;
    return s;
  }

  std::optional<int> code() const noexcept { return signaled_ ? std::nullopt : std::optional<int>(value_); }
  std::optional<int> signal() const noexcept { return signaled_ ? std::optional<int>(value_) : std::nullopt; }
  bool success() const noexcept { return !signaled_ && value_ == 0; }
  bool core_dumped() const noexcept { return core_dumped_; }
  // "exit status: 3", "signal: 9 (SIGKILL)" or "signal: 11 (SIGSEGV) (core dumped)".
  std::string to_string() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  ExitStatus(bool signaled, int value) noexcept : signaled_(signaled), value_(value) {}
  bool signaled_ = false;
  int value_ = 0;
  bool core_dumped_ = false;
};

// Starting the child failed. The message is the operating system's text
// (callers add which program); `code()` is the errno, so a caller can retry
// a busy program file (ETXTBSY).
class SpawnError : public Error {
 public:
  SpawnError(std::string message, int code) : Error(std::move(message)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

namespace detail {
struct ChildState;
}

// A running (or exited, not yet reaped) child process that leads its own
// process group: its process id is also its group id.
//
// Thread safety: wait(), try_wait(), signal() and signal_group() may be used
// from several tasks at once; stop() may overlap a pending wait(). take_*()
// and destruction need exclusive use.
class Child final {
 public:
  // Starts the child. Pipes and the pidfd are bound to `ex`. Throws
  // SpawnError when the program cannot be started, Error for bad input (an
  // empty program, a NUL byte, an environment name with "=").
  static Child spawn(const boost::asio::any_io_executor& ex, const Command& cmd);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A leader that is still running gets SIGKILL to its whole group; a leader
  // that has exited is reaped and its group left alone (processes it left
  // behind keep running). Never blocks: a leader not dead yet is reaped by a
  // short-lived thread.
  ~Child();

  // Process id of the leader, which is also the process-group id.
  pid_t pid() const noexcept { return pid_; }

  // The parent's ends of the pipes asked for in Command; each can be taken once.
  std::optional<boost::asio::posix::stream_descriptor> take_stdin();
  std::optional<boost::asio::posix::stream_descriptor> take_stdout();
  std::optional<boost::asio::posix::stream_descriptor> take_stderr();

  // Completes when the leader has exited (at once when it already has). Does
  // not reap. Honours cancellation (the pidfd wait is cancelled). Has no
  // deadline of its own: wrap it in a timeout.
  boost::asio::awaitable<ExitStatus> wait();
  // The leader's status when it has exited, without waiting.
  std::optional<ExitStatus> try_wait();
  // A descriptor bound to `ex` that turns readable once the leader has
  // exited (a copy of the pidfd), for a loop that waits for the exit among
  // other events many times over; read the status with try_wait(). Only
  // while the leader is unreaped.
  boost::asio::posix::stream_descriptor exit_watch(const boost::asio::any_io_executor& ex);

  // Sends `sig` to the leader only (through the pidfd). False once reaped or
  // when the kernel refuses.
  bool signal(int sig);
  // Sends `sig` to the whole group. Only while the leader is unreaped, so the
  // group number still belongs to this child; false otherwise.
  bool signal_group(int sig);
  // Sends `sig` to every live process of the session the leader leads (a
  // child on a pseudo-terminal of its own; any other child has none, and
  // this returns false), its background jobs in groups of their own
  // included, and repeats until none is left or 1 s has passed: true when
  // none is left. Only while the leader is unreaped, so the session number
  // is still its own; each process is signalled through a pidfd opened
  // before its session was read, so a reused number is never hit. A process
  // that left the session (setsid) is not reached. Blocks for up to the
  // second: call it from the blocking pool.
  bool signal_session(int sig);

  // SIGTERM to the group; when anything of the group is still alive after
  // `grace`, SIGKILL to the group and up to `kill_wait` for the leader to go;
  // then reaps the leader. Returns at once with the status when the group is
  // gone earlier. After a successful stop the group is never signalled again.
  // Throws Error when the leader survives SIGKILL (the destructor still reaps
  // it later).
  boost::asio::awaitable<ExitStatus> stop(std::chrono::milliseconds grace,
                                          std::chrono::milliseconds kill_wait = std::chrono::milliseconds(1500));

 private:
  friend struct ChildAccess;
  Child(std::shared_ptr<detail::ChildState> state, pid_t pid) noexcept;
  void release() noexcept;

  std::shared_ptr<detail::ChildState> state_;
  pid_t pid_ = -1;
  std::optional<boost::asio::posix::stream_descriptor> stdin_, stdout_, stderr_;
};

namespace detail {
// Processes of group `pgid` other than `leader` that are alive (not zombies),
// read from /proc.
std::vector<pid_t> live_group_members(pid_t pgid, pid_t leader);
// Processes of session `sid` that are alive (not zombies), read from /proc.
std::vector<pid_t> live_session_members(pid_t sid);
}  // namespace detail

}  // namespace velmar::base::process

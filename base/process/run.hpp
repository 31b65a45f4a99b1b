// Running a short-lived program to its end under a time limit (hooks, secret
// commands, cron goal checks).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/process/child.hpp"

namespace velmar::base::process {

struct RunOptions {
  // Counted from the start; nullopt waits without a limit.
  std::optional<std::chrono::steady_clock::duration> timeout;
  // Captured bytes kept per stream; the rest is read and dropped so the
  // child never blocks on a full pipe.
  std::size_t max_stdout = 1 << 20;
  std::size_t max_stderr = 64 << 10;
  // Standard output past `max_stdout` kills the whole group at once instead
  // of being dropped (a program whose output has no use beyond the cap).
  bool kill_on_stdout_overflow = false;
  // After the leader exits, how long to keep draining pipes that are still
  // open: a process it left in the background may hold them for ever.
  std::chrono::milliseconds drain_after_exit{200};
  // How long to wait for the leader after SIGKILL at the deadline.
  std::chrono::milliseconds kill_wait{5000};
};

struct RunResult {
  ExitStatus status;
  // The deadline passed: the whole group got SIGKILL and `status` is the
  // leader's death by that signal.
  bool timed_out = false;
  std::string out;  // only for Stdio::Pipe
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs `cmd` with standard input from /dev/null (whatever `cmd.in` says),
// capturing the streams set to Stdio::Pipe. At the deadline the whole group
// gets SIGKILL and reading stops, even when a descendant still holds a pipe.
// Throws SpawnError when the program cannot start, Error when the leader
// survives SIGKILL. Honours cancellation (the group is then killed by the
// Child's destructor).
boost::asio::awaitable<RunResult> run_with_timeout(Command cmd, RunOptions options = {});

}  // namespace velmar::base::process

// Shared by the pipe and the pseudo-terminal spawners; not for use outside
// base/process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/process/child.hpp"

namespace velmar::base::process::detail {

// Everything the child needs between clone and exec, prepared by the
// caller; the pointers must stay valid until launch() returns.
struct LaunchPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Descriptors (above 2) to place as standard input, output and error; -1
  // leaves the broker's own.
  int streams[3] = {-1, -1, -1};
  // With a terminal, the child leads a new session on it (`streams` is
  // ignored); without, it leads a new process group.
  const char* pty_slave = nullptr;
  const char* cwd = nullptr;
  // Filled by launch().
  long max_fd = 0;
  pid_t parent = 0;
  int error = 0;
};

// Starts the child on the broker's spawner thread. It gets SIGKILL when the
// broker dies, and exits at once when the broker died before that was set.
// The child's pid, or -1 with `plan.error` the errno.
pid_t launch(LaunchPlan& plan);

// Starts `cmd`. With `pty_slave`, the child starts a new session and opens
// that terminal as its controlling terminal and its standard streams (the
// Stdio fields of `cmd` are then ignored); otherwise it leads a new process
// group and gets the streams `cmd` asks for.
Child spawn_child(const boost::asio::any_io_executor& ex, const Command& cmd,
                  const std::optional<std::string>& pty_slave);

}  // namespace velmar::base::process::detail

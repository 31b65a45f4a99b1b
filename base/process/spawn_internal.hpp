// Shared by the pipe and the pseudo-terminal spawners; not for use outside
// base/process.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/process/child.hpp"

namespace velmar::base::process::detail {

// Starts `cmd`. With `pty_slave`, the child starts a new session and opens
// that terminal as its controlling terminal and its standard streams (the
// Stdio fields of `cmd` are then ignored); otherwise it leads a new process
// group and gets the streams `cmd` asks for.
Child spawn_child(const boost::asio::any_io_executor& ex, const Command& cmd,
                  const std::optional<std::string>& pty_slave);

}  // namespace velmar::base::process::detail

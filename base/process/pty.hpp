// A child on a pseudo-terminal of its own, for interactive shells.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/process/child.hpp"

namespace velmar::base::process {

struct WindowSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct PtyChild {
  Child child;
  // The terminal's master side: what the child writes is read here, what is
  // written here is the child's keyboard input. Reads fail with EIO once the
  // child side is closed by every process holding it.
  boost::asio::posix::stream_descriptor terminal;
};

// Starts `cmd` in a new session whose controlling terminal, standard input,
// output and error are a fresh pseudo-terminal; `cmd.in`, `cmd.out` and
// `cmd.err` are ignored. The session leader is the child, so its process
// group id is its pid as with Child::spawn. Throws SpawnError / Error.
PtyChild spawn_pty(const boost::asio::any_io_executor& ex, const Command& cmd, WindowSize size = {});

// Tells the terminal (and through SIGWINCH the child) its new size.
void set_window_size(boost::asio::posix::stream_descriptor& terminal, WindowSize size);

}  // namespace velmar::base::process

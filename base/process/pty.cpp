#include "base/process/pty.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/process/spawn_internal.hpp"

namespace velmar::base::process {

namespace {

void apply_size(int fd, WindowSize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) throw os_error("cannot set the terminal size", errno);
}

}  // namespace

PtyChild spawn_pty(const boost::asio::any_io_executor& ex, const Command& cmd, WindowSize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) throw SpawnError(fmt::format("cannot open a pseudo-terminal: {}", std::strerror(errno)), errno);
  try {
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0)
      throw SpawnError(fmt::format("cannot unlock the pseudo-terminal: {}", std::strerror(errno)), errno);
    char name[128];
    if (int rc = ::ptsname_r(master, name, sizeof name); rc != 0)
      throw SpawnError(fmt::format("cannot name the pseudo-terminal: {}", std::strerror(rc)), rc);
    apply_size(master, size);
    Child child = detail::spawn_child(ex, cmd, std::string(name));
    return PtyChild{std::move(child), boost::asio::posix::stream_descriptor(ex, master)};
  } catch (...) {
    ::close(master);
    throw;
  }
}

void set_window_size(boost::asio::posix::stream_descriptor& terminal, WindowSize size) {
  apply_size(terminal.native_handle(), size);
}

}  // namespace velmar::base::process

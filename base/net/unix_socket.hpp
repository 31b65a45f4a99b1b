// Local stream sockets for the control channel: a listener whose socket file
// only its owner may open, and the peer's credentials as the kernel reports
// them. The Linux-only calls (SO_PEERCRED) live in the .cpp.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/error/error.hpp"

namespace velmar::base::net {

using UnixSocket = boost::asio::local::stream_protocol::socket;

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the process at the other end, taken when it connected.
// Throws Error.
PeerCredentials peer_credentials(UnixSocket& socket);

// A listening Unix stream socket at a path, permission bits 0600. Closing or
// destroying it stops accepting; the socket file is left for the owner to remove.
class UnixListener final {
 public:
  // Binds at `path`. A socket left at the path by an earlier run is removed
  // first; any other kind of file there is an error, never deleted. Throws Error.
  UnixListener(boost::asio::any_io_executor executor, const std::string& path);
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& path() const noexcept { return path_; }
  // The next connection. Throws boost::system::system_error (operation_aborted
  // once closed).
  boost::asio::awaitable<UnixSocket> accept();
  void close();

 private:
  std::string path_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
};

}  // namespace velmar::base::net

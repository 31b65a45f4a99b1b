#include "base/net/unix_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velmar::base::net {

namespace local = boost::asio::local;

PeerCredentials peer_credentials(UnixSocket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    throw os_error("cannot read the peer credentials of a local socket", errno);
  }
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

UnixListener::UnixListener(boost::asio::any_io_executor executor, const std::string& path) : path_(path) {
  if (path.empty()) throw Error("cannot listen on a local socket: the path is empty");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      throw Error(fmt::format("cannot listen on {}: a file that is not a socket is in the way", path));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      throw os_error(fmt::format("cannot remove the old socket {}", path), errno);
    }
  }
  acceptor_ = std::make_unique<local::stream_protocol::acceptor>(executor);
  boost::system::error_code ec;
  acceptor_->open(local::stream_protocol(), ec);
  if (ec) throw os_error(fmt::format("cannot listen on {}", path), ec);
  // On Linux the socket inode's mode becomes the file's mode at bind, so the
  // file never exists with wider permissions; the chmod after is the fallback.
  ::fchmod(acceptor_->native_handle(), 0600);
  acceptor_->bind(local::stream_protocol::endpoint(path), ec);
  if (ec) throw os_error(fmt::format("cannot bind the local socket {}", path), ec);
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    throw os_error(fmt::format("cannot restrict the permissions of {}", path), err);
  }
  acceptor_->listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) throw os_error(fmt::format("cannot listen on {}", path), ec);
}

UnixListener::~UnixListener() { close(); }

boost::asio::awaitable<UnixSocket> UnixListener::accept() {
  co_return co_await acceptor_->async_accept(boost::asio::use_awaitable);
}

void UnixListener::close() {
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

}  // namespace velmar::base::net

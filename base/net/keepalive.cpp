#include "base/net/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::net {
namespace {

void set(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) {
    throw Error(fmt::format("cannot set {}: {}", what, std::strerror(errno)));
  }
}

}  // namespace

void set_tcp_keepalive(int fd, const TcpKeepAlive& o) {
  set(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
  set(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(o.idle.count()), "TCP_KEEPIDLE");
  set(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(o.interval.count()), "TCP_KEEPINTVL");
  set(fd, IPPROTO_TCP, TCP_KEEPCNT, o.count, "TCP_KEEPCNT");
}

}  // namespace velmar::base::net

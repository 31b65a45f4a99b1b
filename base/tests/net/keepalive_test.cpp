/*
 * Sets keepalive options on an unconnected TCP socket and reads them back from the kernel, so no
 * peer is needed.
 */
#include "base/net/keepalive.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error/error.hpp"

namespace velmar::base::net {
namespace {

int get(int fd, int level, int name) {
  // Starts at -1 so that a failed getsockopt does not read as an option that is off (0).
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(TcpKeepAlive, OptionsReadBackFromTheSocket) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Three different values, so options set in each other's place would show.
  set_tcp_keepalive(fd, TcpKeepAlive{std::chrono::seconds(60), std::chrono::seconds(10), 6});
  EXPECT_EQ(get(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(get(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
  ::close(fd);
  // A descriptor that is no socket gives the system's error.
  EXPECT_THROW(set_tcp_keepalive(-1, TcpKeepAlive{}), base::Error);
}

}  // namespace
}  // namespace velmar::base::net

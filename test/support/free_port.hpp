// A loopback TCP port that was free a moment ago, for a program under test
// to listen on, and whether a program listens on one yet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace velmar::test {

namespace free_port_detail {

// Whether `port` (0: any) can be bound on loopback now; the port bound.
inline std::uint16_t bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) bound = ntohs(a.sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace free_port_detail

// Chosen below the kernel's ephemeral range: a port from inside it can be
// taken by any outgoing connection of the tests running beside this one
// between this check and the program's own bind (seen as a program that
// never answered on its port under a loaded parallel run).
inline std::uint16_t free_loopback_port() {
  constexpr int kLowest = 10000;
  int ephemeral_start = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (range >> low && low > 0) ephemeral_start = low;
  }
  if (ephemeral_start > kLowest + 1000) {
    thread_local std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_start - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (free_port_detail::bind_loopback(port) == port) return port;
    }
  }
  return free_port_detail::bind_loopback(0);
}

// Whether something accepts connections on the loopback port now: for a
// test waiting until a program it started is listening.
inline bool loopback_port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace velmar::test

// TCP keep-alive on a connected socket, so a peer that vanished without
// closing is noticed by the kernel after idle + interval * count seconds.
#pragma once

#include <chrono>

namespace velmar::base::net {

struct TcpKeepAlive {
  std::chrono::seconds idle{60};      // silence before the first probe
  std::chrono::seconds interval{10};  // between probes
  int count = 6;                      // unanswered probes before the connection is dropped
};

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT on `fd`.
// Throws base::Error with the system's text.
void set_tcp_keepalive(int fd, const TcpKeepAlive& options);

}  // namespace velmar::base::net

// Who is at the other end of an accepted loopback TCP connection: the user
// that owns the peer's socket, which the kernel knows because both ends of a
// loopback connection are sockets of this machine.
#pragma once

#include <sys/types.h>

#include <optional>

#include "base/error/error.hpp"
#include "base/net/ip.hpp"

namespace velmar::base::net {

// The uid owning the socket at `remote`, for the connection accepted at
// `local` (the two ends as the server sees them). Asks the kernel's socket
// diagnostics (sock_diag over netlink) for that exact four-tuple, and falls
// back to /proc/net/tcp and /proc/net/tcp6 where netlink is not allowed.
// nullopt when no such socket exists (the peer is not on this machine, or
// has gone); throws Error when neither source can be read.
std::optional<uid_t> tcp_peer_uid(const TcpEndpoint& local, const TcpEndpoint& remote);

// The /proc/net/tcp form of one table (the header line first): the uid of
// the row whose local end is `remote` and remote end `local`.
std::optional<uid_t> peer_uid_in_proc_table(std::string_view table, const TcpEndpoint& local,
                                            const TcpEndpoint& remote);

}  // namespace velmar::base::net

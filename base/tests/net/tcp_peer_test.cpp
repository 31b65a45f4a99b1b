// The owner of a loopback peer's socket: over a real connection of this
// process, of another user (as root), and the /proc/net table form.
#include "base/net/tcp_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace velmar::base::net {
namespace {

TcpEndpoint endpoint_of(const sockaddr_in& a) {
  TcpEndpoint e;
  std::memcpy(e.address.bytes.data(), &a.sin_addr, 4);
  e.port = ntohs(a.sin_port);
  return e;
}

// A listening loopback socket; accept() gives the server's two ends.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  Listener() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Listener() { ::close(fd); }
  int connect_client() const {
    const int c = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return c;
  }
  // The accepted socket's local and remote ends.
  std::pair<TcpEndpoint, TcpEndpoint> accept_ends(int& accepted) const {
    accepted = ::accept(fd, nullptr, nullptr);
    sockaddr_in local{}, remote{};
    socklen_t len = sizeof local;
    ::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &len);
    len = sizeof remote;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&remote), &len);
    return {endpoint_of(local), endpoint_of(remote)};
  }
};

TEST(TcpPeerUid, OwnConnectionsBelongToThisUser) {
  Listener l;
  const int client = l.connect_client();
  int accepted = -1;
  const auto [local, remote] = l.accept_ends(accepted);
  EXPECT_EQ(tcp_peer_uid(local, remote), std::optional<uid_t>(::geteuid()));
  // The ends the other way round name the server's own socket, also ours;
  // a port nobody uses names nothing.
  TcpEndpoint nobody = remote;
  nobody.port = 1;
  EXPECT_EQ(tcp_peer_uid(local, nobody), std::nullopt);
  ::close(client);
  ::close(accepted);
}

TEST(TcpPeerUid, ASocketOfAnotherUserIsThatUsers) {
  // Catches: the server's own socket looked up (its uid, not the peer's).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Listener l;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    const int c = l.connect_client();
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    char sink;
    (void)!::read(c, &sink, 1);  // until the parent closes
    ::_exit(0);
  }
  int accepted = -1;
  const auto [local, remote] = l.accept_ends(accepted);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(tcp_peer_uid(local, remote), std::optional<uid_t>(65534));
  ::close(accepted);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(TcpPeerUid, ProcTablesAreReadByTheRowOfThePeersSocket) {
  // Catches: the row matched the wrong way round, the port or the address
  // byte order read wrong, the uid column miscounted.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 20 4 30 10 -1\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  4242        0 12 1 0 20 4 30 10 -1\n";
  TcpEndpoint server, client;
  server.address.bytes = {127, 0, 0, 1};
  server.port = 0x1F90;
  client.address.bytes = {127, 0, 0, 1};
  client.port = 0xC350;
  EXPECT_EQ(peer_uid_in_proc_table(table, server, client), std::optional<uid_t>(4242));
  EXPECT_EQ(peer_uid_in_proc_table(table, client, server), std::optional<uid_t>(1000));
  client.port = 0xC351;
  EXPECT_EQ(peer_uid_in_proc_table(table, server, client), std::nullopt);
}

}  // namespace
}  // namespace velmar::base::net

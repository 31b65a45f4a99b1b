// The stand-in layer's process services on this machine.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/tests/relay_support.hpp"
#include "test/support/bind_probe.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;

// The mode is judged as it was at the bind, so a chmod that followed the bind would not satisfy
// the test.
TEST(LinuxProcessHost, BindsTheSocketPrivateFromItsCreation) {
  auto host = linux_layer::makeProcessHost();
  test::TempDir dir;
  const std::string path = (dir / "s.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is copied without its terminator; the zeroed address supplies it.
  std::memcpy(address.sun_path, path.data(), path.size());
  {
    test::NoUmask open;
    ASSERT_EQ(host->bindPrivate(fd, address), 0);
  }
  EXPECT_EQ(test::mode_at_bind(path), 0600u) << "the file was reachable before its mode was set";
  ::close(fd);
}

// Both ends of the pair belong to this process, so the peer's id is its own. A bad descriptor
// gives nullopt.
TEST(LinuxProcessHost, ReadsThePeersProcess) {
  auto host = linux_layer::makeProcessHost();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_EQ(host->peerProcess(pair[0]), ::getpid());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(host->peerProcess(-1), std::nullopt);
}

// The child ends after 0.2 s, and the 5 s are an upper limit. `watch` is held until the loop has
// run.
TEST(LinuxProcessHost, WatchesAProcessUntilItEnds) {
  auto host = linux_layer::makeProcessHost();
  support::Child child({"/bin/sleep", "0.2"}, support::environmentWith({}));
  boost::asio::io_context io;
  bool exited = false;
  auto watch = host->watchExit(io.get_executor(), child.pid(), [&] { exited = true; });
  io.run_for(5s);
  EXPECT_TRUE(exited);
}

TEST(LinuxProcessHost, NamesItsOwnExecutable) {
  auto host = linux_layer::makeProcessHost();
  char self[4096];
  // `readlink` writes no terminator, so the string is built from the returned length. The fallback
  // must not be used here.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  EXPECT_EQ(host->executablePath("fallback"), std::string(self, static_cast<std::size_t>(n)));
  EXPECT_EQ(host->disclaimResponsibility(), 0);
}

}  // namespace
}  // namespace velmar::mac::display_relay

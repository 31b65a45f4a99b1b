/*
 * Binds UnixListener to paths in a temporary directory and checks the socket file's mode, the peer
 * credentials of an accepted connection, and what happens when the path is already taken. Client
 * and server share one process and one io_context, so the accept coroutine makes progress only
 * while run_for runs.
 */
#include "base/net/unix_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test/support/bind_probe.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::net {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// lstat does not follow a symbolic link, so this is the mode of the entry at the path itself. The
// mask drops the file type bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(UnixListener, SocketFileIsOwnerOnlyAndReportsThePeer) {
  test::TempDir dir;
  const std::string path = (dir / "ctl.sock").string();
  asio::io_context io;
  // Optional, so the listener can be built while no_mask is in scope and still outlive that block.
  std::optional<UnixListener> made;
  {
    test::NoUmask no_mask;
    made.emplace(io.get_executor(), path);
  }
  UnixListener& listener = *made;
  // Never visible with a wider mode: 0600 from the moment bind created it.
  EXPECT_EQ(test::mode_at_bind(path), 0600u);
  EXPECT_EQ(mode_of(path), 0600u);

  std::optional<UnixSocket> server_side;
  auto accepted = asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { server_side.emplace(co_await listener.accept()); }, asio::use_future);
  local::socket client(io);
  // This blocking connect returns before the coroutine has accepted, because the kernel queues the
  // connection in the listener's backlog.
  client.connect(local::endpoint(path));
  io.run_for(std::chrono::seconds(5));
  // A zero wait just asks whether the accept has finished. If it had not, get() would block for
  // ever, as nothing runs io any more.
  ASSERT_EQ(accepted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  accepted.get();
  const auto cred = peer_credentials(*server_side);
  EXPECT_EQ(cred.uid, ::getuid());
  EXPECT_EQ(cred.pid, ::getpid());
}

TEST(UnixListener, ReplacesAStaleSocketButNeverAnotherFile) {
  test::TempDir dir;
  const std::string path = (dir / "ctl.sock").string();
  asio::io_context io;
  {
    UnixListener first(io.get_executor(), path);  // leaves its socket file behind
  }
  // Without a file left behind, the second listener would have nothing to replace.
  ASSERT_TRUE(std::filesystem::exists(path));
  std::optional<UnixListener> second;
  {
    test::NoUmask no_mask;
    second.emplace(io.get_executor(), path);
  }
  EXPECT_EQ(test::mode_at_bind(path), 0600u);
  EXPECT_EQ(mode_of(path), 0600u);
  second->close();

  const std::string file = (dir / "notes.txt").string();
  test::write_file(file, "keep me");
  EXPECT_THROW(UnixListener(io.get_executor(), file), Error);
  // The throw alone is not enough: the content shows that the file was neither removed nor
  // overwritten.
  EXPECT_EQ(test::read_file(file), "keep me");
}

}  // namespace
}  // namespace velmar::base::net

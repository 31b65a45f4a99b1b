// The control socket: wire records, the server's exchange and refusals, the
// client, and the runtime handler's answers.
#include "src/ctl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "src/runtime_handler.hpp"
#include "test/support/bind_probe.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using namespace std::chrono_literals;
using ctl::Action;
using ctl::Request;
using ctl::Response;

TEST(ControlWire, RequestsAndResponsesKeepTheirKeyOrder) {
  // A request spells out an absent value as null but leaves out an absent thread id, while a
  // response leaves out an absent value. The comparison is on the text, so a change of key order
  // fails as well.
  EXPECT_EQ((Request{Action::Get, "agent.status", std::nullopt, std::nullopt}.to_json()),
            R"({"action":"get","key":"agent.status","value":null})");
  EXPECT_EQ((Request{Action::Set, "thread.name", "x", "42"}.to_json()),
            R"({"action":"set","key":"thread.name","value":"x","thread_id":"42"})");
  EXPECT_EQ((Response{true, "", std::nullopt}.to_json()), R"({"ok":true,"message":""})");
  EXPECT_EQ((Response{true, "m", "v"}.to_json()), R"({"ok":true,"message":"m","value":"v"})");

  // Keys may come in another order and unknown ones are ignored. A missing value and an explicit
  // null both parse to no value.
  auto r = Request::parse(R"({"key":"k","action":"set","extra":1})");
  EXPECT_EQ(r.action, Action::Set);
  EXPECT_EQ(r.value, std::nullopt);
  EXPECT_EQ(Request::parse(R"({"action":"set","key":"k","value":null})").value, std::nullopt);
  EXPECT_EQ(Request::parse(R"({"action":"get","key":"k","thread_id":"7"})").thread_id, "7");

  // Covers, among others, an action in the wrong case, each required key missing, text after the
  // object and a key that is not a string.
  for (const char* bad : {"not json", R"({"action":"SET","key":"k"})", R"({"key":"k"})", R"({"action":"get"})",
                          R"(["action"])", R"({"action":"get","key":"k"} trailing)", R"({"action":"get","key":5})"}) {
    EXPECT_THROW(Request::parse(bad), base::Error) << bad;
  }
  EXPECT_THROW(Response::parse(R"({"message":"m"})"), base::Error);
}

// Records what reached it and answers a fixed response.
class RecordingHandler final : public ctl::CtlHandler {
 public:
  asio::awaitable<Response> handle_set(std::string key, std::string value, std::optional<std::string> thread) override {
    // The body has no co_await, so the guard is taken and released on the same thread, as a mutex
    // requires.
    std::lock_guard lock(mu);
    // Gives entries such as "set k=v @9"; without a thread id the " @" part is missing. The tests
    // compare these strings literally.
    calls.push_back("set " + key + "=" + value + (thread ? " @" + *thread : ""));
    co_return Response{true, "done " + key, std::nullopt};
  }
  asio::awaitable<Response> handle_get(std::string key, std::optional<std::string>) override {
    std::lock_guard lock(mu);
    // The thread id of a get is not recorded, so a test cannot check it through this class.
    calls.push_back("get " + key);
    co_return Response{true, "", "value of " + key};
  }
  std::vector<std::string> snapshot() {
    // Returns a copy made under the lock, because the server may append from a runtime thread
    // while the test reads.
    std::lock_guard lock(mu);
    return calls;
  }
  // Guards calls. Tests go through snapshot() rather than reading the vector directly.
  std::mutex mu;
  std::vector<std::string> calls;
};

// Sends raw bytes, half-closes when asked, and returns everything the server wrote.
asio::awaitable<std::string> raw_exchange(std::string path, std::string bytes, bool half_close) {
  // Path and bytes are taken by value, so the coroutine owns them while it is suspended;
  // references to a caller's temporaries could dangle by then.
  local::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(local::endpoint(path), asio::use_awaitable);
  if (!bytes.empty()) co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  // Ends the sending direction only. The server sees end of input after the last byte, yet its
  // answer can still come back on the same connection.
  if (half_close) s.shutdown(local::socket::shutdown_send);
  std::string got;
  char buf[1024];
  for (;;) {
    // as_tuple hands over end of stream and errors as a value instead of throwing. Either one ends
    // the loop, so an empty result means "no answer" whether the server closed in order or reset
    // the connection.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.append(buf, n);
    if (ec) break;
  }
  co_return got;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the answer concerns the path itself. A missing file
  // gives 0, which the stop test uses as its sign that the socket is gone.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct ServerFixture : ::testing::Test {
  // Declared first and so destroyed last among the members. The server handle is a local of each
  // test and is gone before any of them.
  base::async::Runtime rt{2};
  test::TempDir dir;
  std::string path = (dir / "velmar.sock").string();
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();

  std::unique_ptr<ctl::ServerHandle> start(ctl::ServerLimits limits = {}) {
    // No mask of the test's own: the server must restrict the file itself.
    test::NoUmask no_mask;
    // The mask guard above lasts until this call has returned, so a socket file created during the
    // call gets no help from the process's umask.
    return ctl::spawn_server_at(rt.executor(), path, handler, limits);
  }
  std::string exchange(std::string bytes, bool half_close = true) {
    // The limit turns a server that never closes the connection into a failure instead of a
    // hanging test.
    return rt.block_on(base::async::with_timeout(raw_exchange(path, std::move(bytes), half_close), 5s));
  }
};

TEST_F(ServerFixture, OneRequestOneResponsePerConnection) {
  auto server = start();
  ASSERT_TRUE(server->listening());
  // Owner-only from the moment bind created the file (bound under umask 077),
  // not only after the chmod to 0600.
  EXPECT_EQ(test::mode_at_bind(path) & 077u, 0u);
  // The handle must report a listening server before this is read; a missing file would give 0 and
  // fail the comparison.
  EXPECT_EQ(mode_of(path), 0600u);

  struct Case {
    std::string sent;
    std::string reply;
    std::string call;  // empty: the handler is not called
  };
  // A null or missing value reaches the handler as an empty string, hence "set k=". A carriage
  // return before the line feed is accepted. Malformed input gets no reply at all, not even an
  // error response.
  const Case cases[] = {
      {"{\"action\":\"set\",\"key\":\"thread.name\",\"value\":null}\n", "{\"ok\":true,\"message\":\"done thread.name\"}\n",
       "set thread.name="},
      {"{\"action\":\"set\",\"key\":\"k\"}\r\n", "{\"ok\":true,\"message\":\"done k\"}\n", "set k="},
      // The last line needs no line feed.
      {"{\"action\":\"set\",\"key\":\"k\",\"value\":\"v\",\"thread_id\":\"9\"}", "{\"ok\":true,\"message\":\"done k\"}\n",
       "set k=v @9"},
      // Only the first of two lines is served; a value in a get is ignored.
      {"{\"action\":\"get\",\"key\":\"a\",\"value\":\"x\"}\n{\"action\":\"get\",\"key\":\"b\"}\n",
       "{\"ok\":true,\"message\":\"\",\"value\":\"value of a\"}\n", "get a"},
      {"not json\n", "", ""},
      {"{\"action\":\"SET\",\"key\":\"k\"}\n", "", ""},
      {"", "", ""},  // connect and close
  };
  // One server and one handler serve the whole table, so the recorded calls pile up. Four of the
  // seven cases add one, and the counter ends at 4.
  std::size_t expected_calls = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.sent), c.reply) << c.sent;
    if (!c.call.empty()) {
      ++expected_calls;
      auto calls = handler->snapshot();
      ASSERT_EQ(calls.size(), expected_calls) << c.sent;
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  // The refused cases come last and are not compared inside the loop, so it is this line that
  // proves they did not reach the handler.
  EXPECT_EQ(handler->snapshot().size(), expected_calls);
}

TEST_F(ServerFixture, OverlongAndSilentPeersAreCutOffWithoutAnswer) {
  // Small limits keep the test quick: a line of 4096 characters is well over 1024, and a silent
  // peer is given up after 300 ms.
  auto server = start(ctl::ServerLimits{.max_line = 1024, .read_timeout = 300ms});
  ASSERT_TRUE(server->listening());
  EXPECT_EQ(exchange(std::string(4096, 'x') + "\n"), "");
  auto t0 = std::chrono::steady_clock::now();
  // The line is incomplete and the sending side stays open, so neither a line feed nor end of
  // input arrives. What is left to end this exchange is the server's read timeout.
  EXPECT_EQ(exchange("{\"action\":\"get\"", /*half_close=*/false), "");
  // The bound lies below the 5 s of exchange(), so the connection was ended by the server and not
  // by the test's own limit, with ample room above 300 ms for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_TRUE(handler->snapshot().empty());
}

TEST_F(ServerFixture, StaleSocketsAreReplacedLiveOnesAndOtherFilesAreNot) {
  // A socket left by a dead process: nobody listens, so it is replaced.
  {
    // Binding without listening and then closing leaves the file on disk with no process behind
    // it, just as after a crash.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = start();
  ASSERT_TRUE(first->listening());

  // A live server keeps its socket; the second gets none.
  auto second = start();
  // Finding the socket in use is not an exception: start() still returns a handle, and listening()
  // tells the difference.
  EXPECT_FALSE(second->listening());
  // Destroying the handle that got no socket must not remove the file of the first server, which
  // the exchange after it proves.
  second.reset();
  EXPECT_EQ(exchange("{\"action\":\"get\",\"key\":\"k\"}\n"), "{\"ok\":true,\"message\":\"\",\"value\":\"value of k\"}\n");

  // Stop removes the file it bound...
  first->stop();
  EXPECT_EQ(mode_of(path), 0u);

  // ...but never a file that took its place, and never a regular file.
  auto third = start();
  ASSERT_TRUE(third->listening());
  // Puts a regular file where the socket was. To pass, stop() has to notice that the path no
  // longer names what it bound, since removing by name alone would delete the new file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  test::write_file(path, "precious");
  third->stop();
  EXPECT_EQ(test::read_file(path), "precious");
  // Unlike the dead socket at the start, a regular file is not taken for a leftover: the server
  // declines to listen and the content stays.
  auto fourth = start();
  EXPECT_FALSE(fourth->listening());
  EXPECT_EQ(test::read_file(path), "precious");
}

TEST_F(ServerFixture, ClientReportsEachFailureClearly) {
  // Turns the outcome into text, so that success and failure can be compared in the same way. An
  // exception of a type other than base::Error passes through and fails the test.
  auto message_of = [&](Request req) -> std::string {
    try {
      rt.block_on(base::async::with_timeout(ctl::send_request_to(path, std::move(req)), 5s));
      return "no error";
    } catch (const base::Error& e) {
      return e.message();
    }
  };
  Request get{Action::Get, "k", std::nullopt, std::nullopt};
  // No server has run yet in this test, so the socket file does not exist and the system's reason
  // is "No such file or directory". The hint in brackets is part of the message.
  EXPECT_EQ(message_of(get), "cannot connect to velmar at " + path +
                                 ": No such file or directory (is `velmar run` running? It opens this socket only with "
                                 "[discord] or [slack] configured)");
  auto server = start();
  EXPECT_EQ(message_of(Request{Action::Get, "k", std::nullopt, std::nullopt}), "no error");
  // Goes through the real client, server and handler, and the recorded call shows that value and
  // thread id both survive the trip.
  auto resp = rt.block_on(ctl::send_request_to(path, Request{Action::Set, "k", "v", "t"}));
  EXPECT_TRUE(resp.ok);
  EXPECT_EQ(resp.message, "done k");
  EXPECT_EQ(handler->snapshot().back(), "set k=v @t");
}

// ---- peers of another user (needs root to take another uid) ----

constexpr uid_t kOtherUid = 65534;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure is zeroed and one byte is held back, so the path stays terminated. A path longer
  // than that would be cut, so the tests must keep theirs short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

// Runs `body` in a forked child under kOtherUid; the child exits with what
// `body` returns. Only system calls run there: the parent has threads.
template <class F>
pid_t fork_as_other_user(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to change first: once the process has given up root it may no longer call
    // setgid. Exit code 90 is used by none of the bodies below, so a failed switch can be told
    // apart.
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(90);
    ::_exit(body());
  }
  return pid;
}

// The child's exit status, or -1 when it does not end within 10 s (it is killed).
int wait_child(pid_t pid) {
  // 1000 rounds of 10 ms make up the 10 s. WNOHANG lets the loop keep count instead of blocking on
  // a child that hangs.
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    // A child that died from a signal also gives -1, so it cannot be mistaken for one of the exit
    // codes.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Reads until end of stream; the byte count, or -1.
long read_all(int fd) {
  char buf[512];
  long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Leaves errno as read() set it, because the caller tells a reset connection from other errors
    // by it.
    if (n < 0) return -1;
    if (n == 0) return total;
    total += n;
  }
}

TEST_F(ServerFixture, APeerOfAnotherUserIsRefusedWithoutAnAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another uid needs root";
  auto server = start();
  ASSERT_TRUE(server->listening());
  // Opened up here only, so that the refusal cannot rest on the file mode.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // Connecting to a Unix socket needs write permission on the file, and the directory must be
  // searchable. With both open, what remains to refuse the peer is the server's own check of its
  // user.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Address and request line are built before the fork, so the child only reads memory it
  // inherited and need not allocate.
  const sockaddr_un addr = unix_address(path);
  const std::string line = "{\"action\":\"get\",\"key\":\"k\"}\n";
  // Exit 0: connected, sent the request, got nothing back.
  const pid_t child = fork_as_other_user([&]() -> int {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Code 2 keeps "could not connect" apart from "was refused". Otherwise a blocked path would
    // pass for a refusal.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 2;
    // The server may close before the line is sent: refused, and no answer either.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 0;
    ::shutdown(fd, SHUT_WR);
    // Zero bytes is an orderly close without an answer and gives exit 0; one byte or more is an
    // answer and gives 1.
    const long got = read_all(fd);
    // A close with the request unread resets the connection: refused, no answer.
    if (got < 0) return errno == ECONNRESET ? 0 : 4;
    return got == 0 ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_child(child), 0) << "1: the server answered a peer of another user";
  // The silence alone would not show this: a handler could have run with its answer withheld.
  EXPECT_TRUE(handler->snapshot().empty());
  // The broker's own user is still served.
  EXPECT_EQ(exchange(line), "{\"ok\":true,\"message\":\"\",\"value\":\"value of k\"}\n");
}

TEST(ControlClient, RefusesAServerRunningAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking another uid needs root";
  base::async::Runtime rt{1};
  test::TempDir dir;
  // The child runs under another uid and has to create its socket in this directory, which needs
  // write permission for others.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = (dir / "other.sock").string();
  const sockaddr_un addr = unix_address(path);
  // Tells the parent when the child is listening, so that the client does not connect too early.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // A server of another user that answers anything it is sent.
  const std::string answer = "{\"ok\":true,\"message\":\"served by another user\"}\n";
  const pid_t child = fork_as_other_user([&]() -> int {
    ::close(ready[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The raw call: this program's bind records modes, which is no work for a forked child.
    if (fd < 0 || ::syscall(SYS_bind, fd, &addr, sizeof addr) != 0 || ::listen(fd, 4) != 0) return 2;
    // Written after listen() has succeeded, so a connection made once this byte is seen finds a
    // listening socket.
    if (::write(ready[1], "r", 1) != 1) return 3;
    const int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) return 4;
    char c;
    // Reads up to the line feed or until the client closes. A client that leaves without sending
    // anything ends the loop as well, and the child goes on to exit with 0.
    while (::read(conn, &c, 1) == 1 && c != '\n') {
    }
    (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(conn);
    return 0;
  });
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  // The parent has closed its copy of the write end, so a child that dies early wakes the poll
  // through the hang-up at once instead of after 10 s, and the failure then shows in the checks
  // below.
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10'000), 1) << "the other user's server did not start";
  ::close(ready[0]);

  // Both endings go into one string, so a client that wrongly accepts the server fails with the
  // answer it took.
  std::string outcome;
  try {
    Request get{Action::Get, "k", std::nullopt, std::nullopt};
    auto resp = rt.block_on(base::async::with_timeout(ctl::send_request_to(path, std::move(get)), 5s));
    outcome = "answered: " + resp.message;
  } catch (const base::Error& e) {
    outcome = e.message();
  }
  EXPECT_EQ(outcome, "refusing to use " + path + ": the listening process runs as uid 65534");
  // Exit 0 requires that accept() returned a connection. The client therefore did connect and
  // refused after learning who listens, not because the socket was out of reach.
  EXPECT_EQ(wait_child(child), 0);
}

// ---- the runtime handler ----

class FakeAdapter final : public core::chat::ChatAdapter {
 public:
  // The cap is the number of characters rename_thread keeps, and the flag is what
  // supports_thread_rename reports.
  FakeAdapter(std::string platform, bool renames, std::size_t cap) : platform_(std::move(platform)), renames_(renames), cap_(cap) {}
  std::string platform() const override { return platform_; }
  std::size_t message_limit() const override { return 2000; }
  asio::awaitable<core::chat::MessageRef> send_message(const core::chat::ChannelRef& c, std::string_view) override {
    co_return core::chat::MessageRef{c, "1"};
  }
  asio::awaitable<core::chat::ChannelRef> create_thread(const core::chat::ChannelRef& c, const core::chat::MessageRef&,
                                                        std::string_view) override {
    co_return c;
  }
  asio::awaitable<void> add_reaction(const core::chat::MessageRef&, std::string_view) override { co_return; }
  asio::awaitable<void> remove_reaction(const core::chat::MessageRef&, std::string_view) override { co_return; }
  asio::awaitable<void> edit_message(const core::chat::MessageRef&, std::string_view) override { co_return; }
  bool use_streaming(bool) const override { return false; }
  bool supports_thread_rename() const override { return renames_; }
  asio::awaitable<std::string> rename_thread(const core::chat::ChannelRef& c, std::string_view name) override {
    // Recorded before the failure below, so attempts that end in an exception are listed too.
    renamed.push_back(c.channel_id + "=" + std::string(name));
    if (name == "boom") throw base::Error("platform said no");
    // Returns the shortened name as a platform would apply it: 150 characters with a cap of 100
    // come back as 100.
    co_return std::string(name.substr(0, cap_));
  }
  std::vector<std::string> renamed;

 private:
  std::string platform_;
  bool renames_;
  std::size_t cap_;
};

class FakeMessenger final : public ShardMessenger {
 public:
  void set_presence(std::optional<std::string> status) override { seen.push_back(status.value_or("<none>")); }
  std::vector<std::string> seen;
};

TEST(RuntimeHandler, AnswersEverySettingAsDocumented) {
  base::async::Runtime rt{1};
  auto discord = std::make_shared<FakeAdapter>("discord", true, 100);
  auto slack = std::make_shared<FakeAdapter>("slack", false, 1000);
  auto registry = core::chat::new_registry();
  auto cell = std::make_shared<ShardMessengerCell>();
  auto messenger = std::make_shared<FakeMessenger>();

  // The three handlers share the registry and the cell, so registering a thread or setting the
  // messenger later on takes effect in those already built.
  RuntimeHandler discord_only({{"discord", discord}}, registry, cell);
  RuntimeHandler slack_only({{"slack", slack}}, registry, cell);
  RuntimeHandler both({{"discord", discord}, {"slack", slack}}, registry, cell);

  struct Case {
    RuntimeHandler* h;
    Action action;
    std::string key, value;
    std::optional<std::string> thread;
    bool ok;
    std::string message;
  };
  const std::string long_name(150, 'n');
  // With one adapter an unregistered thread id goes straight to it; with two, the handler cannot
  // tell which platform is meant and answers "unknown thread". The agent.status refusal rests on
  // the cell still being empty here, so this table has to run before the messenger is set.
  const Case cases[] = {
      {&discord_only, Action::Set, "thread.name", "hello", "123", true, "thread renamed to: hello"},
      // The reply echoes what the platform applied (Discord keeps 100 characters).
      {&discord_only, Action::Set, "thread.name", long_name, "123", true, "thread renamed to: " + std::string(100, 'n')},
      {&discord_only, Action::Set, "thread.name", "boom", "123", false, "rename failed: platform said no"},
      {&discord_only, Action::Set, "thread.name", "x", std::nullopt, false,
       "unknown thread (use --thread or register via message dispatch)"},
      {&slack_only, Action::Set, "thread.name", "x", "1.2", false, "rename failed: thread rename is not supported on slack"},
      {&both, Action::Set, "thread.name", "x", "555", false, "unknown thread (use --thread or register via message dispatch)"},
      {&both, Action::Set, "thread.archived", "true", "555", false,
       "unknown thread (use --thread or register via message dispatch)"},
      {&discord_only, Action::Set, "thread.archived", "TRUE", "1", false, "invalid value: TRUE (expected true/false)"},
      {&discord_only, Action::Set, "thread.archived", "1", "1", false, "archive_thread not supported in workspace mode"},
      {&discord_only, Action::Set, "agent.status", "busy", std::nullopt, false, "agent.status only supported on Discord"},
      {&discord_only, Action::Get, "thread.name", "", "1", false, "thread.name get not yet supported"},
      {&discord_only, Action::Get, "agent.status", "", std::nullopt, false, "agent.status get not yet supported"},
      {&discord_only, Action::Set, "thread.topic", "x", "1", false, "unknown key: thread.topic"},
      {&discord_only, Action::Get, "thread.topic", "", "1", false, "unknown key: thread.topic"},
  };
  for (const auto& c : cases) {
    Response r = rt.block_on(c.action == Action::Set ? c.h->handle_set(c.key, c.value, c.thread)
                                                     : c.h->handle_get(c.key, c.thread));
    EXPECT_EQ(r.ok, c.ok) << c.key << " " << c.value;
    EXPECT_EQ(r.message, c.message) << c.key << " " << c.value;
    // None of these cases returns a value: the sets answer with a message alone, and the gets are
    // all refused.
    EXPECT_EQ(r.value, std::nullopt);
  }
  EXPECT_EQ(discord->renamed.front(), "123=hello");

  // A registered thread goes to its platform even with two adapters.
  registry->register_thread("555", "discord");
  // The same thread id was refused by this handler in the table above, so it is the registration
  // that makes the difference.
  Response r = rt.block_on(both.handle_set("thread.name", "y", std::optional<std::string>("555")));
  EXPECT_EQ(r.message, "thread renamed to: y");

  ASSERT_TRUE(cell->set(messenger));
  // The cell takes a messenger once. The first one stays in place, as the statuses it records
  // below confirm.
  EXPECT_FALSE(cell->set(std::make_shared<FakeMessenger>()));
  EXPECT_EQ(rt.block_on(both.handle_set("agent.status", "deploying", std::nullopt)).message, "status set to: deploying");
  EXPECT_EQ(rt.block_on(both.handle_set("agent.status", "", std::nullopt)).message, "status cleared");
  EXPECT_EQ(messenger->seen, (std::vector<std::string>{"deploying", "<none>"}));
}

TEST(ThreadRegistry, KeepsTheMostRecentEntriesWithinItsBound) {
  // With a bound of 3, refreshing "a" moves it behind "b" and "c", so the order from the oldest is
  // b, c, a. Adding "d" then drops "b" and leaves c, a, d.
  core::chat::ThreadRegistry reg(3);
  reg.register_thread("a", "discord");
  reg.register_thread("b", "slack");
  reg.register_thread("c", "slack");
  reg.register_thread("a", "slack");  // refreshed: now the newest
  reg.register_thread("d", "discord");
  EXPECT_EQ(reg.size(), 3u);
  EXPECT_EQ(reg.platform_of("b"), std::nullopt);
  // Registering an existing thread again replaces its platform as well as its age: "a" began as
  // "discord".
  EXPECT_EQ(reg.platform_of("a"), "slack");
  EXPECT_EQ(reg.platform_of("d"), "discord");
}

}  // namespace
}  // namespace velmar::app

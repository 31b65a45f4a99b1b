// The built display-relay under an Xvfb of the test's own: its exits, its
// socket, its parent, its signals, windows fitted and restored, and input
// reaching an X client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "mac/display-relay/tests/relay_support.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;
using support::Child;
using support::RfbSocket;
using support::XClient;
using support::Xvfb;

// Compared with the whole of standard error, so the final newline is part of the expected text.
const std::string kAccessibilityLine =
    "display-relay: Accessibility is not allowed for Tarkel yet. Allow it on this Mac in System Settings > Privacy & "
    "Security > Accessibility.\n";

// Members are destroyed in reverse order: viewer, relay, X client, X server, then the directory.
// Keep this declaration order, so that the X server outlives its clients and the directory
// outlives the socket inside it.
struct ProgramFixture : ::testing::Test {
  test::TempDir dir;
  // Built from `dir`, which therefore has to be declared first.
  std::string socket = support::socketPathIn(dir.path().string());
  std::unique_ptr<Xvfb> x;

  // An ASSERT here only leaves this helper, not the test that called it. A test that must stop has
  // to wrap the call in ASSERT_NO_FATAL_FAILURE, as viewing() does.
  void startX(const std::vector<std::string>& extra = {}, const std::string& screen = "1280x800x24") {
    x = std::make_unique<Xvfb>(extra, screen);
    ASSERT_TRUE(x->ok()) << "Xvfb did not start";
  }

  void SetUp() override { VELMAR_REQUIRE_PEER(Xvfb::available(), "Xvfb is not installed"); }

  // In `env` a value sets a variable and std::nullopt removes it. What the caller passes wins over
  // the defaults filled in below.
  std::unique_ptr<Child> relay(std::vector<std::string> arguments,
                               std::map<std::string, std::optional<std::string>> env = {}) {
    arguments.insert(arguments.begin(), support::relayProgram());
    if (x && !env.count("DISPLAY")) env["DISPLAY"] = x->display();
    // Removed unless the test names it, so a value inherited from the shell that runs the tests
    // cannot change who the relay takes for its parent.
    if (!env.count("TARKEL_MAC_SCREEN_PARENT")) env["TARKEL_MAC_SCREEN_PARENT"] = std::nullopt;
    return std::make_unique<Child>(arguments, support::environmentWith(env));
  }

  // Started and listening on `socket`.
  std::unique_ptr<Child> listening(std::map<std::string, std::optional<std::string>> env = {}) {
    // Waiting for the line means the caller can connect straight away. The check is an EXPECT
    // because ASSERT cannot be used in a function that returns a value; the relay's errors are
    // read only when it fails.
    auto r = relay({socket}, std::move(env));
    const auto line = r->readLine(10s);
    EXPECT_EQ(line, "listening on " + socket) << r->readErrors(1s);
    return r;
  }

  // The X server, the tests' X client with `window` focused, the relay and a
  // viewer past its handshake (call under ASSERT_NO_FATAL_FAILURE).
  std::unique_ptr<XClient> app;
  std::unique_ptr<Child> host;
  std::unique_ptr<RfbSocket> viewer;
  void viewing(const support::WindowSpec& window) {
    ASSERT_NO_FATAL_FAILURE(startX());
    // The client has to report ready before the relay starts, so its window already exists and
    // holds the focus (index 0) when the viewer connects.
    app = std::make_unique<XClient>(x->display(), std::vector<support::WindowSpec>{window}, 0);
    ASSERT_TRUE(app->ready());
    host = listening();
    viewer = std::make_unique<RfbSocket>(socket);
    ASSERT_TRUE(viewer->handshake());
  }
};

// One run that ends by itself: how to start the relay, and the exact status and error text it must
// leave.
struct ExitCase {
  const char* name;  // the fault the row catches
  std::vector<std::string> arguments;
  bool withX;
  // Read only when `withX` is true.
  bool withoutXtest;
  std::optional<std::string> parentValue;
  int status;
  std::string errors;
};

class Exits : public ProgramFixture, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(Exits, WriteTheirTextAndStatus) {
  const ExitCase& c = GetParam();
  if (c.withX) startX(c.withoutXtest ? std::vector<std::string>{"-extension", "XTEST"} : std::vector<std::string>{});
  std::vector<std::string> arguments;
  // The table is built before any fixture exists, so a row writes SOCKET where this test's own
  // path belongs.
  for (const std::string& a : c.arguments) arguments.push_back(a == "SOCKET" ? socket : a);
  std::map<std::string, std::optional<std::string>> env{{"TARKEL_MAC_SCREEN_PARENT", c.parentValue}};
  // Without this override the relay would inherit the DISPLAY of whoever runs the tests and might
  // find a real server.
  if (!c.withX) env["DISPLAY"] = ":4000";  // nobody there
  auto r = relay(arguments, env);
  // Waiting before reading works because the few bytes of error text stay in the pipe after the
  // process has gone.
  EXPECT_EQ(r->wait(20s), c.status);
  EXPECT_EQ(r->readErrors(2s), c.errors);
  EXPECT_TRUE(r->outputEnds(1s)) << "something was written on standard output";
}

// The first three rows are usage errors, status 64; the others fail later, with status 1. Rows
// four and five differ only in TARKEL_MAC_SCREEN_PARENT: unset, the message names Tarkel; set to
// "junk", it names display-relay. Row names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Exits,
    ::testing::Values(
        ExitCase{"no_argument", {}, false, false, std::nullopt, 64, "usage: display-relay <socket-path> [--own-permissions]\n"},
        ExitCase{"third_argument", {"SOCKET", "--own-permissions", "x"}, false, false, std::nullopt, 64,
                 "usage: display-relay <socket-path> [--own-permissions]\n"},
        ExitCase{"other_flag", {"SOCKET", "--own"}, false, false, std::nullopt, 64,
                 "usage: display-relay <socket-path> [--own-permissions]\n"},
        ExitCase{"display_that_cannot_be_read", {"SOCKET"}, false, false, std::nullopt, 1,
                 "display-relay: Screen Recording is not allowed for Tarkel yet\n"},
        ExitCase{"own_permissions_name_the_helper", {"SOCKET"}, false, false, std::string("junk"), 1,
                 "display-relay: Screen Recording is not allowed for display-relay yet\n"},
        ExitCase{"server_without_xtest", {"SOCKET"}, true, true, std::nullopt, 1, kAccessibilityLine}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramFixture, AParentAlreadyGoneEndsAtOnceWithNothingWritten) {
  Child gone({"/bin/true"}, support::environmentWith({}));
  // wait() also reaps the process, so its id no longer belongs to a running or zombie process when
  // the relay is given it.
  ASSERT_EQ(gone.wait(5s), 0);
  startX();
  auto r = relay({socket}, {{"TARKEL_MAC_SCREEN_PARENT", std::to_string(gone.pid())}});
  EXPECT_EQ(r->wait(10s), 0);
  EXPECT_EQ(r->readErrors(1s), "");
  EXPECT_TRUE(r->outputEnds(1s));
}

struct PathCase {
  const char* name;  // the fault the row catches
  std::size_t length;
  bool listens;
};

class SocketPaths : public ProgramFixture, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SocketPaths, AreLimitedTo103Bytes) {
  startX();
  std::string path = dir.path().string() + "/";
  // Pads the file name to the exact length: with a 30-byte directory prefix, the 103 row gets 103
  // - 30 - 5 = 68 letters before ".sock". The prefix must leave room for those five bytes, or the
  // unsigned subtraction wraps.
  path += std::string(GetParam().length - path.size() - 5, 'p') + ".sock";
  ASSERT_EQ(path.size(), GetParam().length);
  auto r = relay({path});
  if (GetParam().listens) {
    EXPECT_EQ(r->readLine(10s), "listening on " + path);
    r->signal(SIGTERM);
    EXPECT_EQ(r->wait(10s), 0);
  } else {
    // On Linux sun_path holds 108 bytes, so 104 would still fit there; this refusal comes from the
    // relay's own limit.
    EXPECT_EQ(r->wait(10s), 1);
    EXPECT_EQ(r->readErrors(1s), "display-relay: socket path too long\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SocketPaths,
                         ::testing::Values(PathCase{"exactly_103_bytes_bind", 103, true},
                                           PathCase{"104_bytes_are_too_long", 104, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramFixture, TheSocketIsPrivateAndReplacesOnlyAStaleSocket) {
  startX();
  {
    auto first = listening();
    // lstat looks at the directory entry itself, so a symbolic link to a socket would not pass.
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    first->signal(SIGKILL);  // leaves its socket file behind
    // Waits until the first relay is really gone, so that the second finds a socket nobody listens
    // on.
    first->wait(5s);
  }
  auto second = listening();  // the stale socket is replaced
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(10s), 0);

  // A regular file at the path must survive: the relay reports the address as in use instead of
  // removing the file, and the content is checked afterwards.
  const std::string file = dir.path().string() + "/notes.txt";
  test::write_file(file, "keep me");
  auto third = relay({file});
  EXPECT_EQ(third->wait(10s), 1);
  EXPECT_EQ(third->readErrors(1s), "display-relay: cannot listen on " + file + ": Address already in use\n");
  EXPECT_EQ(test::read_file(file), "keep me");

  // A missing directory is reported, not created.
  auto fourth = relay({dir.path().string() + "/missing/relay.sock"});
  EXPECT_EQ(fourth->wait(10s), 1);
  EXPECT_EQ(fourth->readErrors(1s),
            "display-relay: cannot listen on " + dir.path().string() + "/missing/relay.sock: No such file or directory\n");
}

TEST_F(ProgramFixture, AClientThatIsNotTheParentGetsTheEndWithNoByteAndTheRelayFollowsItsParent) {
  startX();
  // Relay and sleep are both children of the test, so the test process that connects below is not
  // the parent named to the relay.
  Child parent({"/bin/sleep", "60"}, support::environmentWith({}));
  auto r = listening({{"TARKEL_MAC_SCREEN_PARENT", std::to_string(parent.pid())}});
  RfbSocket stranger(socket);
  ASSERT_TRUE(stranger.connected());
  // The connection itself succeeds; it is then closed before even the protocol version is sent.
  EXPECT_TRUE(stranger.endsWithoutData()) << "a process other than the parent was served";
  parent.signal(SIGKILL);
  // Reaps the killed process; until then it would linger as a zombie and its id would still exist.
  parent.wait(5s);
  EXPECT_EQ(r->wait(10s), 0) << "the relay outlived its parent";
  EXPECT_EQ(r->readErrors(1s), "");
}

TEST_F(ProgramFixture, AnUnsupportedVisualClosesTheConnectionWithTheNoScreenLine) {
  // The 16-bit screen does not keep the relay from listening; the refusal shows on the connection,
  // and one client leaves exactly one error line.
  startX({}, "1280x800x16");
  auto r = listening();
  RfbSocket client(socket);
  EXPECT_TRUE(client.endsWithoutData());
  r->signal(SIGTERM);
  EXPECT_EQ(r->wait(10s), 0);
  EXPECT_EQ(r->readErrors(1s), "display-relay: no screen: X visual of depth 16 is not supported\n");
}

// The window's frame as its configure events tell it.
std::optional<boost::json::object> configured(XClient& client, int width, int height) {
  // Other events, such as intermediate sizes, are read and dropped on the way, so the returned
  // object is the first one with this size.
  return client.waitFor({{"event", "configure"}, {"width", width}, {"height", height}}, 10s);
}

TEST_F(ProgramFixture, SigtermRestoresTheFittedWindowAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(viewing({100, 100, 400, 300, 0x2040c0}));
  XClient& app = *this->app;
  RfbSocket& client = *viewer;
  client.setDesktopSize(800, 600);
  const auto fitted = configured(app, 800, 600);
  ASSERT_TRUE(fitted) << "the window was not fitted";
  // From 100,100 an 800 x 600 window ends at 900,700, still inside 1280 x 800, so it need not
  // move.
  EXPECT_EQ(fitted->at("x"), 100);
  host->signal(SIGTERM);
  const auto restored = configured(app, 400, 300);
  ASSERT_TRUE(restored) << "SIGTERM left the window fitted";
  EXPECT_EQ(restored->at("x"), 100);
  EXPECT_EQ(restored->at("y"), 100);
  EXPECT_EQ(host->wait(10s), 0);
}

TEST_F(ProgramFixture, DesktopSizeFitsTheFocusedWindowAndTheWholeDisplayPutsItBack) {
  ASSERT_NO_FATAL_FAILURE(viewing({1000, 500, 200, 150, 0xc02020}));
  XClient& app = *this->app;
  RfbSocket& client = *viewer;
  client.requestUpdate(false);
  auto first = client.update(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().flags, 0u);
  EXPECT_EQ(first->front().width, 1280);

  // Grown in place from 1000,500 the window would end at 1640,980. It has to move to 1280 - 640 =
  // 640 and 800 - 480 = 320.
  client.setDesktopSize(640, 480);
  const auto fitted = configured(app, 640, 480);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->at("x"), 640);  // moved left just enough on the 1280 x 800 screen
  EXPECT_EQ(fitted->at("y"), 320);
  client.requestUpdate(false);
  auto resized = client.update(10s);
  ASSERT_TRUE(resized);
  // A change of size is announced first, by a rectangle with the RFB DesktopSize pseudo-encoding
  // (-223). The picture after it carries flag 1, which tells the viewer to reset its decoder
  // context; the very first picture had 0.
  ASSERT_EQ(resized->size(), 2u);
  EXPECT_EQ((*resized)[0].encoding, -223);
  EXPECT_EQ((*resized)[0].width, 640);
  EXPECT_EQ((*resized)[0].height, 480);
  EXPECT_EQ((*resized)[1].flags, 1u);

  // Zero sizes with an empty screen list ask for the whole display.
  client.setDesktopSize(0, 0, 0);
  ASSERT_TRUE(configured(app, 200, 150)) << "asking for the whole display left the window fitted";
  client.requestUpdate(false);
  auto whole = client.update(10s);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ((*whole)[0].width, 1280);
  EXPECT_EQ((*whole)[0].height, 800);
}

TEST_F(ProgramFixture, KeysTypeTheirCharactersInTheFocusedWindow) {
  ASSERT_NO_FATAL_FAILURE(viewing({0, 0, 600, 400, 0x20a020}));
  XClient& app = *this->app;
  RfbSocket& client = *viewer;
  client.key(0xFFE5, true);  // Caps_Lock types nothing
  client.key(0xFFE5, false);
  client.key(0x06C0, true);  // Cyrillic_yu
  client.key(0x06C0, false);
  // Matches any key press, so if Caps_Lock had been passed on, its press would be returned here
  // and the character check would fail.
  const auto yu = app.waitFor({{"event", "key_press"}});
  ASSERT_TRUE(yu);
  EXPECT_EQ(yu->at("char"), 0x044E) << "the first key the window saw";
  EXPECT_TRUE(app.waitFor({{"event", "key_release"}, {"char", 0x044E}}));
  client.key(0xFFE1, true);  // Shift_L, then A: the key that carries A shifted
  client.key(0x41, true);
  client.key(0x41, false);
  client.key(0xFFE1, false);
  EXPECT_TRUE(app.waitFor({{"event", "key_press"}, {"char", 0x41}}));
  // Keysyms for Unicode characters are 0x1000000 plus the code point, here 0x20AC.
  client.key(0x10020AC, true);  // the euro sign through a spare key code
  EXPECT_TRUE(app.waitFor({{"event", "key_press"}, {"char", 0x20AC}}));
  client.key(0xFF0D, true);  // Return
  EXPECT_TRUE(app.waitFor({{"event", "key_press"}, {"keysym", 0xFF0D}}));
}

TEST_F(ProgramFixture, PointerEventsMoveClickAndScrollInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(viewing({0, 0, 600, 400, 0x20a020}));
  XClient& app = *this->app;
  RfbSocket& client = *viewer;
  client.pointer(0, 210, 120);
  EXPECT_TRUE(app.waitFor({{"event", "motion"}, {"root_x", 210}, {"root_y", 120}}));
  // Bit n of the mask is button n + 1: 4 is bit 2, button 3, and 16 further down is bit 4, button
  // 5, the downward wheel step.
  client.pointer(4, 211, 121);
  EXPECT_TRUE(app.waitFor({{"event", "button_press"}, {"button", 3}, {"root_x", 211}}));
  client.pointer(0, 211, 121);
  EXPECT_TRUE(app.waitFor({{"event", "button_release"}, {"button", 3}}));
  client.pointer(16, 211, 121);
  EXPECT_TRUE(app.waitFor({{"event", "button_press"}, {"button", 5}}));
}

TEST_F(ProgramFixture, TheRespawnServesTheOriginalParentAndForwardsSigterm) {
  startX();
  auto r = relay({socket, "--own-permissions"});
  EXPECT_EQ(r->readLine(10s), "listening on " + socket) << "the child did not start";
  RfbSocket client(socket);
  // The process started here only launches the one that listens, so the test is the server's
  // grandparent and must still be accepted.
  ASSERT_TRUE(client.handshake()) << "the child does not serve the respawner's parent";
  r->signal(SIGTERM);
  EXPECT_EQ(r->wait(10s), 0);
  // No update was requested after the handshake, so nothing but the end of the stream is due.
  EXPECT_TRUE(client.endsWithoutData()) << "the child outlived the forwarded SIGTERM";
}

TEST_F(ProgramFixture, TheRespawnExitsOneWhenItsChildIsKilled) {
  startX();
  auto r = relay({socket, "--own-permissions"});
  ASSERT_EQ(r->readLine(10s), "listening on " + socket);
  // Linux lists the child ids of a thread here, separated by spaces; the first is taken.
  std::ifstream children("/proc/" + std::to_string(r->pid()) + "/task/" + std::to_string(r->pid()) + "/children");
  pid_t child = 0;
  children >> child;
  // Also guards the kill: an id of 0 would signal the test's own process group.
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  EXPECT_EQ(r->wait(10s), 1);
}

// One real run of the idle exit.
TEST_F(ProgramFixture, WithoutAViewerItExitsSixtySecondsAfterStart) {
  startX();
  const auto start = std::chrono::steady_clock::now();
  auto r = listening();
  // Longer than the 64 s bound below, so a slightly late exit still yields a status and fails on
  // the elapsed time. Nothing connects meanwhile, as that would be a viewer.
  const auto status = r->wait(70s);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 0);
  EXPECT_GE(elapsed, 59'900ms);
  EXPECT_LE(elapsed, 64s);
}

}  // namespace
}  // namespace velmar::mac::display_relay

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/process/child.hpp"
#include "base/process/pty.hpp"
#include "base/process/run.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class ProcessTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds limit = 20s) {
    auto fut = asio::co_spawn(io_, std::move(body), asio::use_future);
    io_.restart();
    io_.run_for(limit);
    if (fut.wait_for(0s) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

  RunResult run_cmd(Command cmd, RunOptions options = {}) { return run(run_with_timeout(std::move(cmd), options)); }

  asio::io_context io_;
};

Command sh(std::string script, std::vector<std::pair<std::string, std::string>> env = {{"PATH", "/usr/bin:/bin"}}) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", std::move(script)};
  cmd.env = std::move(env);
  cmd.out = Stdio::Pipe;
  cmd.err = Stdio::Pipe;
  return cmd;
}

// Alive and not a zombie (reparented orphans may linger as zombies of init).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  auto paren = text.rfind(')');
  char state = text.at(paren + 2);
  return state != 'Z' && state != 'X';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = clock_type::now() + limit;
  while (running(pid)) {
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return -1;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state;
  long ppid, pgrp;
  rest >> state >> ppid >> pgrp;
  return static_cast<pid_t>(pgrp);
}

// Reads one line (the pid a script prints with "echo $!").
asio::awaitable<pid_t> read_pid(asio::posix::stream_descriptor& out) {
  asio::streambuf buf;
  co_await asio::async_read_until(out, buf, '\n', asio::use_awaitable);
  std::istream is(&buf);
  pid_t pid = 0;
  is >> pid;
  co_return pid;
}

TEST_F(ProcessTest, ExitStatusOfCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus expected;
    const char* text;
  };
  // Rows catch: a signal death read as an exit code, a lost code, a wrong name.
  const Case cases[] = {
      {"exit 0", ExitStatus::exited(0), "exit status: 0"},
      {"exit 3", ExitStatus::exited(3), "exit status: 3"},
      {"exit 255", ExitStatus::exited(255), "exit status: 255"},
      {"kill -TERM $$", ExitStatus::signaled(SIGTERM), "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", ExitStatus::signaled(SIGKILL), "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = run_cmd(sh(c.script));
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(result.status.to_string(), c.text);
    EXPECT_EQ(result.status.success(), c.expected.code() == 0);
    EXPECT_FALSE(result.timed_out);
  }
}

TEST_F(ProcessTest, ADumpedCoreIsPartOfTheStatus) {
  EXPECT_EQ(ExitStatus::signaled(SIGSEGV, true).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_NE(ExitStatus::signaled(SIGSEGV, true), ExitStatus::signaled(SIGSEGV));
  // A shell that dumps core in a scratch directory (where the kernel writes
  // core files into the working directory).
  const auto dir = std::filesystem::temp_directory_path() / ("velmar-core-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto result = run_cmd(sh("cd '" + dir.string() + "' && ulimit -c unlimited && kill -SEGV $$"));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(result.status.signal(), SIGSEGV);
  std::ifstream pattern("/proc/sys/kernel/core_pattern");
  std::string line;
  std::getline(pattern, line);
  if (line == "core") {
    EXPECT_TRUE(result.status.core_dumped());
    EXPECT_EQ(result.status.to_string(), "signal: 11 (SIGSEGV) (core dumped)");
  }
}

TEST_F(ProcessTest, EnvironmentIsExactlyTheGivenOne) {
  ::setenv("VELMAR_PROCESS_TEST_LEAK", "must-not-appear", 1);
  Command cmd;
  cmd.program = "/usr/bin/env";
  cmd.env = {{"B", "two words"}, {"A", "1"}, {"EMPTY", ""}};
  cmd.out = Stdio::Pipe;
  auto result = run_cmd(cmd);
  EXPECT_EQ(result.out, "B=two words\nA=1\nEMPTY=\n");

  cmd.env.clear();
  EXPECT_EQ(run_cmd(cmd).out, "");
  ::unsetenv("VELMAR_PROCESS_TEST_LEAK");
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: quotes, globs and variables stay literal.
  Command cmd;
  cmd.program = "/usr/bin/printf";
  cmd.args = {"[%s]", "a b", "*", "$HOME", "'q'", ""};
  cmd.out = Stdio::Pipe;
  EXPECT_EQ(run_cmd(cmd).out, "[a b][*][$HOME]['q'][]");
}

TEST_F(ProcessTest, NoDescriptorLeaksIntoTheChild) {
  // Descriptors without close-on-exec, as Asio's sockets are.
  int leaked_file = ::open("/dev/null", O_RDONLY);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_GE(leaked_file, 0);

  for (Stdio mode : {Stdio::Pipe, Stdio::Null, Stdio::Inherit}) {
    Command cmd = sh("exec >&2; ls /proc/$$/fd");
    cmd.in = Stdio::Null;
    cmd.out = mode;
    cmd.err = Stdio::Pipe;
    auto result = run_cmd(cmd);
    std::set<std::string> fds;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);) fds.insert(line);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << result.err;
  }
  ::close(leaked_file);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST_F(ProcessTest, SignalMaskAndDispositionsAreReset) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore{}, old_int{}, old_hup{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGHUP, &ignore, &old_hup);

  // exec: grep reads the mask of the process that was spawned (a shell that
  // forks first blocks signals around its own wait, which reads as a false failure).
  auto result = run_cmd(sh("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(result.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(ProcessTest, WorkingDirectoryAndPathLookup) {
  test::TempDir dir;
  Command cmd;
  cmd.program = "pwd";  // found through the PATH of the given environment
  cmd.env = {{"PATH", "/nonexistent:/bin:/usr/bin"}};
  cmd.cwd = dir.path();
  cmd.out = Stdio::Pipe;
  EXPECT_EQ(run_cmd(cmd).out, dir.path().string() + "\n");
}

TEST_F(ProcessTest, StartFailuresAreClearErrors) {
  test::TempDir dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\n");
  struct Case {
    Command cmd;
    int code;  // 0: not a SpawnError
  };
  Command missing{.program = (dir / "missing").string()};
  Command not_found{.program = "velmar-no-such-program", .env = {{"PATH", dir.path().string()}}};
  Command not_exec{.program = (dir / "not-executable").string()};
  Command bad_cwd{.program = "/bin/true", .cwd = dir / "missing-dir"};
  Command nul_arg{.program = "/bin/echo", .args = {std::string("a\0b", 3)}};
  Command bad_env{.program = "/bin/true", .env = {{"A=B", "1"}}};
  Command empty{};
  const Case cases[] = {{missing, ENOENT}, {not_found, ENOENT}, {not_exec, EACCES},
                        {bad_cwd, ENOENT}, {nul_arg, 0},         {bad_env, 0},
                        {empty, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd.program);
    try {
      Child::spawn(io_.get_executor(), c.cmd);
      ADD_FAILURE() << "started";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code(), c.code) << e.message();
      EXPECT_FALSE(e.message().empty());
    } catch (const Error& e) {
      EXPECT_EQ(c.code, 0) << e.message();
    }
  }
  Command bad_cwd_again{.program = "/bin/true", .cwd = dir / "missing-dir"};
  try {
    Child::spawn(io_.get_executor(), bad_cwd_again);
    ADD_FAILURE() << "started";
  } catch (const SpawnError& e) {
    EXPECT_NE(e.message().find("missing-dir"), std::string::npos) << e.message();
  }
}

TEST_F(ProcessTest, ChildLeadsItsOwnGroup) {
  Command cmd{.program = "/bin/sleep", .args = {"100"}};
  Child child = Child::spawn(io_.get_executor(), cmd);
  EXPECT_EQ(group_of(child.pid()), child.pid());
  EXPECT_NE(child.pid(), ::getpgrp());
  auto status = run(child.stop(1500ms));
  EXPECT_EQ(status, ExitStatus::signaled(SIGTERM));
}

TEST_F(ProcessTest, StopLeavesNoGrandchildBehind) {
  struct Case {
    const char* name;
    const char* script;  // prints the grandchild's pid
    std::chrono::milliseconds grace;
    ExitStatus leader;
    bool needs_kill;
  };
  const Case cases[] = {
      // Both go on SIGTERM, well before the grace ends.
      {"polite", "sleep 100 & echo $!; sleep 100", 3000ms, ExitStatus::signaled(SIGTERM), false},
      // Everything ignores SIGTERM: SIGKILL after the grace.
      {"deaf", "trap '' TERM; sleep 100 & echo $!; while :; do sleep 0.05; done", 300ms,
       ExitStatus::signaled(SIGKILL), true},
      // The leader dies at once, its grandchild ignores SIGTERM: the group
      // must still be watched and killed although the leader is gone.
      {"orphan", "sh -c 'trap \"\" TERM; echo $$; exec sleep 100' & sleep 100", 300ms, ExitStatus::signaled(SIGTERM), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child = Child::spawn(io_.get_executor(), sh(c.script));
    auto out = child.take_stdout();
    pid_t grandchild = run(read_pid(*out));
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(running(grandchild));
    auto started = clock_type::now();
    auto status = run(child.stop(c.grace));
    auto took = clock_type::now() - started;
    EXPECT_EQ(status, c.leader);
    EXPECT_TRUE(gone_within(grandchild, 2000ms));
    if (c.needs_kill) {
      EXPECT_GE(took, c.grace);
    } else {
      EXPECT_LT(took, 2500ms);
    }
    EXPECT_LT(took, c.grace + 3000ms);
    // Reaped: the group number is no longer ours to signal.
    EXPECT_FALSE(child.signal_group(0));
  }
}

TEST_F(ProcessTest, StopAfterTheLeaderExitedStillClearsItsGroup) {
  // wait() does not reap, so the group stays safe to signal afterwards.
  Child child = Child::spawn(io_.get_executor(), sh("sleep 100 & echo $!"));
  auto out = child.take_stdout();
  pid_t grandchild = run(read_pid(*out));
  EXPECT_EQ(run(child.wait()), ExitStatus::exited(0));
  EXPECT_TRUE(running(grandchild));
  EXPECT_EQ(run(child.stop(1000ms)), ExitStatus::exited(0));
  EXPECT_TRUE(gone_within(grandchild, 2000ms));
}

TEST_F(ProcessTest, AProcessThatLeftTheGroupIsNotSignalled) {
  Child child = Child::spawn(io_.get_executor(), sh("setsid sleep 100 & echo $!; sleep 100"));
  auto out = child.take_stdout();
  pid_t escaped = run(read_pid(*out));
  // setsid forks when it already leads a group; wait for the session move.
  auto deadline = clock_type::now() + 2s;
  while (group_of(escaped) == child.pid() && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
  // It runs in a group of its own before the stop...
  ASSERT_TRUE(running(escaped));
  const pid_t group = group_of(escaped);
  EXPECT_NE(group, child.pid());
  EXPECT_NE(group, -1);
  run(child.stop(1000ms));
  // ...and after it: a signal sent to it would end it within this time.
  EXPECT_FALSE(gone_within(escaped, 500ms));
  EXPECT_EQ(group_of(escaped), group);
  ::kill(escaped, SIGKILL);
}

TEST_F(ProcessTest, DroppingARunningChildKillsItsGroup) {
  pid_t grandchild = 0;
  {
    Child child = Child::spawn(io_.get_executor(), sh("sleep 100 & echo $!; sleep 100"));
    auto out = child.take_stdout();
    grandchild = run(read_pid(*out));
  }
  EXPECT_TRUE(gone_within(grandchild, 2000ms));
}

// A broker stand-in: a forked copy of this process starts a child the way
// `start` does, reports its pid through `report` and waits to be killed.
[[noreturn]] void stand_in_broker(int report, Child (*start)(const asio::any_io_executor&)) {
  asio::io_context io;
  Child child = start(io.get_executor());
  const pid_t pid = child.pid();
  (void)!::write(report, &pid, sizeof pid);
  for (;;) ::pause();
}

TEST_F(ProcessTest, ChildrenEndWhenTheBrokerIsKilled) {
  struct Case {
    const char* fault;  // what a child that outlives the broker means
    Child (*start)(const asio::any_io_executor&);
  };
  const Case cases[] = {
      {"an agent, MCP server or job outlives a broker killed by SIGKILL",
       [](const asio::any_io_executor& ex) { return Child::spawn(ex, Command{.program = "/bin/sleep", .args = {"600"}}); }},
      {"a terminal's shell outlives a broker killed by SIGKILL",
       [](const asio::any_io_executor& ex) {
         return std::move(spawn_pty(ex, Command{.program = "/bin/sleep", .args = {"600"}}).child);
       }},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t broker = ::fork();
    ASSERT_GE(broker, 0);
    if (broker == 0) stand_in_broker(fds[1], c.start);
    ::close(fds[1]);
    pid_t child = 0;
    const bool reported = ::read(fds[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
    ::close(fds[0]);
    ::kill(broker, SIGKILL);
    ::waitpid(broker, nullptr, 0);
    ASSERT_TRUE(reported) << c.fault;
    EXPECT_TRUE(gone_within(child, 2000ms)) << c.fault;
    if (running(child)) ::kill(child, SIGKILL);
  }
}

TEST_F(ProcessTest, AChildOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the creating thread: a child started
  // from a short-lived thread (a blocking-pool thread that retires) must not
  // die with that thread.
  std::optional<Child> child;
  std::thread([&] { child.emplace(Child::spawn(io_.get_executor(), Command{.program = "/bin/sleep", .args = {"600"}})); })
      .join();
  ASSERT_TRUE(child.has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(running(child->pid()));
  EXPECT_EQ(run(child->stop(1500ms)), ExitStatus::signaled(SIGTERM));
}

TEST_F(ProcessTest, TimeoutReturnsAtTheDeadlineDespiteAGrandchildHoldingTheOutput) {
  RunOptions options;
  options.timeout = 300ms;
  auto started = clock_type::now();
  auto result = run_cmd(sh("echo started; sleep 100 & sleep 100"), options);
  auto took = clock_type::now() - started;
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.status, ExitStatus::signaled(SIGKILL));
  EXPECT_EQ(result.out, "started\n");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3000ms);  // not the 100 s the grandchild would hold the pipe
}

TEST_F(ProcessTest, ExitWithABackgroundHolderDoesNotWaitForIt) {
  RunOptions options;
  options.timeout = 10s;
  auto started = clock_type::now();
  auto result = run_cmd(sh("sleep 100 & echo $!; echo done"), options);
  EXPECT_LT(clock_type::now() - started, 5s);  // well before the 10 s limit
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, ExitStatus::exited(0));
  pid_t background = std::stoi(result.out);
  EXPECT_NE(result.out.find("done\n"), std::string::npos);
  // Only a timeout kills the group; a clean exit leaves the rest alone.
  EXPECT_TRUE(running(background));
  ::kill(background, SIGKILL);
}

TEST_F(ProcessTest, RunCapsOutputStdinIsNullAndNoLimitWaits) {
  RunOptions capped;
  capped.max_stdout = 1000;
  capped.max_stderr = 10;
  auto big = run_cmd(sh("head -c 300000 /dev/zero; echo 0123456789abcdef >&2"), capped);
  EXPECT_EQ(big.status, ExitStatus::exited(0));  // never blocked on a full pipe
  EXPECT_EQ(big.out.size(), 1000u);
  EXPECT_TRUE(big.out_truncated);
  EXPECT_EQ(big.err, "0123456789");
  EXPECT_TRUE(big.err_truncated);

  Command cat = sh("cat; echo end");
  cat.in = Stdio::Pipe;  // overridden: a hook never reads the broker's input
  auto result = run_cmd(cat);
  EXPECT_EQ(result.out, "end\n");
  EXPECT_FALSE(result.out_truncated);

  // Output closed early, exit later: still waits for the exit.
  auto late = run_cmd(sh("exec >&- 2>&-; sleep 0.2; exit 4"));
  EXPECT_EQ(late.status, ExitStatus::exited(4));
}

TEST_F(ProcessTest, PtyRoundTripWithControllingTerminal) {
  Command cmd = sh("stty size; read line; echo \"got:$line\"; exec 3</dev/tty && echo has-ctty");
  auto pty = spawn_pty(io_.get_executor(), cmd, WindowSize{30, 100});
  EXPECT_EQ(group_of(pty.child.pid()), pty.child.pid());
  auto transcript = run([&]() -> asio::awaitable<std::string> {
    co_await asio::async_write(pty.terminal, asio::buffer(std::string("hello\n")), asio::use_awaitable);
    std::string text;
    char buf[256];
    while (text.find("has-ctty") == std::string::npos) {
      auto [ec, n] = co_await pty.terminal.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      text.append(buf, n);
      if (ec) break;  // EIO once the child side closed
    }
    co_return text;
  }());
  EXPECT_NE(transcript.find("30 100"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("got:hello"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("has-ctty"), std::string::npos) << transcript;
  EXPECT_EQ(run(pty.child.wait()), ExitStatus::exited(0));
}

}  // namespace
}  // namespace velmar::base::process

namespace velmar::base::process {
namespace {

pid_t session_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return -1;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  char state;
  long ppid, pgrp, session;
  rest >> state >> ppid >> pgrp >> session;
  return static_cast<pid_t>(session);
}

// Reads the pty until it has printed a line "<tag><pid>" for each tag; the
// pids in the tags' order.
asio::awaitable<std::vector<pid_t>> read_pids(asio::posix::stream_descriptor& terminal, std::string tags) {
  std::string text;
  char buf[256];
  std::vector<pid_t> pids(tags.size(), 0);
  while (std::find(pids.begin(), pids.end(), 0) != pids.end()) {
    auto [ec, got] = co_await terminal.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    text.append(buf, got);
    if (ec) break;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto at = line.empty() ? std::string::npos : tags.find(line.front());
      if (at == std::string::npos || line.size() < 2) continue;
      if (line.find_first_not_of("0123456789", 1) == std::string::npos) pids[at] = std::stoi(line.substr(1));
    }
  }
  co_return pids;
}

// A job-control shell puts each background job in a group of its own: the
// group kill misses it, the session kill does not, and a process that left
// the session is never reached.
TEST_F(ProcessTest, SessionSignalReachesEveryGroupOfThePtySessionOnly) {
  Command cmd = sh("set -m; sleep 100 & echo J$!; setsid sh -c 'echo E$$; exec sleep 100' & sleep 100");
  auto pty = spawn_pty(io_.get_executor(), cmd);
  const auto pids = run(read_pids(pty.terminal, "JE"));
  ASSERT_EQ(pids.size(), 2u);
  const pid_t job = pids[0], escaped = pids[1];
  auto deadline = clock_type::now() + 2s;
  while (group_of(job) == pty.child.pid() && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_NE(group_of(job), pty.child.pid());
  ASSERT_EQ(session_of(job), pty.child.pid());
  ASSERT_NE(session_of(escaped), pty.child.pid());
  EXPECT_TRUE(pty.child.signal_group(SIGKILL));
  EXPECT_FALSE(gone_within(job, 300ms));  // the group kill misses the job
  EXPECT_TRUE(pty.child.signal_session(SIGKILL));
  EXPECT_TRUE(gone_within(job, 2000ms));
  EXPECT_TRUE(running(escaped));
  ::kill(escaped, SIGKILL);
  EXPECT_EQ(run(pty.child.wait()), ExitStatus::signaled(SIGKILL));
  // Reaped: the session number is no longer ours to signal.
  run(pty.child.stop(100ms));
  EXPECT_FALSE(pty.child.signal_session(0));
}

// A child without a pseudo-terminal shares the broker's session: nothing is
// signalled (the broker itself would be).
// Faults: a watch readable while the leader runs, one that never turns
// readable, or one that reaps (try_wait then has no status to give).
TEST_F(ProcessTest, TheExitWatchTurnsReadableOnceTheLeaderHasExited) {
  Child child = Child::spawn(io_.get_executor(), sh("sleep 100"));
  auto watch = child.exit_watch(io_.get_executor());
  auto readable_within = [&](int ms) {
    pollfd p{watch.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
  };
  EXPECT_FALSE(readable_within(200)) << "readable while the leader runs";
  EXPECT_FALSE(child.try_wait());
  ASSERT_TRUE(child.signal(SIGKILL));
  EXPECT_TRUE(readable_within(5000)) << "not readable after the leader exited";
  const auto status = child.try_wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), std::optional<int>(SIGKILL));
  EXPECT_TRUE(readable_within(0)) << "it stays readable for the next wait";
}

TEST_F(ProcessTest, SessionSignalRefusesAChildWithoutASessionOfItsOwn) {
  Child child = Child::spawn(io_.get_executor(), sh("sleep 100"));
  EXPECT_FALSE(child.signal_session(0));
  EXPECT_TRUE(running(child.pid()));
}

}  // namespace
}  // namespace velmar::base::process

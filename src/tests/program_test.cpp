// Runs the velmar program itself and checks what it prints and how it ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/http/websocket.hpp"
#include "src/ctl.hpp"
#include "test/support/free_port.hpp"
#include "test/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// What one run left behind. Death by a signal also gives -1, as does a failed start, so a crash
// cannot pass for an exit code.
struct Outcome {
  int status = -1;  // -1: killed at the deadline
  std::string out;
  std::string err;
};

// A started program whose two streams are still to be read.
struct Started {
  // -1 marks a failed start, for which collect() returns a default Outcome without touching the
  // descriptors. Otherwise collect() closes both descriptors and reaps the process, so a Started
  // can be collected once.
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};

// Starts the program with exactly `env` (plus the sanitizer settings of this
// test, if any).
Started start_velmar(const std::vector<std::string>& args, std::vector<std::string> env) {
  env.push_back("PATH=/usr/bin:/bin");
  // A sanitized program needs the same options as this test. A variable that is unset here is left
  // out, not passed on as an empty one.
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  }
  std::vector<char*> argv{const_cast<char*>(VELMAR_PROGRAM)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // The pointers are taken after the last push_back on env. Growing the vector later would move
  // its strings and leave envp pointing at freed memory.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  // run_all starts programs from several threads at once. Without O_CLOEXEC a program forked by
  // another thread would keep a copy of this write end open, and the reader here would see no end
  // of stream until that unrelated program ended. The copies dup2 makes do not carry the flag, so
  // the child keeps its own two.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  pid_t pid = fork();
  // Other threads may hold the allocator's lock at the moment of the fork. The child therefore
  // allocates nothing: argv and envp were built before, and open, dup2, execve and _exit are
  // async-signal-safe.
  if (pid == 0) {
    // Standard input is at its end from the first read, so a command that reads it cannot wait for
    // a terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execve(VELMAR_PROGRAM, argv.data(), envp.data());
    // A failed execve shows up as status 127 with empty streams. _exit skips the exit handlers and
    // the stdio buffers copied from the test process.
    _exit(127);
  }
  // While the parent holds a write end, its own read on that pipe would not reach the end of the
  // stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  return {pid, out_pipe[0], err_pipe[0]};
}

// Collects both streams of a started program and waits at most `timeout`.
Outcome collect(const Started& started, std::chrono::milliseconds timeout) {
  const pid_t pid = started.pid;
  if (pid < 0) return {};

  Outcome result;
  // One fixed point in time, from which the remaining wait is worked out anew in each round. A
  // program that keeps printing cannot stretch its limit that way.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Both streams are watched together. Reading one to its end first could hang: the program may be
  // blocked writing to the other, whose pipe is full.
  pollfd fds[2] = {{started.out_fd, POLLIN, 0}, {started.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool timed_out = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Judged before poll, because poll takes a negative time-out as "wait without limit". The cast
    // drops fractions, so less than one millisecond left counts as over.
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // poll skips an entry whose fd is -1, which is how a finished stream drops out. The test is
      // against 0 and not POLLIN because a closed pipe may report POLLHUP alone, and its end still
      // has to be read.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // The end of a stream comes when its last writer closes it, not when the program exits. A
        // process started by the program that still holds the stream keeps this loop going up to
        // the deadline.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // Has to come before waitpid, which would otherwise block on a program that is still running.
  // The waitpid then reaps the killed process as well.
  if (timed_out) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // For example, exit(2) gives 2, a segmentation fault gives -1, and a run past its deadline gives
  // -1 however it ended.
  result.status = !timed_out && WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

// With the default env the program sees PATH and the sanitizer settings and nothing else, not even
// HOME. Settings from the developer's shell cannot change a result.
Outcome run_velmar(const std::vector<std::string>& args, std::vector<std::string> env = {},
                   std::chrono::milliseconds timeout = 20s) {
  return collect(start_velmar(args, std::move(env)), timeout);
}

// Runs one invocation per element at once (each program start is slow under
// the sanitizers) and returns the outcomes in order.
template <class Cases, class Launch>
std::vector<Outcome> run_all(const Cases& cases, Launch launch) {
  std::vector<std::future<Outcome>> pending;
  // std::launch::async forces a thread per case; the default policy may defer the calls and run
  // them one after another. `launch` is shared by these threads, so it must not change common
  // state. The references stay valid because the results are all collected before run_all returns.
  for (const auto& c : cases) pending.push_back(std::async(std::launch::async, [&c, &launch] { return launch(c); }));
  std::vector<Outcome> out;
  // Collected in the order of the cases, whichever finishes first, so outcome i belongs to case i.
  for (auto& f : pending) out.push_back(f.get());
  return out;
}

// Rebuilds the command line for failure messages. Nothing is quoted, so an argument with spaces is
// not told apart from two arguments.
std::string joined(const std::vector<std::string>& args) {
  std::string s = "velmar";
  for (const auto& a : args) s += " " + a;
  return s;
}

// These texts are constants because a command's text is expected both on its own page and in the
// command list of the level above.
constexpr const char* kMcpHelp =
    "MCP add-on operations (VLM MCP Adapter ADR): interactive and operational actions for MCP components. "
    "Long-running serving is config-driven (`[mcp]` in config.toml + `velmar run`); these subcommands cover "
    "interactive logins and standalone/dev serving";
constexpr const char* kGmailHelp =
    "Native Gmail adapter (Capability Plugin, ADR §6.1/§6.5): the six-tool read+drafts Gmail profile served from "
    "Gmail's GA REST API as a loopback Streamable HTTP MCP server. Register it in mcp.json as a `\"type\": \"http\"` "
    "entry pointing at http://<listen>/mcp";
constexpr const char* kServeHelp =
    "Serve the adapter over loopback Streamable HTTP (non-loopback addresses are refused — same trust model as the "
    "VLM MCP Facade). Requires GMAIL_OAUTH_CLIENT_ID (+ optional GMAIL_OAUTH_CLIENT_SECRET) in the environment for "
    "token refresh";
constexpr const char* kLoginHelp =
    "Google OAuth paste-back login requesting offline access, so a refresh token is stored and headless deployments "
    "survive token expiry";

enum class Stream { Out, Err };

// The texts in `contains` are looked for one by one, so neither their order nor what stands
// between them is judged.
struct Case {
  std::vector<std::string> args;
  int status;
  Stream stream;                     // where the text goes; the other stream stays empty
  std::vector<std::string> contains;
};

// The stream that should stay silent must be exactly empty, which also catches a stray log line.
// Since the long help texts are searched for as one piece, a help page that wrapped them at a line
// width would fail here.
void check(const Case& c, const Outcome& o) {
  const std::string& text = c.stream == Stream::Out ? o.out : o.err;
  const std::string& other = c.stream == Stream::Out ? o.err : o.out;
  EXPECT_EQ(o.status, c.status) << joined(c.args) << "\nstdout: " << o.out << "\nstderr: " << o.err;
  EXPECT_EQ(other, "") << joined(c.args) << ": text on the wrong stream";
  for (const auto& want : c.contains) {
    EXPECT_NE(text.find(want), std::string::npos) << joined(c.args) << ": missing \"" << want << "\" in\n" << text;
  }
}

// Asking for help succeeds on standard output with 0, while leaving out a required sub-command
// prints the page as an error with 2. The rows cover both, so the stream matters as much as the
// text.
TEST(Program, HelpPages) {
  const Case cases[] = {
      {{"--help"},
       0,
       Stream::Out,
       {"Multi-platform ACP agent broker (Discord, Slack)", "Usage: velmar", "Run the bot (default)",
        "Launch the interactive setup wizard", "agentcore-bridge", "Internal: AgentCore WebSocket shell bridge (ACP↔WebSocket)",
        "Set a runtime value (e.g. thread.name)", "Get a runtime value", kMcpHelp, "help", "-h, --help",
        "-V, --version"}},
      {{"run", "--help"},
       0,
       Stream::Out,
       {"Usage: velmar run", "-c, --config <CONFIG>",
        "Config file path or URL — local path, https://, http://, or s3://<bucket>/<key> (default: config.toml)"}},
      {{"setup", "-h"},
       0,
       Stream::Out,
       {"-o, --output <OUTPUT>", "Output file path for generated config (default: config.toml)"}},
      {{"agentcore-bridge", "--help"},
       0,
       Stream::Out,
       {"--runtime-arn <RUNTIME_ARN>", "AgentCore Runtime ARN", "--region <REGION>", "AWS region [default: us-east-1]",
        "--command <COMMAND>",
        "ACP agent command to run in the PTY (default: kiro-cli acp --trust-all-tools) [default: kiro-cli acp "
        "--trust-all-tools]"}},
      {{"set", "--help"},
       0,
       Stream::Out,
       {"<KEY>", "Key to set (e.g. thread.name)", "<VALUE>", "Value to set", "--thread <THREAD>", "Target thread/channel ID"}},
      {{"get", "--help"}, 0, Stream::Out, {"<KEY>", "Key to get (e.g. thread.name)", "--thread <THREAD>"}},
      {{"mcp", "--help"}, 0, Stream::Out, {kMcpHelp, "gmail-native", kGmailHelp, "help"}},
      {{"mcp", "gmail-native", "-h"}, 0, Stream::Out, {kGmailHelp, kServeHelp, kLoginHelp}},
      {{"mcp", "gmail-native", "serve", "--help"},
       0,
       Stream::Out,
       {kServeHelp, "--listen <LISTEN>", "Loopback address to listen on [default: 127.0.0.1:8850]"}},
      {{"mcp", "gmail-native", "login", "--help"},
       0,
       Stream::Out,
       {kLoginHelp, "--redirect-uri <REDIRECT_URI>",
        "Redirect URI pre-registered on the OAuth client [default: http://localhost:53692/callback]"}},
      // The help sub-command at every level that has sub-commands.
      {{"help", "mcp", "gmail-native", "login"}, 0, Stream::Out, {kLoginHelp}},
      {{"mcp", "help", "gmail-native"}, 0, Stream::Out, {kGmailHelp}},
      {{"mcp", "gmail-native", "help", "serve"}, 0, Stream::Out, {kServeHelp}},
      // A level that needs a sub-command shows its help as an error.
      {{"mcp"}, 2, Stream::Err, {kMcpHelp, "Usage: velmar mcp"}},
      {{"mcp", "gmail-native"}, 2, Stream::Err, {kGmailHelp, "Usage: velmar mcp gmail-native"}},
  };
  auto outcomes = run_all(cases, [](const Case& c) { return run_velmar(c.args); });
  for (std::size_t i = 0; i < std::size(cases); ++i) check(cases[i], outcomes[i]);
}

TEST(Program, HelpIsTheSameHowEverAskedAndVersionIsTopLevelOnly) {
  // The checks below go by position: 0 to 2 are the top-level page asked for in three ways, 3 and
  // 4 the mcp page, 5 and 6 the version, 7 the page of run. A new line belongs at the end.
  const std::vector<std::vector<std::string>> lines = {{"--help"}, {"-h"},        {"help"},        {"mcp", "help"},
                                                       {"mcp", "--help"}, {"-V"}, {"--version"}, {"run", "--help"}};
  auto o = run_all(lines, [](const std::vector<std::string>& args) { return run_velmar(args); });
  EXPECT_EQ(o[1].out, o[0].out) << "there is no separate long help";
  EXPECT_EQ(o[2].out, o[0].out);
  EXPECT_EQ(o[3].out, o[4].out);
  for (int i : {5, 6}) {
    EXPECT_EQ(o[i].status, 0);
    EXPECT_EQ(o[i].out, "velmar 0.10.0\n");
    EXPECT_EQ(o[i].err, "");
  }
  // find and rfind agree when the text occurs no more than once. That it occurs at all is checked
  // by HelpPages.
  EXPECT_EQ(o[0].out.find("-V, --version"), o[0].out.rfind("-V, --version"));
  EXPECT_EQ(o[7].out.find("--version"), std::string::npos) << "only the top level has a version";
}

TEST(Program, ParseErrorsShowUsageWithStatus2) {
  // Mostly two things are sought: the word at fault and the usage line of the deepest command
  // reached, so `mcp -V` must show the usage of `velmar mcp`. Repeated options are refused in
  // whichever spelling they come, such as `--config=a --config b` or `--thread 1 --thread=2`.
  const Case cases[] = {
      {{"foo"}, 2, Stream::Err, {"foo", "Usage: velmar"}},
      {{"--bogus"}, 2, Stream::Err, {"--bogus", "Usage: velmar"}},
      {{"run", "--version"}, 2, Stream::Err, {"--version", "Usage: velmar run"}},
      {{"mcp", "-V"}, 2, Stream::Err, {"-V", "Usage: velmar mcp"}},
      {{"--config", "x", "run"}, 2, Stream::Err, {"--config", "Usage: velmar"}},
      {{"run", "setup"}, 2, Stream::Err, {"setup", "Usage: velmar run"}},
      {{"run", "--config"}, 2, Stream::Err, {"--config", "Usage: velmar run"}},
      {{"run", "-c", "a", "-c", "b"}, 2, Stream::Err, {"cannot be used multiple times", "Usage: velmar run"}},
      {{"run", "--config=a", "--config", "b"}, 2, Stream::Err, {"cannot be used multiple times"}},
      {{"mcp", "gmail-native", "serve", "--listen", "a", "--listen", "b"}, 2, Stream::Err, {"--listen", "multiple"}},
      {{"get", "k", "--thread", "1", "--thread=2"}, 2, Stream::Err, {"--thread", "multiple"}},
      {{"set"}, 2, Stream::Err, {"KEY", "Usage: velmar set"}},
      {{"set", "thread.name"}, 2, Stream::Err, {"VALUE", "Usage: velmar set"}},
      {{"set", "a", "b", "c"}, 2, Stream::Err, {"'c'", "Usage: velmar set"}},
      {{"get"}, 2, Stream::Err, {"KEY", "Usage: velmar get"}},
      {{"agentcore-bridge"}, 2, Stream::Err, {"--runtime-arn", "Usage: velmar agentcore-bridge"}},
      {{"mcp", "nope"}, 2, Stream::Err, {"nope", "Usage: velmar mcp"}},
      {{"help", "nope"}, 2, Stream::Err, {"nope", "Usage: velmar help"}},
      {{"help", "mcp", "nope"}, 2, Stream::Err, {"nope"}},
  };
  auto outcomes = run_all(cases, [](const Case& c) { return run_velmar(c.args); });
  for (std::size_t i = 0; i < std::size(cases); ++i) check(cases[i], outcomes[i]);
}

// The part both Gmail commands share. The tests put "gmail-native: " or "gmail-native login: " in
// front of it.
constexpr const char* kNoGmailClient =
    "GMAIL_OAUTH_CLIENT_ID is not set \u2014 pass it via the `env` block of the gmail-native entry in mcp.json (and to "
    "`gmail-native login`)\n";

TEST(Program, StartFailuresEndWithStatus1) {
  // `err` is compared as a whole, line end included, so an extra line of output fails the row.
  struct Failing {
    std::vector<std::string> args;
    std::string err;
  };
  const Failing cases[] = {
      // A missing configuration is run's first failure.
      {{"run", "-c", "/nonexistent-velmar-test/other.toml"},
       "Error: failed to read /nonexistent-velmar-test/other.toml: No such file or directory\n"},
      // The Gmail commands use their one-line form; the address is judged
      // before the client id.
      {{"mcp", "gmail-native", "serve"}, std::string("gmail-native: ") + kNoGmailClient},
      {{"mcp", "gmail-native", "serve", "--listen", "0.0.0.0:8850"},
       "gmail-native: refusing to bind 0.0.0.0:8850: the VLM MCP facade is loopback-only (use 127.0.0.1 or [::1])\n"},
      {{"mcp", "gmail-native", "serve", "--listen", "localhost:8850"},
       "gmail-native: invalid listen address \"localhost:8850\" (expected ip:port): invalid IP address syntax\n"},
      {{"mcp", "gmail-native", "login"}, std::string("gmail-native login: ") + kNoGmailClient},
  };
  // No row sets a client id, and none can come in from outside, since the program gets the
  // variables listed here plus those start_velmar adds.
  auto outcomes = run_all(cases, [](const Failing& c) { return run_velmar(c.args, {"HOME=/tmp"}); });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Outcome& o = outcomes[i];
    EXPECT_EQ(o.status, 1) << joined(c.args);
    EXPECT_EQ(o.err, c.err) << joined(c.args);
    EXPECT_EQ(o.out, "") << joined(c.args) << ": nothing passes the default filter";
  }
}

// The entry logs the sub-command it dispatches at debug level, target velmar::main.
constexpr const char* kDispatchLine = "velmar::main: dispatching sub-command command=set";
// `set` with no broker behind the socket path fails the same way every time.
constexpr const char* kNoSocket = "/nonexistent-velmar-test/ctl.sock";
// The directory of the socket path does not exist, so connect fails with ENOENT, and that is the
// reason the message carries. A socket file without a listener would give a different reason.
constexpr const char* kNoBroker =
    "Error: cannot connect to velmar at /nonexistent-velmar-test/ctl.sock: No such file or directory (is `velmar run` "
    "running? It opens this socket only with [discord] or [slack] configured)\n";

TEST(Program, LogFilterFromVelmarLog) {
  // An absent filter leaves VELMAR_LOG unset, while "" sets it to an empty value. These are two
  // different environments that must behave the same.
  struct LogCase {
    std::optional<std::string> filter;
    bool shown;
    const char* fault;
  };
  // The line sought has level debug and target velmar::main. With "velmar=debug,velmar::main=info"
  // both directives match, the longer one decides, and info hides the line. With
  // "velmar::main=debug,velmar=info" the longer one says debug and the line shows, whatever the
  // order.
  const LogCase cases[] = {
      {std::nullopt, false, "default must be velmar=info"},
      {"", false, "an empty filter must give the default"},
      {"velmar=debug", true, "target directive"},
      {"debug", true, "bare level"},
      {"velmar::main=debug", true, "full target"},
      {"velmar=info,velmar::main=debug", true, "longest prefix must win"},
      {"velmar::main=debug,velmar=info", true, "longest prefix must win in any order"},
      {"velmar=debug,velmar::main=info", false, "longest prefix must win over a shorter looser one"},
      {"other=debug", false, "unmatched target must stay off"},
      {"velmar=chatty", false, "invalid filter must give the default"},
      {"velmar=debug,[bad", false, "one bad directive invalidates the filter"},
  };
  auto outcomes = run_all(cases, [](const LogCase& c) {
    // The dead socket path makes `set` fail alike in the rows, so status and standard error stay
    // fixed and the log output is what varies.
    std::vector<std::string> env{"NO_COLOR=1", std::string("VELMAR_SOCK=") + kNoSocket};
    if (c.filter) env.push_back("VELMAR_LOG=" + *c.filter);
    return run_velmar({"set", "k", "v"}, env);
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Outcome& o = outcomes[i];
    std::string label = c.filter ? "VELMAR_LOG=" + *c.filter : "VELMAR_LOG unset";
    EXPECT_EQ(o.out.find(kDispatchLine) != std::string::npos, c.shown) << label << ": " << c.fault << "\n" << o.out;
    EXPECT_EQ(o.status, 1) << label;
    // An invalid filter is not reported anywhere.
    EXPECT_EQ(o.err, kNoBroker) << label;
  }
}

TEST(Program, LogLineFormatAndColour) {
  // Used with regex_match, which has to cover the whole output: exactly one line, six digits of
  // fraction and the Z of UTC.
  const std::regex line_re(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{6}Z DEBUG velmar::main: dispatching sub-command command=set\n)");
  // A local time zone far from UTC catches a timestamp in local time.
  Outcome plain = run_velmar({"set", "k", "v"}, {"VELMAR_LOG=velmar=debug", "NO_COLOR=1", "TZ=Pacific/Kiritimati", std::string("VELMAR_SOCK=") + kNoSocket});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(plain.out, m, line_re)) << plain.out;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so a stamp of 2030-03 becomes 130 and 2.
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // timegm reads the fields as UTC whatever zone the test runs in. Kiritimati is 14 hours ahead,
  // so a local stamp would be off by 50400 seconds, while the 120 allowed leave room for a slow
  // start.
  EXPECT_LT(std::abs(static_cast<long>(timegm(&tm) - std::time(nullptr))), 120L) << "timestamp must be UTC";

  struct ColourCase {
    std::optional<std::string> no_color;
    bool coloured;
  };
  // What counts is whether NO_COLOR has a non-empty value, not what it says: "0" and "false"
  // switch colour off too, unset and empty leave it on. The output is a pipe in these runs, so
  // colour does not depend on a terminal.
  const ColourCase cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"0", false}, {"false", false}};
  auto outcomes = run_all(cases, [](const ColourCase& c) {
    std::vector<std::string> env{"VELMAR_LOG=velmar=debug", std::string("VELMAR_SOCK=") + kNoSocket};
    if (c.no_color) env.push_back("NO_COLOR=" + *c.no_color);
    return run_velmar({"set", "k", "v"}, env);
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Outcome& o = outcomes[i];
    std::string label = c.no_color ? "NO_COLOR=" + *c.no_color : "NO_COLOR unset";
    EXPECT_EQ(o.out.find("\x1b[") != std::string::npos, c.coloured) << label << "\n" << o.out;
    // Removes sequences such as ESC[2m. What is left must match the plain format again in full.
    std::string stripped = std::regex_replace(o.out, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_TRUE(std::regex_match(stripped, line_re)) << label << ": colour must only add escapes\n" << stripped;
  }
}

TEST(Program, GmailCommandsLogToStandardOutput) {
  // The missing client id ends the command early. Standard error is compared exactly, so a log
  // line that strayed there would fail the test as surely as one missing from standard output.
  Outcome o = run_velmar({"mcp", "gmail-native", "serve"}, {"VELMAR_LOG=debug", "NO_COLOR=1"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("velmar::main: dispatching sub-command command=mcp"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, std::string("gmail-native: ") + kNoGmailClient);
}

TEST(Program, BridgeKeepsStandardOutputForProtocolFrames) {
  // Standard input is /dev/null: the bridge ends at once, in order.
  Outcome o = run_velmar({"agentcore-bridge", "--runtime-arn", "arn:x"}, {"VELMAR_LOG=debug", "NO_COLOR=1"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "") << "a log line on standard output would corrupt the ACP stream";
  EXPECT_NE(o.err.find("velmar::main: dispatching sub-command command=agentcore-bridge"), std::string::npos) << o.err;
}

}  // namespace

namespace {

// Answers like a broker would, and remembers the thread ids it was sent.
class EchoHandler final : public velmar::app::ctl::CtlHandler {
 public:
  boost::asio::awaitable<velmar::app::ctl::Response> handle_set(std::string key, std::string value,
                                                               std::optional<std::string> thread) override {
    threads.push_back(thread.value_or("<none>"));
    if (key == "bad") co_return velmar::app::ctl::Response{false, "unknown key: bad", std::nullopt};
    co_return velmar::app::ctl::Response{true, key + " set to: " + value, std::nullopt};
  }
  boost::asio::awaitable<velmar::app::ctl::Response> handle_get(std::string key, std::optional<std::string> thread) override {
    threads.push_back(thread.value_or("<none>"));
    // A success with an empty message. `get` prints the message bare, so the expected output is a
    // lone line end without the tick that `set` shows.
    if (key == "empty") co_return velmar::app::ctl::Response{true, "", std::nullopt};
    co_return velmar::app::ctl::Response{false, key + " get not yet supported", std::nullopt};
  }
  // Written on the runtime's thread and read by the test. The handler records before it answers,
  // and the test reads after the client program has ended, so the two do not overlap.
  std::vector<std::string> threads;
};

TEST(Program, SetAndGetTalkToTheControlSocket) {
  velmar::test::TempDir dir;
  const std::string sock = (dir / "ctl.sock").string();
  const std::string env_sock = "VELMAR_SOCK=" + sock;

  // Nobody listening yet.
  Outcome none = run_velmar({"set", "thread.name", "x"}, {env_sock});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: cannot connect to velmar at " + sock +
                          ": No such file or directory (is `velmar run` running? It opens this socket only with "
                          "[discord] or [slack] configured)\n");

  // Declared before the handler and the server, so the server is destroyed while its runtime still
  // exists.
  velmar::base::async::Runtime rt{1};
  auto handler = std::make_shared<EchoHandler>();
  auto server = velmar::app::ctl::spawn_server_at(rt.executor(), sock, handler);
  ASSERT_TRUE(server->listening());

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out, err, thread;
  };
  // Where the thread comes from: --thread 42 wins over VELMAR_THREAD_ID=7, the variable counts
  // when the option is absent, an empty variable is passed on as an empty thread, and with neither
  // the request has none. A refusal goes to standard error with status 1.
  const Row rows[] = {
      {{"set", "thread.name", "hi", "--thread", "42"}, {"VELMAR_THREAD_ID=7"}, 0, "\u2713 thread.name set to: hi\n", "", "42"},
      {{"set", "thread.name", "hi"}, {"VELMAR_THREAD_ID=7"}, 0, "\u2713 thread.name set to: hi\n", "", "7"},
      {{"set", "thread.name", "hi"}, {"VELMAR_THREAD_ID="}, 0, "\u2713 thread.name set to: hi\n", "", ""},
      {{"set", "bad", "v"}, {}, 1, "", "\u2717 unknown key: bad\n", "<none>"},
      {{"get", "agent.status"}, {}, 1, "", "\u2717 agent.status get not yet supported\n", "<none>"},
      {{"get", "empty"}, {}, 0, "\n", "", "<none>"},
  };
  // One row at a time and not through run_all, because threads.back() has to be the entry of the
  // row just run.
  for (const auto& r : rows) {
    auto env = r.env;
    env.push_back(env_sock);
    Outcome o = run_velmar(r.args, env);
    EXPECT_EQ(o.status, r.status) << joined(r.args);
    EXPECT_EQ(o.out, r.out) << joined(r.args);
    EXPECT_EQ(o.err, r.err) << joined(r.args);
    ASSERT_FALSE(handler->threads.empty());
    EXPECT_EQ(handler->threads.back(), r.thread) << joined(r.args);
  }
}

// `velmar run` with the ACP endpoint switched on and nothing else: "/acp"
// is mounted on the loopback bind beside "/health", "/statusz", "/" and the
// LINE route, and the program stops on SIGTERM.
TEST(Program, RunServesTheUnifiedServerWithTheAcpEndpointAndStopsOnSigterm) {
  velmar::test::TempDir home;
  velmar::test::write_file(home / "config.toml", "[agent]\ncommand = \"cat\"\n");
  // Chosen ahead of the start because the same number goes into GATEWAY_LISTEN and into the
  // client's URLs.
  const std::uint16_t port = velmar::test::free_loopback_port();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Started velmar = start_velmar({"run", "--config", (home / "config.toml").string()},
                                {"HOME=" + home.path().string(), "VELMAR_ACP_ENABLED=1",
                                 "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port), "VELMAR_LOG=velmar=info"});
  ASSERT_GT(velmar.pid, 0);

  velmar::base::async::Runtime rt{1};
  velmar::base::http::Client client(rt.executor());
  auto send = [&](std::string method, std::string path) {
    velmar::base::http::Request req;
    req.method = std::move(method);
    req.url = base + path;
    req.timeout = 5s;
    return rt.block_on(client.fetch(std::move(req)));
  };
  bool up = false;
  // Until the program listens, the request throws and the loop sleeps 20 ms before the next try.
  // After 20 s it gives up with `up` still false.
  for (auto end = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < end;) {
    try {
      up = send("GET", "/health").body == "ok";
    } catch (...) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // A failed start is not asserted yet. The program has to be stopped and its output collected
  // first; an ASSERT here would leave it running and give no hint of why it did not answer.
  if (up) {
    auto statusz = send("GET", "/statusz");
    EXPECT_EQ(statusz.status, 200);
    EXPECT_NE(statusz.body.find("\"status\":\"ok\""), std::string::npos) << statusz.body;
    auto root = send("GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_NE(root.body.find("<dl><dt>ACP</dt><dd>enabled</dd></dl>"), std::string::npos) << root.body;
    auto line = send("POST", "/webhook/line");
    // No LINE signature was sent, so the request is turned away. A 401 where an unmounted route
    // would give 404 shows that the route is there.
    EXPECT_EQ(line.status, 401);
    EXPECT_EQ(line.body, "");
    // A plain GET without the upgrade headers. The next test expects 404 for the same path when it
    // is not mounted, so 400 proves the route exists.
    EXPECT_EQ(send("GET", "/acp").status, 400) << "a WebSocket route";
  }
  ::kill(velmar.pid, SIGTERM);
  // Reads the output from the start of the program on: the pipes have held it until now. What is
  // logged before this point must therefore fit into them, or the program would block while
  // writing.
  Outcome o = collect(velmar, 20s);
  ASSERT_TRUE(up) << "no /health answer\nstdout: " << o.out << "\nstderr: " << o.err;
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("unified: ACP server endpoint enabled at /acp"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("ACP endpoint NOT mounted"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("unified: line adapter enabled"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("velmar shut down"), std::string::npos) << o.out;
}


// Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// With VELMAR_ACP_ENABLED the endpoint is mounted on a loopback address with
// the warnings its settings call for, and refused (404) elsewhere without a
// key; the chat page comes and goes with it, and its address is logged. A
// connection shows on "/statusz" while it lasts. No key appears in any line,
// even with the frame trace on.
TEST(Program, RunMountsTheAcpEndpointOnlyWhereItsKeysAllowIt) {
  velmar::test::TempDir home;
  velmar::test::write_file(home / "config.toml", "[agent]\ncommand = \"cat\"\n");
  // A recognisable text that can be searched for in the log. It is 36 bytes long, above the least
  // length of 32, so the program accepts it as a key.
  const std::string kPlantedKey = "planted-acp-auth-key-4711-0123456789";
  // Lines in `logged` must appear exactly once and those in `not_logged` not at all. The control
  // key of the first row has 21 bytes, fewer than the 32 its warning asks for, and its text is on
  // that row's forbidden list.
  const struct {
    const char* name;
    std::string host;  // the client always connects to 127.0.0.1
    std::vector<std::string> env;
    bool mounted;
    std::vector<std::string> logged;
    std::vector<std::string> not_logged;
  } cases[] = {
      {"loopback without a key, trace on",
       "127.0.0.1",
       {"VELMAR_ACP_TRACE=1", "VELMAR_ACP_CONTROL_KEY=short-planted-control", "VELMAR_RUNTIME_JOBS=  "},
       true,
       {"unified: ACP server endpoint enabled at /acp",
        "ACP endpoint accepts unauthenticated local clients (keyless loopback mode); set VELMAR_ACP_AUTH_KEY to "
        "require a key",
        "VELMAR_ACP_TRACE is on: /acp frames are written to the debug log",
        "VELMAR_ACP_AUTH_KEY not set \xE2\x80\x94 /acp is only served on a loopback bind",
        "VELMAR_ACP_CONTROL_KEY ignored: it must be at least 32 bytes long and differ from VELMAR_ACP_AUTH_KEY"},
       {"plain WebSocket", "short-planted-control", "every user"}},
      // The IPv4-mapped form is not loopback to the rule, yet reaches only this machine.
      {"non-loopback without a key", "[::ffff:127.0.0.1]", {}, false,
       {"unified: ACP endpoint NOT mounted: VELMAR_ACP_AUTH_KEY is required to serve /acp on a non-loopback address "
        "([::ffff:127.0.0.1]:"},
       {"ACP server endpoint enabled"}},
      {"non-loopback with a key", "[::ffff:127.0.0.1]", {"VELMAR_ACP_AUTH_KEY=" + kPlantedKey}, true,
       {"unified: ACP server endpoint enabled at /acp",
        "ACP endpoint is served over plain WebSocket on a non-loopback address; keys and prompts travel unencrypted "
        "unless a TLS-terminating proxy is in front listen=[::ffff:127.0.0.1]:"},
       {"keyless loopback mode", "VELMAR_ACP_AUTH_KEY not set", kPlantedKey}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = velmar::test::free_loopback_port();
    std::vector<std::string> env{"HOME=" + home.path().string(), "VELMAR_ACP_ENABLED=1",
                                 "GATEWAY_LISTEN=" + c.host + ":" + std::to_string(port), "VELMAR_LOG=velmar=trace",
                                 "NO_COLOR=1"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    Started velmar = start_velmar({"run", "--config", (home / "config.toml").string()}, env);
    ASSERT_GT(velmar.pid, 0);
    velmar::base::async::Runtime rt{1};
    velmar::base::http::Client client(rt.executor());
    auto get = [&](std::string path) {
      velmar::base::http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + path;
      req.timeout = 5s;
      return rt.block_on(client.fetch(std::move(req)));
    };
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < end;) {
      try {
        up = get("/health").body == "ok";
      } catch (...) {
        std::this_thread::sleep_for(20ms);
      }
    }
    std::vector<std::string> statusz;
    // -1 means not tried. Once the program is up, both values are overwritten by an HTTP status.
    int upgrade_status = -1;
    int chat_status = -1;
    if (up) {
      chat_status = get("/chat").status;
      // Gives 101 when the socket opens and `initialize` is answered with protocol version 1, 0
      // when it opens but the answer is a different one, and the HTTP status of the refusal when
      // the upgrade fails, such as 401.
      auto try_upgrade = [&](std::vector<velmar::base::http::Header> headers) {
        velmar::base::http::UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(port) + "/acp", std::move(headers)};
        // The request is a parameter and not a capture: parameters are kept in the coroutine's own
        // frame, whereas captures live in the lambda object.
        return rt.block_on([](velmar::base::http::UpgradeRequest r) -> boost::asio::awaitable<int> {
          try {
            auto ws = co_await velmar::base::http::connect_websocket(co_await boost::asio::this_coro::executor,
                                                                     std::move(r));
            co_await ws.send_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
            auto answer = co_await ws.receive();
            co_await ws.close();
            co_return answer && answer->data.find("\"protocolVersion\":1") != std::string::npos ? 101 : 0;
          } catch (const velmar::base::http::WebSocketError& e) {
            co_return e.status();
          }
        }(std::move(req)));
      };
      // Looks at the first variable of the row, so the auth key has to stay first in a row that
      // sets one.
      const bool keyed = !c.env.empty() && c.env[0].starts_with("VELMAR_ACP_AUTH_KEY=");
      if (c.mounted && keyed) {
        // The same request with and without the key, so the difference in status is due to the
        // header alone.
        EXPECT_EQ(try_upgrade({}), 401);
        EXPECT_EQ(try_upgrade({{"Authorization", "Bearer " + kPlantedKey}}), 101);
      }
      // While a connection is open "/statusz" counts it; after it, no more.
      std::vector<velmar::base::http::Header> headers;
      if (keyed) headers.push_back({"Authorization", "Bearer " + kPlantedKey});
      velmar::base::http::UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(port) + "/acp", std::move(headers)};
      velmar::base::http::Request during;
      during.url = "http://127.0.0.1:" + std::to_string(port) + "/statusz";
      during.timeout = 5s;
      auto open_one = [](velmar::base::http::UpgradeRequest r, velmar::base::http::Client& http,
                         velmar::base::http::Request status_req,
                         std::vector<std::string>& seen) -> boost::asio::awaitable<int> {
        try {
          auto ws = co_await velmar::base::http::connect_websocket(co_await boost::asio::this_coro::executor,
                                                                   std::move(r));
          co_await ws.send_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
          (void)co_await ws.receive();
          // Fetched inside the coroutine, between the answer to `initialize` and the close, when
          // the connection is certain to be open and known to the server. Once block_on has
          // returned it would be closed already.
          auto status = co_await http.fetch(std::move(status_req));
          seen.push_back(status.body);
          co_await ws.close();
        } catch (const velmar::base::http::WebSocketError& e) {
          // The path of the row without the endpoint: the upgrade is refused with 404 and nothing
          // is added to `seen`.
          co_return e.status();
        }
        co_return 101;
      };
      upgrade_status = rt.block_on(open_one(std::move(req), client, std::move(during), statusz));
      // The server notices the close a little later, so the count is polled up to 200 times, 20 ms
      // apart, about 4 s. The loop stops at the first 0, which makes the last element the final
      // state.
      for (int i = 0; i < 200; ++i) {
        statusz.push_back(get("/statusz").body);
        if (statusz.back().find("\"acp_connections\":0") != std::string::npos) break;
        std::this_thread::sleep_for(20ms);
      }
    }
    ::kill(velmar.pid, SIGTERM);
    Outcome o = collect(velmar, 20s);
    ASSERT_TRUE(up) << o.out << o.err;
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    if (c.mounted) {
      EXPECT_EQ(upgrade_status, 101);
      // Front and back are the states during and after the connection. Two elements at least
      // ensure they are not the same reading.
      ASSERT_GE(statusz.size(), 2u);
      EXPECT_NE(statusz.front().find("\"acp_connections\":1"), std::string::npos) << statusz.front();
      EXPECT_NE(statusz.back().find("\"acp_connections\":0"), std::string::npos) << statusz.back();
    } else {
      EXPECT_EQ(upgrade_status, 404);
    }
    EXPECT_EQ(chat_status, c.mounted ? 200 : 404);
    // The address is expected as configured, so the mapped form appears with its brackets even
    // though the client connects to 127.0.0.1.
    const std::string chat_line = "chat page: open http://" + c.host + ":" + std::to_string(port) + "/chat in a browser";
    EXPECT_EQ(count_of(o.out, chat_line), c.mounted ? 1u : 0u) << chat_line << "\n" << o.out;
    for (const auto& line : c.logged) EXPECT_EQ(count_of(o.out, line), 1u) << line << "\n" << o.out;
    for (const auto& line : c.not_logged) EXPECT_EQ(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  }
}

// The tunnel time-out is [mcp]'s tunnel_timeout_seconds, else 170 s (also
// for an [mcp] without the key): start-up warns exactly when the prompt idle
// limit does not exceed it, naming both.
TEST(Program, RunWarnsWhenTheTunnelTimeoutCannotTakeEffect) {
  velmar::test::TempDir home;
  const std::string kWarning = "[mcp] tunnel_timeout_seconds is at or above the ACP prompt idle timeout";
  // The warning is due when the idle limit is at or below the tunnel time-out. Against the default
  // of 170, limits of 30 and 170 warn and 171 does not. With 171 set in [mcp], a limit of 171
  // warns, which it would not if the setting were ignored. The row without a limit expects the
  // built-in one to be above 170.
  const struct {
    std::optional<std::string> idle;
    std::optional<std::string> mcp;  // the [mcp] section's own lines; none: no section
    std::string configured;
    std::optional<std::string> ceiling;  // none: no warning
  } cases[] = {{"30", std::nullopt, "170", "30"},
               {"170", std::nullopt, "170", "170"},
               {"171", std::nullopt, "170", std::nullopt},
               {std::nullopt, std::nullopt, "170", std::nullopt},
               // [mcp]'s value ignored
               {"171", "tunnel_timeout_seconds = 171\n", "171", "171"},
               // a section without the key given another default
               {"100", "", "170", "100"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle.value_or("unset") + " " + c.mcp.value_or("no [mcp]"));
    const std::uint16_t port = velmar::test::free_loopback_port();
    std::string toml = "[agent]\ncommand = \"cat\"\n";
    // No value means no [mcp] section at all, while an empty text gives a section with just its
    // listen address. That address gets a free port of its own.
    if (c.mcp) {
      toml += "[mcp]\nlisten = \"127.0.0.1:" + std::to_string(velmar::test::free_loopback_port()) + "\"\n" + *c.mcp;
    }
    velmar::test::write_file(home / "config.toml", toml);
    std::vector<std::string> env{"HOME=" + home.path().string(), "VELMAR_ACP_ENABLED=1",
                                 "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port), "NO_COLOR=1"};
    if (c.idle) env.push_back("VELMAR_ACP_IDLE_TIMEOUT_SECS=" + *c.idle);
    Started velmar = start_velmar({"run", "--config", (home / "config.toml").string()}, env);
    ASSERT_GT(velmar.pid, 0);
    velmar::base::async::Runtime rt{1};
    velmar::base::http::Client client(rt.executor());
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < end;) {
      try {
        velmar::base::http::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
        req.timeout = 5s;
        up = rt.block_on(client.fetch(std::move(req))).body == "ok";
      } catch (...) {
        std::this_thread::sleep_for(20ms);
      }
    }
    ::kill(velmar.pid, SIGTERM);
    Outcome o = collect(velmar, 20s);
    ASSERT_TRUE(up) << o.out << o.err;
    if (c.ceiling) {
      EXPECT_EQ(count_of(o.out, kWarning), 1u) << o.out;
      // Both numbers must stand together in the log, such as "configured=170 effective_ceiling=30"
      // for the first row, so swapping them fails.
      EXPECT_EQ(count_of(o.out, "configured=" + c.configured + " effective_ceiling=" + *c.ceiling), 1u) << o.out;
    } else {
      EXPECT_EQ(count_of(o.out, kWarning), 0u) << o.out;
    }
  }
}

// A deployment key that every client may guess is refused at start-up,
// before anything runs, with status 1; a key of 32 bytes starts. The key
// never shows in the error.
TEST(Program, RunRefusesADeploymentKeyShorterThan32Bytes) {
  // 31 and 32 bytes mark the two sides of the limit. The two-byte key is far below it.
  const struct {
    std::string key;
    bool refused;
    const char* fault;
  } cases[] = {{"q7", true, "a two-byte key served, or refused only after the operator's hooks ran"},
               {std::string(31, 'k'), true, "a key one byte short served"},
               {std::string(32, 'k'), false, "a key of the least length refused"}};
  // A home each: the pre-boot hook's mark tells whether start-up went past the check.
  std::vector<velmar::test::TempDir> homes(std::size(cases));
  for (auto& home : homes) {
    // The doubled backslashes survive C++ as \n and \" inside the TOML string, which turns them
    // into a line end and quotes. The result is a two-line shell script that leaves a file in
    // $HOME, and HOME is set to the row's own directory.
    velmar::test::write_file(home / "config.toml",
                             "[agent]\ncommand = \"cat\"\n"
                             "[hooks.pre_boot]\ninline = \"#!/bin/sh\\necho boot > \\\"$HOME/pre_boot.ran\\\"\"\n");
  }
  const auto outcomes = run_all(cases, [&](const auto& c) {
    // Finds the row's index from its address. This works because run_all passes references into
    // `cases` itself; a copy would give a meaningless difference.
    const auto& home = homes[static_cast<std::size_t>(&c - cases)];
    const std::uint16_t port = velmar::test::free_loopback_port();
    std::vector<std::string> env{"HOME=" + home.path().string(), "VELMAR_ACP_ENABLED=1",
                                 "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port), "VELMAR_ACP_AUTH_KEY=" + c.key,
                                 "NO_COLOR=1"};
    // A refused program ends by itself. If it served after all, the 20 s deadline would kill it
    // and the resulting -1 would fail the check for 1.
    if (c.refused) return run_velmar({"run", "--config", (home / "config.toml").string()}, env);
    // The one that starts is stopped once it serves.
    Started velmar = start_velmar({"run", "--config", (home / "config.toml").string()}, env);
    velmar::base::async::Runtime rt{1};
    velmar::base::http::Client client(rt.executor());
    velmar::base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    bool up = false;
    // 400 tries with 50 ms between them, so a slow start has at least 20 s. The request is passed
    // as a copy because the next try needs it again.
    for (int i = 0; i < 400 && !up; ++i) {
      try {
        up = rt.block_on(client.fetch(req)).status == 200;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(50ms);
      }
    }
    kill(velmar.pid, SIGTERM);
    Outcome o = collect(std::move(velmar), 20s);
    // -2 keeps "did not answer /health" apart from the -1 that collect() gives. Both fail the
    // check for 0 below.
    if (!up) o.status = -2;
    return o;
  });
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fault);
    if (cases[i].refused) {
      EXPECT_EQ(outcomes[i].status, 1) << outcomes[i].out << outcomes[i].err;
      EXPECT_EQ(outcomes[i].err, "Error: VELMAR_ACP_AUTH_KEY must be at least 32 bytes\n");
      EXPECT_EQ(outcomes[i].out.find("unified webhook server starting"), std::string::npos) << outcomes[i].out;
      EXPECT_FALSE(std::filesystem::exists(homes[i] / "pre_boot.ran")) << "the hooks ran before the key was checked";
    } else {
      EXPECT_EQ(outcomes[i].status, 0) << "a 32-byte key refused: " << outcomes[i].err << outcomes[i].out;
      // The counterpart to the missing mark of the refused rows. Without one run in which the hook
      // does leave its file, its absence there would prove nothing.
      EXPECT_TRUE(std::filesystem::exists(homes[i] / "pre_boot.ran")) << "the hook's mark is not seen";
    }
    EXPECT_EQ(outcomes[i].err.find(cases[i].key), std::string::npos) << outcomes[i].err;
  }
}

}  // namespace

// The runtime console against real peers, each test with the program
// started on loopback over a fresh state directory: Debian's chromium driven
// by playwright-core along the operator's road, the `eventsource` client and
// the raw bytes of the sign-in stream, and hash-wasm's Argon2id.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/http/client.hpp"
#include "test/support/free_port.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;


std::string standin(const char* name) { return test::source_dir() + "/test/standins/" + name; }

// Removes terminal colour sequences, so that "ESC[33mWARN ESC[0m" becomes "WARN ". The searches in
// the log need plain text: a sequence between two words would keep a pattern from matching.
std::string without_colour(std::string text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

// `velmar run` on 127.0.0.1 with the console on ("/acp" mounted beside it),
// the gated stand-in sign-in, the "false" status command and the tools job;
// its log goes to a file.
struct Broker {
  // Declared before gate, whose initialiser uses it. The destructor body stops the child first,
  // and members are destroyed after that, so the directory is still there while the program shuts
  // down.
  test::TempDir home;
  std::uint16_t port = velmar::test::free_loopback_port();
  // Just a path: nothing in this struct creates the file. The same path goes to the sign-in script
  // and, through the tests' input, to the Node side.
  std::filesystem::path gate = home / "gate";
  // The running child, or -1 when there is none to stop. Whoever reaps the child must set this
  // back to -1, as a reaped pid may be given to another process.
  pid_t pid = -1;

  // Returns right after the fork without waiting for the program, so a test calls ready() before
  // it sends requests or looks for the token.
  explicit Broker(std::vector<std::string> extra_env = {}) {
    test::write_file(home / "config.toml", "[agent]\ncommand = \"cat\"\n");
    // This list is the child's whole environment, since execve passes on nothing else. Settings in
    // the shell that runs the tests therefore cannot change the outcome, and HOME keeps the state
    // under the temporary directory.
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home.path().string(),
        "VELMAR_ACP_ENABLED=1",
        "VELMAR_RUNTIME_CONSOLE=1",
        "GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port),
        "VELMAR_RUNTIME_LOGIN_COMMAND=[\"" + standin("signin.sh") + "\",\"javascript-gate\",\"" + gate.string() +
            "\"]",
        "VELMAR_RUNTIME_AUTH_COMMAND=[\"" + standin("status.sh") + "\",\"false\"]",
        "VELMAR_RUNTIME_JOBS={\"tools\":[\"" + standin("tools.sh") + "\",\"list\"]}",
    };
    for (auto& e : extra_env) env.push_back(std::move(e));
    // The list above starts empty, so a sanitizer build of the program would lose its options
    // unless they are copied over by name.
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(pass)) env.push_back(std::string(pass) + "=" + v);
    }
    // The strings and pointer arrays are finished before the fork, which leaves the child nothing
    // but system calls up to execve. These named locals also keep the pointers in argv valid.
    const std::string program = VELMAR_PROGRAM;
    const std::string config = (home / "config.toml").string();
    const std::string log = (home / "broker.log").string();
    std::string run = "run";
    std::string config_flag = "--config";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), run.data(), config_flag.data(),
                            const_cast<char*>(config.c_str()), nullptr};
    std::vector<char*> envp;
    // Pointers are taken after the last push_back into env. Growing the vector later would move
    // the strings and leave these pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // A failed fork leaves pid at -1, which the destructor treats as nothing to stop.
    pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      // Standard output and standard error are both duplicated from this one descriptor, so they
      // share a file offset and neither stream overwrites the other's lines.
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, STDIN_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Broker() {
    // The check matters: kill() with pid -1 signals every process the caller may signal, so stop()
    // must not run once the child has been reaped.
    if (pid > 0) (void)stop();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Reads the file afresh on each call, so it can be used while the program runs and then gives
  // what has been written so far.
  std::string log() const { return without_colour(test::read_file(home / "broker.log")); }

  // Waits for "/health"; false when the program did not answer in time.
  bool ready() {
    // A refused connection throws, and the catch turns that into "not yet". One attempt may take 2
    // s before it is given up, and the polling as a whole ends after 30 s.
    return test::eventually(
        [&] {
          try {
            base::http::Request req;
            req.url = origin() + "/health";
            req.timeout = 2s;
            base::async::Runtime rt{1};
            base::http::Client client(rt.executor());
            return rt.block_on(client.fetch(std::move(req))).body == "ok";
          } catch (...) {
            std::this_thread::sleep_for(50ms);
            return false;
          }
        },
        30s);
  }

  // Looks once and does not wait. The tests call it straight after ready(), so they rely on the
  // token line being in the log by the time "/health" answers.
  std::optional<std::string> setup_token() const {
    std::smatch m;
    const auto text = log();
    // The text after the token is part of the pattern, so a half-written line or a token of
    // another length than 32 hex digits yields no match instead of a shortened token.
    if (std::regex_search(text, m, std::regex("runtime console is not set up; setup token: ([0-9a-f]{32}) \\(valid until "))) {
      return m[1].str();
    }
    return std::nullopt;
  }

  // SIGTERM, then the exit status (-1: killed after 60 s).
  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    // WNOHANG keeps each look from blocking, which is what lets the 60 s limit work. The
    // successful waitpid also reaps the child.
    const bool ended = test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
    // A program that died from a signal within the time also gives -1, because WIFEXITED is false
    // for it. A test that expects 0 thus demands an orderly exit on SIGTERM.
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

struct NodeRun {
  // Stays -1 when popen fails or the shell does not exit normally, so a caller comparing with 0
  // covers these cases too.
  int status = -1;
  std::string out;
  std::string err;
};

// `node console/SCRIPT ARG` in test/peers, the input given as a file argument
// or on standard input.
NodeRun node(const std::string& script, const json::value& input, bool as_file) {
  // Lives until the function returns, so the input and the stderr file exist for as long as the
  // script runs.
  test::TempDir dir;
  const auto in = dir / "input.json";
  const auto err = dir / "stderr";
  test::write_file(in, json::serialize(input));
  // The JSON travels in a file and never on the command line, so quotes inside it need no shell
  // escaping. The paths stand in single quotes and must not contain one. Standard error goes to
  // its own file, which leaves the pipe with nothing but the script's output for the callers to
  // parse.
  std::string cmd = "cd '" + test::peers_dir() + "' && node console/" + script + " " +
                    (as_file ? "'" + in.string() + "'" : "< '" + in.string() + "'") + " 2>'" + err.string() + "'";
  NodeRun r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // pclose waits for the shell, and a failed cd counts as well: the "&&" then skips node and the
  // status is not 0.
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  // Read after pclose, when the script has ended and its messages are complete.
  r.err = test::read_file(err);
  return r;
}

std::filesystem::path screenshots() {
  const char* binary = std::getenv("VELMAR_BINARY_DIR");
  // Must be absolute: the script runs after a cd into the peers directory, where a relative path
  // would name another place.
  return std::filesystem::absolute(std::filesystem::path(binary ? binary : ".")) / "console-screenshots";
}

// Every secret the walk handled is absent from the log; only the setup token
// appears, on its own line.
void expect_no_secret_in(const std::string& log, const json::array& secrets, const std::string& setup_token) {
  for (const auto& s : secrets) {
    const std::string secret(s.as_string());
    // An empty string is found at position 0 of any text, and a very short one could turn up by
    // chance, so the search below would mean little. A failed ASSERT leaves this helper only; the
    // calling test goes on.
    ASSERT_GE(secret.size(), 12u) << "not a secret: " << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret: " << secret;
  }
  std::size_t lines_with_token = 0;
  // Advances by one character after each hit, so two occurrences on one line count as two. The
  // token must not be empty, which the callers ensure by asserting it first.
  for (std::size_t pos = log.find(setup_token); pos != std::string::npos; pos = log.find(setup_token, pos + 1)) {
    const auto start = log.rfind('\n', pos);
    // With line feeds at 10 and 72 and the token at 40, this takes 62 characters from 11, the
    // closing line feed included. On the first line there is no earlier line feed and the text
    // starts at 0.
    const auto line = log.substr(start == std::string::npos ? 0 : start + 1, log.find('\n', pos) - start);
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("runtime console is not set up; setup token: "), std::string::npos) << line;
    ++lines_with_token;
  }
  EXPECT_EQ(lines_with_token, 1u);
}

#define REQUIRE_BROWSER_PEERS()                                                         \
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");       \
  VELMAR_REQUIRE_PEER(test::chromium_available(), "chromium not installed (scripts/deps.sh)")

TEST(ConsoleBrowser, TheOperatorsRoadFromSetupToTheToolsList) {
  REQUIRE_BROWSER_PEERS();
  Broker broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  // The token is taken from the log, as an operator would read it there.
  const auto token = broker.setup_token();
  ASSERT_TRUE(token) << broker.log();
  json::object walk{{"origin", broker.origin()},
                    {"walk", "chosen"},
                    {"setupToken", *token},
                    {"screenshots", screenshots().string()},
                    {"gate", broker.gate.string()}};
  const auto r = node("browser.mjs", walk, true);
  ASSERT_EQ(r.status, 0) << r.err << "\n--- broker log ---\n" << broker.log();
  // Stopping comes before the log is read, so the check for secrets also covers what the program
  // writes while it shuts down.
  EXPECT_EQ(broker.stop(), 0);
  const auto log = broker.log();
  // The script reports on its standard output which secrets it used, so the list follows what
  // really happened in the walk.
  expect_no_secret_in(log, json::parse(r.out).at("secrets").as_array(), *token);
  // Shows that the walk also tried a wrong token and that the refusal was logged.
  EXPECT_NE(log.find("runtime console: setup refused: wrong setup token"), std::string::npos);
  for (const char* view : {"setup", "console", "login", "pending", "active", "signin", "tools"}) {
    EXPECT_TRUE(std::filesystem::exists(screenshots() / (std::string("chosen-") + view + ".png"))) << view;
  }
}

TEST(ConsoleBrowser, AGeneratedPasswordAndTheLockedView) {
  // The inner scope ends the first broker before the second starts; the second has its own
  // directory, port and state.
  REQUIRE_BROWSER_PEERS();
  {
    Broker broker;
    ASSERT_TRUE(broker.ready()) << broker.log();
    const auto token = broker.setup_token();
    ASSERT_TRUE(token) << broker.log();
    json::object walk{{"origin", broker.origin()},
                      {"walk", "generated"},
                      {"setupToken", *token},
                      {"screenshots", screenshots().string()},
                      {"gate", broker.gate.string()}};
    const auto r = node("browser.mjs", walk, true);
    ASSERT_EQ(r.status, 0) << r.err << "\n--- broker log ---\n" << broker.log();
    EXPECT_EQ(broker.stop(), 0);
    expect_no_secret_in(broker.log(), json::parse(r.out).at("secrets").as_array(), *token);
  }
  // A window of 0 seconds is over at once, so the console starts locked and logs no token. The
  // walk below therefore gets an empty one.
  Broker broker({"VELMAR_RUNTIME_SETUP_WINDOW_SECS=0"});
  ASSERT_TRUE(broker.ready()) << broker.log();
  EXPECT_FALSE(broker.setup_token()) << "no token once the window is closed";
  json::object walk{{"origin", broker.origin()},
                    {"walk", "locked"},
                    {"setupToken", ""},
                    {"screenshots", screenshots().string()},
                    {"gate", broker.gate.string()}};
  const auto r = node("browser.mjs", walk, true);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ConsolePeers, TheSigninStreamOverEventSourceAndOnTheWire) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  Broker broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  const auto token = broker.setup_token();
  ASSERT_TRUE(token);
  json::object input{
      {"origin", broker.origin()}, {"setupToken", *token}, {"gate", broker.gate.string()}, {"keepAlive", true}};
  const auto r = node("events.mjs", input, true);
  ASSERT_EQ(r.status, 0) << r.err << "\n--- broker log ---\n" << broker.log();
  const auto out = json::parse(r.out).as_object();
  // The delimiter j is needed where the text holds `)"`, as after alert(1), since that would end a
  // plain raw string. Key order counts too: these strings are compared byte for byte in the raw
  // stream further down.
  const std::string frames[] = {
      R"j({"type":"authorize","url":"javascript:alert(1)"})j",
      R"j({"type":"device","userCode":"X","verificationUri":"javascript:alert(2)"})j",
      R"({"message":"Waiting for a safe link","type":"error"})",
      R"({"type":"authorize","url":"https://signin.example.test/authorize?state=2"})",
      R"({"message":"got the-code","type":"authenticated"})",
  };
  // Stops the test on a wrong count, so that the indexing in the loop stays in range.
  ASSERT_EQ(out.at("frames").as_array().size(), std::size(frames));
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    // Compares parsed values, for which key order is irrelevant; the order is left to the
    // comparison of the raw text.
    EXPECT_EQ(out.at("frames").as_array()[i], json::parse(frames[i])) << i;
  }
  EXPECT_EQ(json::serialize(out.at("results")), R"([{"ok":true}])");
  for (const auto& id : out.at("lastEventIds").as_array()) EXPECT_EQ(id.as_string(), "") << "events carry no id";
  // Rebuilds the whole stream as it should appear on the wire. The keep-alive is a comment line in
  // the event stream format, which EventSource does not deliver, so it shows up here and not among
  // the frames.
  std::string want;
  for (std::size_t i = 0; i < std::size(frames); ++i) {
    want += "event: frame\ndata: " + frames[i] + "\n\n";
    if (i == 2) want += ":\n\n";  // the keep-alive after 15 s without an event
  }
  want += "event: result\ndata: {\"ok\":true}\n\n";
  EXPECT_EQ(out.at("raw").as_string(), want);
  EXPECT_EQ(broker.stop(), 0);
}

TEST(ConsolePeers, Argon2AgreesWithAnIndependentImplementation) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  // Holds an apostrophe, which does no harm as it reaches the script through a file. It has no
  // double quote or backslash, so it can be spliced into the JSON texts below unescaped.
  const std::string password = "an operator's password";
  // hash-wasm makes a hash with other parameters; the broker signs in with it.
  const auto made = node("argon2.mjs",
                         json::parse(R"({"make":[{"password":")" + password +
                                     R"(","memorySize":65536,"iterations":3,"parallelism":4}]})"),
                         false);
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string foreign(json::parse(made.out).at("made").as_array()[0].as_string());
  // These parameters differ from the ones the broker uses for its own hashes (19456, 2 and 1,
  // checked below). Signing in can therefore succeed only if the broker takes them from the stored
  // string.
  ASSERT_TRUE(foreign.starts_with("$argon2id$v=19$m=65536,t=3,p=4$")) << foreign;
  Broker broker;
  const auto dir = broker.home / ".velmar-runtime";
  std::filesystem::create_directories(dir);
  test::write_file(dir / "console.json", "{\n  \"version\": 1,\n  \"passwordHash\": \"" + foreign + "\"\n}");
  std::filesystem::permissions(dir / "console.json", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(broker.ready()) << broker.log();
  auto post = [&](std::string path, std::string body) {
    base::http::Request req;
    req.method = "POST";
    req.url = broker.origin() + path;
    req.body = std::move(body);
    req.headers = {{"origin", broker.origin()}, {"content-type", "application/json"}};
    req.timeout = 30s;
    base::async::Runtime rt{1};
    base::http::Client client(rt.executor());
    return rt.block_on(client.fetch(std::move(req)));
  };
  // The wrong password goes first, so that the 200 after it cannot come from a login that accepts
  // anything.
  EXPECT_EQ(post("/_velmar/console/login", R"({"password":"not it"})").status, 401);
  const auto login = post("/_velmar/console/login", R"({"password":")" + password + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;

  // The broker's own hash after a password change, verified by hash-wasm.
  const auto cookie = login.header("set-cookie");
  ASSERT_TRUE(cookie);
  // Keeps "name=value" and drops the attributes after the first semicolon, which a client does not
  // send back. Without a semicolon the whole header is kept.
  const std::string pair(cookie->substr(0, cookie->find(';')));
  base::http::Request state;
  state.url = broker.origin() + "/_velmar/console/state";
  state.headers = {{"cookie", pair}};
  state.timeout = 30s;
  base::async::Runtime rt{1};
  base::http::Client client(rt.executor());
  // The state belongs to the session named by the cookie, and the password change has to present
  // this token together with that same cookie.
  const auto csrf = std::string(json::parse(rt.block_on(client.fetch(std::move(state))).body).at("csrfToken").as_string());
  base::http::Request change;
  change.method = "POST";
  change.url = broker.origin() + "/_velmar/console/password";
  change.body = R"({"current":")" + password + R"(","next":"the broker's own new password"})";
  change.headers = {{"origin", broker.origin()}, {"cookie", pair}, {"x-csrf-token", csrf}};
  change.timeout = 30s;
  const auto changed = rt.block_on(client.fetch(std::move(change)));
  ASSERT_EQ(changed.status, 200) << changed.body;
  const auto file = json::parse(test::read_file(dir / "console.json")).as_object();
  const std::string own(file.at("passwordHash").as_string());
  // The change does not carry over the parameters of the old hash: the new one has the broker's
  // own.
  EXPECT_TRUE(own.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << own;
  // The second entry is the old password against the new hash. It must fail, which gives
  // "[true,false]" in the order of the entries and shows that the verifier can say no.
  json::object verify{{"verify", json::array{json::object{{"password", "the broker's own new password"}, {"hash", own}},
                                             json::object{{"password", password}, {"hash", own}}}}};
  const auto checked = node("argon2.mjs", verify, false);
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(json::serialize(json::parse(checked.out).at("verified")), "[true,false]");
  EXPECT_EQ(broker.stop(), 0);
}

// console.json is replaced whole: a broker killed with SIGKILL in the middle
// of a loop of password changes leaves a readable file of mode 0600 holding
// one of the passwords it was given.
TEST(ConsolePeers, SigkillDuringPasswordChangesLeavesConsoleJsonReadable) {
  // A request in flight meets the killed broker's closed socket.
  base::async::ignore_sigpipe();
  Broker broker;
  ASSERT_TRUE(broker.ready()) << broker.log();
  const auto token = broker.setup_token();
  ASSERT_TRUE(token);
  base::async::Runtime rt{1};
  base::http::Client client(rt.executor());
  // Shares one runtime and one client. The main thread uses it until the changer starts, and from
  // then on just the changer does, so calls never overlap.
  auto send = [&](std::string path, std::string body, std::vector<base::http::Header> extra = {}) {
    base::http::Request req;
    req.method = "POST";
    req.url = broker.origin() + path;
    req.body = std::move(body);
    req.headers = {{"origin", broker.origin()}, {"content-type", "application/json"}};
    for (auto& h : extra) req.headers.push_back(std::move(h));
    req.timeout = 30s;
    return rt.block_on(client.fetch(std::move(req)));
  };
  // Number 0 starts the chain: change i gives number i-1 as the current password and number i as
  // the next.
  const auto setup = send("/_velmar/console/setup", R"({"setupToken":")" + *token + R"(","password":"password number 0"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const auto cookie = setup.header("set-cookie");
  ASSERT_TRUE(cookie);
  const std::string pair(cookie->substr(0, cookie->find(';')));
  base::http::Request state;
  state.url = broker.origin() + "/_velmar/console/state";
  state.headers = {{"cookie", pair}};
  state.timeout = 30s;
  // One cookie and one token serve the whole loop, so the session has to outlast the password
  // changes it makes itself.
  const std::string csrf(json::parse(rt.block_on(client.fetch(std::move(state))).body).at("csrfToken").as_string());
  // The highest number answered with 200. It is atomic because the changer writes it while the
  // main thread polls it.
  std::atomic<int> changed{0};
  std::thread changer([&] {
    try {
      // The bound ends the loop even if the kill never comes.
      for (int i = 1; i < 1000; ++i) {
        const auto r = send("/_velmar/console/password",
                            R"({"current":"password number )" + std::to_string(i - 1) + R"(","next":"password number )" +
                                std::to_string(i) + R"("})",
                            {{"cookie", pair}, {"x-csrf-token", csrf}});
        if (r.status != 200) break;
        // Set after the answer has arrived, so the file may already be one change ahead of this
        // number.
        changed = i;
      }
    } catch (...) {
      // The broker is gone.
    }
  });
  // EXPECT and not ASSERT: leaving the test here would destroy a joinable thread, which terminates
  // the process. The kill and the join below have to run in either case.
  EXPECT_TRUE(test::eventually([&] { return changed.load() >= 3; }, 60s));
  ::kill(broker.pid, SIGKILL);
  // Returns because of the kill: the next request fails, the exception is caught inside the thread
  // and the loop is over.
  changer.join();
  ::waitpid(broker.pid, nullptr, 0);
  // The child has been reaped just above, so the destructor must not signal this pid again.
  broker.pid = -1;
  const auto file = broker.home / ".velmar-runtime" / "console.json";
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A half-written file would make the parser throw and so fail the test.
  const auto doc = json::parse(test::read_file(file)).as_object();
  const std::string hash(doc.at("passwordHash").as_string());
  // The file holds the last change the broker answered or the one in flight.
  json::array verify;
  // With changed at 3 this tries numbers 2, 3 and 4, where 4 is the change that may have been
  // stored without being answered. The max keeps the range from starting below 0.
  for (int i = std::max(0, changed.load() - 1); i <= changed.load() + 1; ++i) {
    verify.push_back(json::object{{"password", "password number " + std::to_string(i)}, {"hash", hash}});
  }
  // Asked for this late because the checks above need no Node; the hash is the first thing here
  // that does.
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  const auto checked = node("argon2.mjs", json::object{{"verify", verify}}, false);
  ASSERT_EQ(checked.status, 0) << checked.err;
  int matches = 0;
  const auto verified = json::parse(checked.out);
  for (const auto& v : verified.at("verified").as_array()) matches += v.as_bool() ? 1 : 0;
  SCOPED_TRACE(checked.out);
  // The candidates are different passwords, so a sound hash fits exactly one. No match would mean
  // that the file holds something outside the range above.
  EXPECT_EQ(matches, 1) << "changed " << changed.load();
}

}  // namespace
}  // namespace velmar::app

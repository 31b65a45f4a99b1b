// The shipped program's runtime operations over "/acp": runtime terminals
// on real shells (a raw `ws` client with @xterm/headless as the oracle of
// what a browser shows), the pending-request method on an active session
// of the real pool, and the automatic continuation of background work,
// with the scriptable agent behind the real pool, intake and adapter.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/async/runtime.hpp"
#include "base/process/child.hpp"
#include "base/process/run.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app::runtime_ops_e2e {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::Env;

// Given to the program and to its clients alike. The environment test also searches a terminal's
// output for it.
const std::string kOpsControlKey = "runtime-ops-control-key-of-32-bytes-or-more";

// Whether the process lives; a zombie counts as gone.
bool ops_alive(int pid) {
  // The line has the form "pid (name) state ...", and the name may itself contain spaces and
  // parentheses. The state is therefore taken two characters after the last ")": in "12 (a) b) Z
  // 1" that is "Z". For a process that is gone the file cannot be read, the text stays empty and
  // the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// `velmar run` with "/acp" on a free loopback port, the operator key, and
// the scriptable agent running `script` behind the pool.
class OpsProgram : public testing::RunningProgram {
 public:
  // Writes the agent's script and the configuration into the home, then starts the program at
  // once. It does not wait for it, so a test calls healthy() before it connects a client.
  OpsProgram(const json::object& script, Env extra) {
    test::write_file(home() / "agent.json", json::serialize(script));
    test::write_file(home() / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + test::source_dir() +
                                                 "/core/tests/acp/peers/fake_agent.mjs\", \"" +
                                                 (home() / "agent.json").string() + "\"]\nworking_dir = \"" +
                                                 home().path().string() + "\"\n");
    Env env{{"VELMAR_ACP_ENABLED", "1"}, {"VELMAR_ACP_CONTROL_KEY", kOpsControlKey}, {"NO_COLOR", "1"}};
    // Appended after the defaults on purpose. start() drops an earlier entry of the same name when
    // it meets a later one, so a test's value replaces the one given above.
    for (auto& e : extra) env.push_back(std::move(e));
    start((home() / "config.toml").string(), std::move(env));
  }

  // The client's command for `peer` (a file of src/tests/peers) running `scenarios`.
  base::process::Command client(std::string_view peer, const std::string& scenarios, const json::object& args = {}) {
    // The control key travels in the environment, while the peers' directory, the "/acp" address,
    // the scenarios and the JSON arguments are positional, so their order is part of the contract
    // with the script.
    auto env = testing::tests_env(home());
    env.emplace_back("ACP_CONTROL_KEY", kOpsControlKey);
    return base::process::Command{"node",
                                  {test::source_dir() + "/src/tests/peers/" + std::string(peer), test::peers_dir(), url(),
                                   scenarios, json::serialize(args)},
                                  std::move(env),
                                  home().path(),
                                  base::process::Stdio::Null,
                                  base::process::Stdio::Pipe,
                                  base::process::Stdio::Pipe};
  }
  // Runs the client to its end; its report's "results".
  json::value run_client(std::string_view peer, const std::string& scenarios, const json::object& args = {}) {
    // The limit is for the whole client process, which may run many scenarios in one go.
    base::process::RunOptions options;
    options.timeout = 200s;
    // Run on the program's own runtime, whose other work, such as collecting the program's log,
    // goes on meanwhile.
    const auto r = runtime().block_on(base::process::run_with_timeout(client(peer, scenarios, args), options));
    EXPECT_TRUE(r.status.success()) << r.status.to_string() << "\n" << r.err;
    // Output that is no JSON or has no "results" is recorded with both streams. The caller then
    // gets an empty object, and its own lookup of a scenario throws and ends the test.
    try {
      return json::parse(r.out).at("results");
    } catch (const std::exception&) {
      ADD_FAILURE() << "client output: " << r.out << "\n" << r.err;
      return json::object();
    }
  }
};

// Counts overlapping matches too, since the search resumes one character after each hit: "aa"
// occurs twice in "aaa".
std::size_t ops_count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Compared as a whole object, so an answer with a further member beside code and message would not
// be equal.
json::value ops_error(std::int64_t code, std::string_view message) {
  return json::object{{"code", code}, {"message", message}};
}

// ---- runtime terminals ----

// Terminals are on only with an absolute working directory: advertised,
// answered, and a relative one logged once.
TEST(RuntimeOpsEndToEnd, TerminalsAreOnOnlyWithAnAbsoluteWorkingDirectory) {
  // Every case starts its own program, because the setting comes from the environment. The client
  // then reports whether terminals are advertised and what a start and an input answer, so that
  // the advertisement and the behaviour are checked against each other.
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir cwd;
  const std::string warn = "VELMAR_RUNTIME_TERMINAL_CWD is not an absolute path; runtime terminals are off";
  // The console, sign-in and job settings beside the terminals' stop nothing.
  const Env others{{"VELMAR_RUNTIME_CONSOLE", "1"},
                   {"VELMAR_RUNTIME_LOGIN_COMMAND", "claude /login"},
                   {"VELMAR_RUNTIME_AUTH_COMMAND", "[\"status\"]"},
                   {"VELMAR_RUNTIME_JOBS", "{\"tools\":[\"t\"]}"}};
  // `value` is empty when the setting is not given at all, which turns terminals off silently. A
  // relative path turns them off too, but with exactly one warning.
  const struct {
    const char* fault;
    std::optional<std::string> value;
    bool on;
    std::size_t warnings;
    Env beside;
  } cases[] = {
      {"an absolute directory refused, or not advertised", cwd.path().string(), true, 0, {}},
      {"terminals on without the setting", std::nullopt, false, 0, {}},
      {"a relative directory taken, or its warning missing or repeated", "srv", false, 1, {}},
      {"another runtime setting stopping start-up beside the terminals", cwd.path().string(), true, 0, others},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Env env = c.beside;
    if (c.value) env.emplace_back("VELMAR_RUNTIME_TERMINAL_CWD", *c.value);
    OpsProgram velmar(json::object(), env);
    ASSERT_TRUE(velmar.healthy());
    const auto r = velmar.run_client("runtime_client.mjs", "flags").at("flags");
    EXPECT_EQ(r.at("advertised"), c.on) << r;
    if (c.on) {
      EXPECT_EQ(r.at("start").at("result"), json::parse(R"({"started":true})")) << r;
      EXPECT_EQ(r.at("input").at("result"), json::object()) << r;
    } else {
      const auto refused = ops_error(-32006, "Interactive terminal is not enabled on this runtime");
      EXPECT_EQ(r.at("start").at("error"), refused) << r;
      EXPECT_EQ(r.at("input").at("error"), refused) << r;
    }
    // An exact count, so a warning repeated for each connection or call would fail as well as a
    // missing one.
    EXPECT_EQ(ops_count(velmar.log(), warn), c.warnings) << velmar.log();
  }
}

// Gives each test its own program with terminals enabled. A fatal failure in SetUp keeps the
// test's body from running, so the bodies can use `velmar` without checking it.
class TerminalsOverAcp : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
    // The second entry is a marker in the broker's own environment. The environment test looks for
    // its value in a shell to see whether anything leaks through.
    velmar.emplace(json::object(), Env{{"VELMAR_RUNTIME_TERMINAL_CWD", cwd.path().string()},
                                       {"TERMINAL_E2E_SECRET", "secret-of-the-broker-1f2e"}});
    ASSERT_TRUE(velmar->healthy());
  }
  // Declared before the program, so the directory is removed only after the program and its shells
  // have ended.
  test::TempDir cwd;
  std::optional<OpsProgram> velmar;
};

// Follows one terminal from start to close and checks each answer, together with what a terminal
// emulator made of the output.
TEST_F(TerminalsOverAcp, EachMethodAnswersAndTheEmulatorShowsWhatTheShellPrinted) {
  const auto r = velmar->run_client("runtime_client.mjs", "terminal").at("terminal");
  EXPECT_EQ(r.at("start").at("result"), json::parse(R"({"started":true})")) << r;
  // An id in use cannot be started a second time; the first terminal goes on, as the later steps
  // show.
  EXPECT_EQ(r.at("again").at("error"), ops_error(-32006, "Terminal already exists")) << r;
  EXPECT_EQ(r.at("prompt"), true) << "the shell's prompt arrives as a data frame";
  EXPECT_EQ(r.at("resize").at("result"), json::object()) << r;
  // The shell reports rows first, so "2 500" shows both bounds at once: the rows were raised to
  // the minimum and the columns cut to the maximum.
  EXPECT_EQ(r.at("size"), json::parse(R"(["2 500"])")) << "rows and cols clamped to 2..500: " << r;
  // X and Y carry colour 1 and bold. The z shows that the attributes were reset, with -1 for the
  // default colour.
  EXPECT_EQ(r.at("cells"), json::parse(R"([{"char":"X","fg":1,"bold":true},{"char":"Y","fg":1,"bold":true},)"
                                       R"({"char":"z","fg":-1,"bold":false}])"))
      << "the cursor move and colour land where they should: " << r;
  EXPECT_EQ(r.at("acked").at("result"), json::object()) << r;
  // This check and the next stand on the two sides of the length limit: one input is refused, and
  // the longest permitted one is taken.
  EXPECT_EQ(r.at("tooLong").at("error"), ops_error(-32006, "Invalid terminal input")) << r;
  EXPECT_EQ(r.at("longest").at("result"), json::object()) << r;
  EXPECT_EQ(r.at("badId").at("error"), ops_error(-32006, "Invalid terminal id")) << r;
  EXPECT_EQ(r.at("close").at("result"), json::parse(R"({"closed":true})")) << r;
  // Closing is idempotent: a second close gives the same answer and no error. Other use of the
  // closed terminal is refused below with a message that differs from the one for a malformed id.
  EXPECT_EQ(r.at("closeAgain").at("result"), json::parse(R"({"closed":true})")) << r;
  EXPECT_EQ(r.at("exited"), true) << "a closed terminal still sends its exit frame: " << r;
  EXPECT_EQ(r.at("afterClose").at("error"), ops_error(-32006, "Terminal no longer exists")) << r;
}

TEST_F(TerminalsOverAcp, EightFramesWithoutAcknowledgementAndFiftyThousandLinesInOrder) {
  const auto r = velmar->run_client("runtime_client.mjs", "lines").at("lines");
  // Eight frames are sent and then nothing more until the client acknowledges, so a slow client
  // bounds what is under way.
  EXPECT_EQ(r.at("unacknowledged"), json::parse("[1,2,3,4,5,6,7,8]")) << r;
  EXPECT_EQ(r.at("resumed"), true) << "one acknowledgement opens the window again: " << r;
  EXPECT_EQ(r.at("finished"), true) << r;
  // The failure messages here show only the first and last line received, as the ends are usually
  // enough to see what was lost.
  EXPECT_EQ(r.at("count"), 50000) << r.at("first") << " " << r.at("last");
  EXPECT_EQ(r.at("inOrder"), true) << r.at("first") << " " << r.at("last");
  EXPECT_EQ(r.at("sorted"), true) << "sequence numbers rise by one";
  // More than eight frames cannot arrive within the first window, so the output did pass through
  // acknowledgements.
  EXPECT_GT(r.at("frames").to_number<std::int64_t>(), 8) << "many acknowledgement windows";
}

// The names must match the list exactly, so a variable that is added fails the test just as a lost
// one does. The values are checked only where they matter.
TEST_F(TerminalsOverAcp, TheShellHasOnlyTheSessionsEnvironmentAndAPrivateHome) {
  const auto r = velmar->run_client("runtime_client.mjs", "environment").at("environment");
  const std::string env(r.at("env").as_string());
  std::set<std::string> names;
  std::istringstream lines(env);
  for (std::string line; std::getline(lines, line);) {
    // A shell that prints its first prompt after the command was echoed puts
    // the prompt in front of the first line of the output.
    while (line.starts_with("$ ") || line.starts_with("# ")) line.erase(0, 2);
    // Keeps a line only when its first "=" comes before any space. "PWD=/srv" counts as a
    // variable, and so does "A=b c", but an echoed command such as "echo a=b" does not.
    if (const auto eq = line.find('='); eq != std::string::npos && line.find(' ') > eq) names.insert(line.substr(0, eq));
  }
  // Shells differ in whether they export this one, so it is accepted either way.
  names.erase("OLDPWD");
  const std::set<std::string> want{"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AZURE_CONFIG_DIR", "CLOUDSDK_CONFIG",
                                   "DOCKER_CONFIG", "GH_CONFIG_DIR", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM", "GNUPGHOME",
                                   "HOME", "KUBECONFIG", "NPM_CONFIG_USERCONFIG", "PATH", "PWD", "TARKEL_SESSION_HOME",
                                   "TARKEL_SESSION_HOME_EPOCH", "TARKEL_SESSION_ID", "TERM", "XDG_CACHE_HOME",
                                   "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"};
  EXPECT_EQ(names, want) << env;
  EXPECT_EQ(env.find("secret-of-the-broker"), std::string::npos) << env;
  EXPECT_EQ(env.find(kOpsControlKey), std::string::npos) << env;
  // A terminal turns a line break into "\r\n". Including it pins the end of the value, so an epoch
  // of 31 would not pass for 3.
  EXPECT_NE(env.find("TARKEL_SESSION_ID=sess-env\r\n"), std::string::npos) << env;
  EXPECT_NE(env.find("TARKEL_SESSION_HOME_EPOCH=3\r\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PWD=" + cwd.path().string() + "\r\n"), std::string::npos) << env;
  const std::string modes(r.at("modes").as_string());
  // The session homes lie below the program's HOME, which is the test's temporary directory.
  const auto homes = velmar->home() / ".tarkel" / "session-homes";
  // The trailing "/" matches an entry inside the directory, and the line break in the next check
  // matches the directory itself. Both must have mode 700.
  EXPECT_NE(modes.find("700 " + homes.string() + "/"), std::string::npos) << modes;
  EXPECT_NE(modes.find("700 " + homes.string() + "\r\n"), std::string::npos) << modes;
  EXPECT_NE(modes.find("/Library/Keychains"), std::string::npos) << "the Keychains link: " << modes;
}

// Fills the limit of sixteen, frees one place by letting a shell exit, and takes that place again
// with the same id.
TEST_F(TerminalsOverAcp, SixteenTerminalsAndASeventeenthOnceOneHasEnded) {
  const auto r = velmar->run_client("runtime_client.mjs", "limit").at("limit");
  EXPECT_EQ(r.at("starts"), json::array(16, json::value(true))) << r;
  // The client gets the same general message here as for a bad session, so the reason is not told
  // to it. The log checks below show that the operator can still see which terminal was refused.
  EXPECT_EQ(r.at("seventeenth").at("error"), ops_error(-32006, "Could not start terminal")) << r;
  EXPECT_EQ(r.at("badSession").at("error"), ops_error(-32006, "Could not start terminal")) << r;
  // The status the shell itself exited with, passed on in the exit frame.
  EXPECT_EQ(r.at("code"), 3) << r;
  EXPECT_EQ(r.at("afterExit").at("error"), ops_error(-32006, "Terminal no longer exists")) << r;
  EXPECT_EQ(r.at("restarted").at("result"), json::parse(R"({"started":true})"))
      << "the id starts again as soon as its exit frame arrives: " << r;
  EXPECT_EQ(r.at("seventeenthNow").at("error"), ops_error(-32006, "Could not start terminal"))
      << "the restarted one holds the freed place: " << r;
  const auto log = velmar->log();
  EXPECT_NE(log.find("runtime terminal could not start"), std::string::npos) << log;
  EXPECT_NE(log.find("terminal=bad-session"), std::string::npos) << log;
  EXPECT_NE(log.find("terminal=lim-16"), std::string::npos) << log;
}

// Ends a terminal in three ways and checks that no process started in it stays behind, including a
// job in the background.
TEST_F(TerminalsOverAcp, NoProcessOfATerminalOutlivesItsCloseItsConnectionOrItsShell) {
  const auto r = velmar->run_client("runtime_client.mjs", "processes").at("processes");
  for (const char* how : {"close", "connection", "exit"}) {
    SCOPED_TRACE(how);
    // Two processes must have been listed, or the empty "left" below would also hold for a
    // scenario that started nothing.
    EXPECT_EQ(r.at(how).at("pids").as_array().size(), 2u) << r;
    EXPECT_EQ(r.at(how).at("left"), json::array()) << "the background job outlived its terminal: " << r;
  }
  EXPECT_EQ(r.at("exit").at("code"), 0) << "the shell's own status, with a job that held the terminal: " << r;
  // The background job still holds the terminal open when the shell exits. The exit has to be
  // reported promptly instead of waiting for that job.
  EXPECT_LT(r.at("exit").at("ms").to_number<std::int64_t>(), 4000) << r;
}

// The client keeps its terminal open and writes down the process ids. The broker is then stopped
// under it, so the shutdown alone has to end those processes.
TEST(RuntimeOpsEndToEnd, TheShutdownEndsEveryTerminalAndTheBrokerExitsZero) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir cwd;
  OpsProgram velmar(json::object(), Env{{"VELMAR_RUNTIME_TERMINAL_CWD", cwd.path().string()}});
  ASSERT_TRUE(velmar.healthy());
  const auto pid_file = cwd / "pids.json";
  auto command = velmar.client("runtime_client.mjs", "hold", json::object{{"pidFile", pid_file.string()}});
  // This client runs beside the test, and nothing here reads its output. Inherited streams cannot
  // fill up and block it as unread pipes could.
  command.out = base::process::Stdio::Inherit;
  command.err = base::process::Stdio::Inherit;
  auto client = base::process::Child::spawn(velmar.runtime().executor(), command);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file); }, 30s));
  std::vector<int> pids;
  std::string text;
  // The file can be seen before its content is complete. A parse error therefore means another
  // try, and the list is cleared each time so that ids from an earlier try are not counted twice.
  // `text` lives outside the lambda for the failure message.
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(pid_file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    try {
      pids.clear();
      const auto listed = json::parse(text);
      for (const auto& p : listed.as_array()) pids.push_back(static_cast<int>(p.to_number<std::int64_t>()));
      return pids.size() == 2;
    } catch (const std::exception&) {
      return false;
    }
  })) << text;
  // Confirms that the processes were running before the stop; without this, their absence
  // afterwards would prove nothing.
  for (const int pid : pids) EXPECT_TRUE(ops_alive(pid)) << pid;
  // Stopped by hand to look at the status. stop() also drops the child, so the destructor does not
  // stop it again. An empty status means that the 30 s ran out and the process group was killed.
  const auto status = velmar.stop();
  ASSERT_TRUE(status) << "the broker did not exit within 30 s";
  EXPECT_TRUE(status->success()) << status->to_string();
  for (const int pid : pids) EXPECT_FALSE(ops_alive(pid)) << "pid " << pid << " outlived the broker";
  // The client has to notice the closed connection and finish by itself with success.
  const auto ended = velmar.runtime().block_on(OpsProgram::wait_for(client, 30s));
  EXPECT_TRUE(ended && ended->success());
}

// ---- automatic continuation ----

json::value ops_notify(json::value update) {
  // The session id is fixed and must be the one the scripted agent gives its session, or the
  // update would belong to no session.
  json::object params{{"sessionId", "sess_fake1"}, {"update", std::move(update)}};
  return json::object{{"notify", json::object{{"method", "session/update"}, {"params", std::move(params)}}}};
}
json::value ops_chunk(std::string_view text) {
  return ops_notify(json::object{{"sessionUpdate", "agent_message_chunk"},
                                 {"content", json::object{{"type", "text"}, {"text", text}}}});
}
json::value ops_spawned(std::string_view id) {
  return ops_notify(json::object{{"sessionUpdate", "async_task_spawned"}, {"asyncTaskId", id}});
}
json::value ops_task_state(std::string_view id, std::string_view state) {
  return ops_notify(json::object{{"sessionUpdate", "async_task_state_update"}, {"asyncTaskId", id}, {"state", state}});
}
// `kind` chooses between announcing a tool call and updating it. The same `id` in both ties them
// together.
json::value ops_tool(std::string_view kind, std::string_view id, std::string_view status) {
  return ops_notify(json::object{{"sessionUpdate", kind}, {"toolCallId", id}, {"title", "Build"}, {"status", status}});
}
json::value ops_sleep(int ms) { return json::object{{"sleep", ms}}; }
// Answers the prompt and so ends the turn. Actions listed after it still run, which is how the
// scripts below let background work finish between turns.
json::value ops_end() { return json::parse(R"({"reply":{"stopReason":"end_turn"}})"); }

// The continuation prompt's text for one item, as the agent receives it.
std::string ops_continuation(std::string_view item) {
  // Must match the program's prompt to the character, as it is both the key of the agent's rule
  // and what is searched for in the dump. For "job-a:completed" the list reads
  // ["job-a:completed"]; the item is inserted without JSON escaping, so it may not contain quotes
  // or backslashes.
  return "<runtime-background-task-completion>\nThe runtime observed these background terminal tasks reach a "
         "terminal state: [\"" +
         std::string(item) +
         "\"].\nInspect the completed command results already in this session, continue the work waiting for them, "
         "and report the outcome. Do not start a duplicate command.\n</runtime-background-task-completion>";
}

// The agent of the continuation tests: each prompt's actions, and an answer
// to each continuation it may get.
json::object continuation_agent(const std::filesystem::path& dump) {
  // The keys are the texts of the prompts, and each one uses its own job so that the scenarios
  // cannot disturb each other's counts.
  json::object rules;
  // The job is announced before the reply, so within the turn, and completes 400 ms after it. The
  // next rule announces its job only 200 ms after the reply, when no turn is running.
  rules["spawn in turn"] = json::array{ops_spawned("job-a"), ops_end(), ops_sleep(400), ops_task_state("job-a", "completed")};
  rules["spawn after turn"] = json::array{ops_end(), ops_sleep(200), ops_spawned("job-b"), ops_sleep(300),
                                          ops_task_state("job-b", "completed")};
  // The tool call is still in progress when the session reports idle and the turn ends. That makes
  // it background work, and its completion arrives 400 ms later.
  rules["background tool"] =
      json::array{ops_tool("tool_call", "t-c", "in_progress"),
                  ops_notify(json::parse(R"({"sessionUpdate":"session_info_update",)"
                                         R"("_meta":{"tarkel-ext/sessionState":{"state":"idle"}}})")),
                  ops_end(), ops_sleep(400), ops_tool("tool_call_update", "t-c", "completed")};
  // The same completion is reported twice, 100 ms apart, and must lead to a single continuation.
  rules["complete twice"] = json::array{ops_spawned("job-d"), ops_end(), ops_sleep(300), ops_task_state("job-d", "completed"),
                                        ops_sleep(100), ops_task_state("job-d", "completed")};
  rules["end cancelled"] = json::array{ops_spawned("job-e"), ops_end(), ops_sleep(300), ops_task_state("job-e", "cancelled")};
  rules["end stopped"] = json::array{ops_spawned("job-f"), ops_end(), ops_sleep(300), ops_task_state("job-f", "stopped")};
  rules["spawn plain"] = json::array{ops_spawned("job-g"), ops_end(), ops_sleep(300), ops_task_state("job-g", "completed")};
  // These jobs stay open after the turn that starts them. The matching "hold" prompt completes the
  // job 300 ms into a second turn that lasts another 2500 ms, so the continuation has to wait for
  // a busy session.
  for (const char* h : {"h", "i", "j"}) {
    const std::string job = std::string("job-") + h;
    rules[std::string("spawn ") + h] = json::array{ops_spawned(job), ops_end()};
    rules[std::string("hold ") + h] =
        json::array{ops_sleep(300), ops_task_state(job, "completed"), ops_sleep(2500), ops_end()};
  }
  rules["spawn k"] = json::array{ops_spawned("job-k"), ops_end(), ops_sleep(300), ops_task_state("job-k", "completed")};
  rules["hello k"] = json::array{ops_chunk("hi k"), ops_end()};
  // Keeps a turn running for 4 s, the time the request scenario has for its calls on an active
  // session.
  rules["hold requests"] = json::array{ops_sleep(4000), ops_end()};
  // The cancelled and stopped jobs have rules too, although no prompt is expected for them. Should
  // one be sent, the agent answers it and the text shows up at the client as well as in the dump.
  for (const char* item : {"job-a:completed", "job-b:completed", "tool:t-c:completed", "job-d:completed",
                           "job-e:cancelled", "job-f:stopped", "job-g:completed", "job-h:completed", "job-i:completed",
                           "job-j:completed"}) {
    // Cuts at the last colon, because the id may contain one: "tool:t-c:completed" gives
    // "tool:t-c".
    const std::string id(std::string_view(item).substr(0, std::string_view(item).rfind(':')));
    rules[ops_continuation(item)] = json::array{ops_chunk("continued " + id), ops_end()};
  }
  // Waits 2 s before it answers, which leaves the client time to disconnect while the continuation
  // is running.
  rules[ops_continuation("job-k:completed")] = json::array{ops_sleep(2000), ops_chunk("continued job-k"), ops_end()};
  return json::object{{"dump", dump.string()}, {"prompt_text", std::move(rules)}};
}

// The continuation prompts the agent received for `item`.
std::size_t ops_continuations(const std::filesystem::path& dump, std::string_view item) {
  // Reads the dump line by line. An entry with a "line" member holds a raw message the agent
  // received, which is JSON inside a JSON string and so is parsed a second time.
  std::size_t n = 0;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const auto v = json::parse(line);
    const auto* l = v.as_object().if_contains("line");
    if (!l) continue;
    // Messages of another shape, such as a response or a prompt without text, throw on one of the
    // lookups and are skipped. The outer parse stands before this block, so a broken dump entry is
    // not passed over silently.
    try {
      const auto m = json::parse(l->as_string());
      const auto* method = m.as_object().if_contains("method");
      if (method && *method == "session/prompt" &&
          m.at("params").at("prompt").at(0).at("text") == json::value(ops_continuation(item))) {
        ++n;
      }
    } catch (const std::exception&) {
    }
  }
  return n;
}

// One program and one client run serve all the scenarios. Each result is checked from two sides:
// the prompts the agent received, and the text that reached the client.
TEST(RuntimeOpsEndToEnd, BackgroundWorkThatFinishesBringsOneContinuationToTheAttachedClient) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir scratch;
  const auto dump = scratch / "agent.dump";
  // The setting is what gives sessions their automation here; the next test runs the same script
  // without it and expects no continuation.
  OpsProgram velmar(continuation_agent(dump), Env{{"VELMAR_ACP_MCP_SERVERS", "1"}});
  ASSERT_TRUE(velmar.healthy());
  const auto r = velmar.run_client("continuation_client.mjs",
                                   "in_turn,after_turn,tool,twice,cancelled,stopped,no_meta,busy,client_cancel,"
                                   "disconnected,leave_during",
                                   json::object{{"dump", dump.string()}});
  const struct {
    const char* fault;
    const char* scenario;
    const char* item;
    std::size_t prompts;
  } cases[] = {
      {"a task started in the turn never seen", "in_turn", "job-a:completed", 1},
      {"a task started after the turn not followed", "after_turn", "job-b:completed", 1},
      {"a background tool not followed", "tool", "tool:t-c:completed", 1},
      {"the same completion prompting twice", "twice", "job-d:completed", 1},
      {"a cancelled task prompting", "cancelled", "job-e:cancelled", 0},
      {"a stopped task prompting", "stopped", "job-f:stopped", 0},
      {"a session without runtime authority automated", "no_meta", "job-g:completed", 0},
      {"a continuation sent while another turn runs, or never after it", "busy", "job-h:completed", 1},
      {"a client cancel not ending the waiting continuation", "client_cancel", "job-i:completed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto& seen = r.at(c.scenario);
    EXPECT_EQ(ops_continuations(dump, c.item), c.prompts) << seen;
    // With one prompt expected, the client must see exactly the agent's answer to it, for example
    // "continued job-a". With none expected, the text must be empty.
    const std::string later = c.prompts ? "continued " + std::string(std::string_view(c.item).substr(
                                                             0, std::string_view(c.item).rfind(':')))
                                        : std::string();
    EXPECT_EQ(seen.at("later"), json::value(later)) << "what reached the client after its own turns: " << seen;
    // Not every scenario reports this member, so it is checked only where it is present.
    if (const auto* foreign = seen.as_object().if_contains("foreign")) {
      EXPECT_EQ(*foreign, json::array()) << "a continuation's response reached the client: " << seen;
    }
  }
  // The client leaves while the job is open. The continuation is held back until a connection
  // resumes the session, and then goes to that connection, once.
  const auto& gone = r.at("disconnected");
  EXPECT_EQ(gone.at("phase"), "resume_disconnected") << gone;
  EXPECT_EQ(gone.at("stillPaused"), "resume_disconnected") << "paused until a resume: " << gone;
  EXPECT_FALSE(gone.at("resumed").as_object().contains("error")) << gone;
  EXPECT_EQ(gone.at("text_b"), "continued job-j") << "the continuation reaches the resumed connection: " << gone;
  EXPECT_EQ(gone.at("foreign_b"), json::array()) << gone;
  EXPECT_NE(gone.at("after_phase"), "resume_disconnected") << gone;
  EXPECT_EQ(ops_continuations(dump, "job-j:completed"), 1u);

  // Here the client leaves while the continuation is already running. The resumed connection can
  // prompt again and sees only the answer to its own prompt, "hi k", without the text of the
  // continuation. That continuation is not sent a second time either.
  const auto& left = r.at("leave_during");
  EXPECT_EQ(left.at("started"), true) << left;
  EXPECT_FALSE(left.at("resumed").as_object().contains("error")) << left;
  EXPECT_EQ(left.at("again"), json::parse(R"({"stopReason":"end_turn"})")) << left;
  EXPECT_EQ(left.at("text_b"), "hi k") << left;
  EXPECT_EQ(ops_continuations(dump, "job-k:completed"), 1u);
}

TEST(RuntimeOpsEndToEnd, WithoutTheMcpServersSettingNoSessionIsAutomated) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir scratch;
  const auto dump = scratch / "agent.dump";
  OpsProgram velmar(continuation_agent(dump), Env{});
  ASSERT_TRUE(velmar.healthy());
  // The script and the scenario are those of the first case above, so the setting alone makes the
  // difference.
  const auto r = velmar.run_client("continuation_client.mjs", "in_turn", json::object{{"dump", dump.string()}});
  EXPECT_EQ(r.at("in_turn").at("later"), "") << r;
  EXPECT_EQ(ops_continuations(dump, "job-a:completed"), 0u);
}

// Registers, reads, resolves and expires waits during a long turn of the scripted agent. The steps
// build on each other, so the order in the client's scenario matters more than the order of the
// rows here.
TEST(RuntimeOpsEndToEnd, SessionRequestsOnAnActiveSessionOfThePool) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir scratch;
  OpsProgram velmar(continuation_agent(scratch / "agent.dump"), Env{});
  ASSERT_TRUE(velmar.healthy());
  const auto r = velmar.run_client("continuation_client.mjs", "requests",
                                   json::object{{"dump", (scratch / "agent.dump").string()}}).at("requests");
  // The wait as the client registers it. Later rows expect the same object back, which shows that
  // a repeated registration left it as it was.
  const auto wait1 = json::parse(R"({"kind":"plan","userId":"u","waitId":"w1","ref":1})");
  // Wraps the error the way the client reports a refused call, so a row can compare the whole
  // answer.
  const auto err = [](std::int64_t code, std::string_view message) {
    return json::value(json::object{{"error", ops_error(code, message)}});
  };
  const struct {
    const char* fault;
    const char* key;
    json::value want;
  } rows[] = {
      {"a wait registered on an idle session", "idle", err(-32001, "No active runtime operation owns this request")},
      {"the registration's answer", "register", json::object{{"wait", wait1}}},
      {"a second registration renewing or changing the wait", "again", json::object{{"wait", wait1}}},
      {"an identity conflict taken", "conflict", err(-32602, "Request identity conflict")},
      {"a descriptor of another wait taken", "badWait", err(-32602, "Invalid blocking request")},
      {"a missing operation", "missing", err(-32602, "Missing operation")},
      {"an empty user", "badUser", err(-32602, "Invalid userId")},
      {"a missing waitId on a session with waits", "badWaitId", err(-32602, "Invalid waitId")},
      {"an unknown operation", "unknown", err(-32602, "Unknown request operation")},
      {"the list", "list", json::object{{"waits", json::array{wait1}}}},
      {"another user's read", "foreign", json::parse(R"({"wait":null,"decision":null})")},
      {"a resolve", "resolve", json::parse(R"({"resolved":true})")},
      {"a second resolve", "resolveAgain", json::parse(R"({"resolved":false})")},
      {"a decided wait's resolve reading the decision", "badDecision", json::parse(R"({"resolved":false})")},
      {"an expire", "expire", json::parse(R"({"ok":true})")},
      {"an expired wait still read", "expired", json::parse(R"({"wait":null,"decision":null})")},
  };
  for (const auto& row : rows) EXPECT_EQ(r.at(row.key), row.want) << row.fault << ": " << r;
  // The decision carries the time at which it was made, so its members are checked one by one
  // instead of against a fixed object.
  EXPECT_EQ(r.at("read").at("decision").at("approved"), true) << r;
  EXPECT_EQ(r.at("read").at("decision").at("kind"), "plan") << r;
  EXPECT_TRUE(r.at("read").at("decision").at("resolvedAt").is_number()) << r;
  // The frame above the cap is refused before any method, and changes nothing.
  EXPECT_EQ(r.at("big"), ops_error(-32000, "Frame too large: " + std::to_string(r.at("bigBytes").to_number<std::int64_t>()) +
                                               " exceeds the 1048576-byte limit for `_velmar/session/requests`"))
      << r.at("big");
  // The wait that the oversized frame was meant to decide is still undecided.
  EXPECT_EQ(r.at("afterBig").at("decision"), nullptr) << r;
  // The client's cancel decides the open wait and keeps the decided one.
  EXPECT_EQ(r.at("cancelled").at("decision").at("payload"),
            json::parse(R"({"approved":false,"cancelled":true,"decision":"rejected","reason":"runtime_cancelled"})"))
      << r;
  // This wait had been approved before the cancel, and a decision once made is not overwritten.
  EXPECT_EQ(r.at("keptDecision").at("decision").at("approved"), true) << r;
}

}  // namespace
}  // namespace velmar::app::runtime_ops_e2e

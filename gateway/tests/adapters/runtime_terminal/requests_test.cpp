// The registry's answers and the start's refusals, with real shells.
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/hash.hpp"
#include "base/fs/home.hpp"
#include "gateway/tests/adapters/runtime_terminal/terminal_support.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::runtime_terminal::testing {
namespace {

using RequestsFixture = TerminalFixture;

// Each row names the fault it catches: a check missing, or made in the
// wrong place.
TEST_F(RequestsFixture, EveryRefusalHasItsText) {
  // The rows on a second start and on bad input need a live terminal; otherwise they would be
  // answered with another refusal.
  start("live");
  // One byte over the limit is the smallest input that must be refused for its size.
  const std::string big(kMaxInputBytes + 1, 'x');
  // The first row sends input with neither an id nor data and gets the id's answer, so the id is
  // checked before the data.
  const struct {
    const char* fault;
    std::string method;
    json::value params;
    std::string answer;
  } cases[] = {
      {"params that are not an object pass", "input", nullptr, "Invalid terminal id"},
      {"a missing id passes", "start", json::object{{"sessionId", "s"}}, "Invalid terminal id"},
      {"a number as id passes", "close", json::object{{"terminalId", 7}}, "Invalid terminal id"},
      {"an empty id passes", "close", json::object{{"terminalId", ""}}, "Invalid terminal id"},
      {"an id of 129 bytes passes", "close", json::object{{"terminalId", std::string(129, 'a')}}, "Invalid terminal id"},
      {"a slash passes the id rule", "close", json::object{{"terminalId", "a/b"}}, "Invalid terminal id"},
      {"a second start of a live id replaces it", "start", json::object{{"terminalId", "live"}, {"sessionId", "s"}},
       "Terminal already exists"},
      {"input to an unknown id is taken", "input", json::object{{"terminalId", "gone"}, {"data", "x"}},
       "Terminal no longer exists"},
      {"an ack to an unknown id is taken", "ack", json::object{{"terminalId", "gone"}, {"sequence", 1}},
       "Terminal no longer exists"},
      {"a resize of an unknown id is taken", "resize", json::object{{"terminalId", "gone"}}, "Terminal no longer exists"},
      {"input without data is queued", "input", json::object{{"terminalId", "live"}}, "Invalid terminal input"},
      {"input data that is no text is queued", "input", json::object{{"terminalId", "live"}, {"data", 5}},
       "Invalid terminal input"},
      {"input over 16384 bytes is queued", "input", json::object{{"terminalId", "live"}, {"data", big}},
       "Invalid terminal input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(refusal(request(c.method, c.params, nullptr)), c.answer);
  }
  // Closing is answered the same whether the id is there or not.
  EXPECT_EQ(result(request("close", params("never-started"), nullptr)), R"({"closed":true})");
  // Comes after the table because its rows rely on this terminal being live.
  EXPECT_EQ(result(request("close", params("live"), nullptr)), R"({"closed":true})");
}

// Terminals count as enabled only with an absolute working directory. The check comes before
// anything in the request is looked at, for all five methods.
TEST_F(RequestsFixture, TerminalsOffRefuseEveryMethodFirst) {
  const struct {
    const char* fault;
    std::optional<std::string> cwd;
  } cases[] = {
      {"an unset working directory enables terminals", std::nullopt},
      {"a relative working directory enables terminals", "work"},
      {"a blank working directory enables terminals", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Settings s = settings();
    s.cwd = c.cwd;
    use(s);
    EXPECT_FALSE(service->enabled());
    // Null params would be answered "Invalid terminal id" if terminals were on, so the answer also
    // shows which check runs first.
    for (const char* method : {"start", "input", "resize", "ack", "close"}) {
      // Even the id check comes after.
      EXPECT_EQ(refusal(request(method, nullptr, nullptr)), "Interactive terminal is not enabled on this runtime");
    }
  }
  // A registry created without a service answers the same as one whose service is disabled.
  terminals = Terminals::create(nullptr);
  EXPECT_EQ(refusal(request("close", params("a"), nullptr)), "Interactive terminal is not enabled on this runtime");
}

TEST(TerminalSettings, ReadOnceFromTheEnvironmentWithTheWarningForARelativeDirectory) {
  // All but the first row switch terminals off, but only the relative path is warned about; a
  // blank value is treated like an unset one.
  const struct {
    const char* fault;
    std::optional<std::string> cwd;
    bool enabled;
    std::size_t warnings;
  } cases[] = {
      {"an absolute directory is refused", "/srv/work", true, 0},
      {"a relative one is taken", "srv/work", false, 1},
      {"a blank one is warned about", "   ", false, 0},
      {"an unset one is warned about", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh log for each row, so the count covers only the settings read in that row.
    TerminalLog log;
    test::ScopedEnv cwd("VELMAR_RUNTIME_TERMINAL_CWD", c.cwd);
    // Unset so that the base has to come from the argument of from_env, whatever the environment
    // of the test run holds.
    test::ScopedEnv home("VELMAR_RUNTIME_TERMINAL_HOME", std::nullopt);
    const auto s = Settings::from_env("/home/broker");
    EXPECT_EQ(s.enabled(), c.enabled);
    EXPECT_EQ(log.count("VELMAR_RUNTIME_TERMINAL_CWD is not an absolute path; runtime terminals are off"), c.warnings);
    EXPECT_EQ(s.base, std::filesystem::path("/home/broker"));
  }
  // The variable takes precedence over the directory passed in, which was the base in every row
  // above.
  test::ScopedEnv home("VELMAR_RUNTIME_TERMINAL_HOME", std::string("/data/terminals"));
  EXPECT_EQ(Settings::from_env("/home/broker").base, std::filesystem::path("/data/terminals"));
}

// Every failure of a start is one answer to the client and one WARN with
// the id and the cause.
TEST_F(RequestsFixture, StartFailuresAnswerCouldNotStartAndLogTheCause) {
  std::filesystem::create_directories(dir / "elsewhere");
  // The client gets the same text for every row, so only the logged cause tells which check
  // refused the start. A row whose prepare is nullptr holds an empty function and needs no set-up
  // on disk.
  const struct {
    const char* fault;
    json::object params;
    std::function<void()> prepare;
    std::string cause;
  } cases[] = {
      {"a missing session id starts", {}, nullptr, "Invalid session"},
      {"a session id with a slash makes a path", {{"sessionId", "../x"}}, nullptr, "Invalid session"},
      {"a session id of 129 bytes passes", {{"sessionId", std::string(129, 's')}}, nullptr, "Invalid session"},
      {"a negative epoch passes", {{"sessionId", "s"}, {"homeEpoch", -1}}, nullptr, "Invalid home epoch"},
      {"a fractional epoch passes", {{"sessionId", "s"}, {"homeEpoch", 1.5}}, nullptr, "Invalid home epoch"},
      {"an epoch of 10^15 passes", {{"sessionId", "s"}, {"homeEpoch", 1000000000000000LL}}, nullptr, "Invalid home epoch"},
      {"an epoch as text passes", {{"sessionId", "s"}, {"homeEpoch", "7"}}, nullptr, "Invalid home epoch"},
      {"a linked session-homes is followed",
       {{"sessionId", "s"}},
       [&] {
         // The link points at a directory that exists, so following it would work; the start has
         // to notice the link itself.
         std::filesystem::create_directories(dir / "base" / ".tarkel");
         std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "base" / ".tarkel" / "session-homes");
       },
       "Invalid session home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Each row begins without a base directory. remove_all deletes a symbolic link rather than
    // what it points to, so "elsewhere" survives for the case after the table.
    std::filesystem::remove_all(dir / "base");
    if (c.prepare) c.prepare();
    TerminalLog log;
    // The row is const, so the terminal id is added to a copy; the same id can serve each row
    // because no start succeeds.
    json::object p = c.params;
    p["terminalId"] = "t-1";
    EXPECT_EQ(refusal(request("start", p, std::make_shared<Frames>())), "Could not start terminal");
    // Matches the id and the cause in one line and wants it exactly once, so a failure logged at
    // two levels of the code would fail here.
    EXPECT_EQ(log.count("runtime terminal could not start terminal=t-1 error=" + c.cause), 1u);
  }
  std::filesystem::remove_all(dir / "base");
  // A linked session home is refused as well.
  std::filesystem::create_directories(dir / "base" / ".tarkel" / "session-homes");
  // The link stands exactly where session "s" without an epoch gets its home, so the start in the
  // next block runs into it. Here the parent directory is real and only the last part is a link.
  std::filesystem::create_directory_symlink(dir / "elsewhere",
                                            dir / "base" / ".tarkel" / "session-homes" / session_home_name("s", 0));
  {
    TerminalLog log;
    EXPECT_EQ(refusal(request("start", params("t-2", {{"sessionId", "s"}}), nullptr)), "Could not start terminal");
    EXPECT_EQ(log.count("error=Invalid session home"), 1u);
  }
  // A working directory that is gone.
  Settings s = settings();
  // The path is absolute, so terminals stay enabled and the failure comes only when the start
  // tries to change to it.
  s.cwd = (dir / "missing").string();
  use(s);
  TerminalLog log;
  // Uses another session because the home of "s" is still a link and would fail first, with a
  // different cause.
  EXPECT_EQ(refusal(request("start", params("t-3", {{"sessionId", "other"}}), nullptr)), "Could not start terminal");
  EXPECT_EQ(log.count("runtime terminal could not start terminal=t-3 error=cannot change to working directory"), 1u);
  // None of these holds a permit: 16 start afterwards.
  use(settings(), 2);
  start("a");
  start("b");
}

TEST(TerminalEnvironment, ExactlyTheSessionsVariables) {
  Settings s;
  s.path = "/opt/bin:/usr/bin";
  const auto env = session_environment(s, "/b/.tarkel/session-homes/h", "sess-1", 7);
  // A map keeps one entry per name, so a name listed twice makes it smaller than the list it was
  // built from.
  std::map<std::string, std::string> got(env.begin(), env.end());
  EXPECT_EQ(got.size(), env.size()) << "a variable is set twice";
  // The maps are compared whole, so a variable too many fails like a missing or a wrong one. PATH
  // begins with the session home's own .local/bin, ahead of the path from the settings.
  const std::map<std::string, std::string> want{
      {"HOME", "/b/.tarkel/session-homes/h"},
      {"TARKEL_SESSION_HOME", "/b/.tarkel/session-homes/h"},
      {"TARKEL_SESSION_ID", "sess-1"},
      {"TARKEL_SESSION_HOME_EPOCH", "7"},
      {"TERM", "xterm-256color"},
      {"PATH", "/b/.tarkel/session-homes/h/.local/bin:/opt/bin:/usr/bin"},
      {"XDG_CONFIG_HOME", "/b/.tarkel/session-homes/h/.config"},
      {"XDG_CACHE_HOME", "/b/.tarkel/session-homes/h/.cache"},
      {"XDG_DATA_HOME", "/b/.tarkel/session-homes/h/.local/share"},
      {"XDG_STATE_HOME", "/b/.tarkel/session-homes/h/.local/state"},
      {"CLOUDSDK_CONFIG", "/b/.tarkel/session-homes/h/.config/gcloud"},
      {"GH_CONFIG_DIR", "/b/.tarkel/session-homes/h/.config/gh"},
      {"AWS_SHARED_CREDENTIALS_FILE", "/b/.tarkel/session-homes/h/.aws/credentials"},
      {"AWS_CONFIG_FILE", "/b/.tarkel/session-homes/h/.aws/config"},
      {"KUBECONFIG", "/b/.tarkel/session-homes/h/.kube/config"},
      {"AZURE_CONFIG_DIR", "/b/.tarkel/session-homes/h/.azure"},
      {"DOCKER_CONFIG", "/b/.tarkel/session-homes/h/.docker"},
      {"GIT_CONFIG_GLOBAL", "/b/.tarkel/session-homes/h/.gitconfig"},
      {"NPM_CONFIG_USERCONFIG", "/b/.tarkel/session-homes/h/.npmrc"},
      {"GNUPGHOME", "/b/.tarkel/session-homes/h/.gnupg"},
      {"GIT_CONFIG_NOSYSTEM", "1"},
  };
  EXPECT_EQ(got, want);
  // Without a path in the settings, /usr/local/bin:/usr/bin:/bin follows the home's own directory.
  // The byte 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD, in HOME and in the
  // PATH entry built from it.
  const struct {
    const char* fault;
    std::optional<std::string> broker_path;
    std::string home;
    std::uint64_t epoch;
    std::string want_path, want_home, want_epoch;
  } cases[] = {
      {"no PATH of the broker leaves it empty", std::nullopt, "/h", 0, "/h/.local/bin:/usr/local/bin:/usr/bin:/bin", "/h", "0"},
      {"invalid UTF-8 in the home reaches the shell", "/bin", "/h\xff", 0, "/h\xEF\xBF\xBD/.local/bin:/bin",
       "/h\xEF\xBF\xBD", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Settings t;
    t.path = c.broker_path;
    const auto e = session_environment(t, c.home, "s", c.epoch);
    std::map<std::string, std::string> m(e.begin(), e.end());
    EXPECT_EQ(m.at("PATH"), c.want_path);
    EXPECT_EQ(m.at("HOME"), c.want_home);
    EXPECT_EQ(m.at("TARKEL_SESSION_HOME_EPOCH"), c.want_epoch);
  }
}

// The broker's own variables never reach the shell: only the session's and
// what the shell sets for itself.
TEST_F(RequestsFixture, TheShellSeesOnlyTheSessionsEnvironment) {
  // Put into this process's environment before the shell starts, so a shell that inherited the
  // environment would print it.
  test::ScopedEnv secret("VELMAR_ACP_CONTROL_KEY", std::string("a-secret-of-the-broker-0123456789"));
  auto frames = start("env");
  const std::string out = run("env", *frames, "env | sort");
  std::set<std::string> names;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps only what stands before the first "=". Lines without one are skipped, and the carriage
    // return the terminal adds stays in the value, out of the name.
    if (const auto eq = line.find('='); eq != std::string::npos) names.insert(line.substr(0, eq));
  }
  EXPECT_EQ(out.find("a-secret-of-the-broker"), std::string::npos) << out;
  std::set<std::string> want;
  // Only names are compared, so the home, session and epoch passed here need not match those of
  // the running shell.
  for (const auto& [name, value] : session_environment(settings(), "/x", "s", 0)) want.insert(name);
  want.insert("PWD");  // the shell's own
  // Removed from what was seen rather than added to what is wanted, so the test passes whether or
  // not the shell sets it.
  names.erase("OLDPWD");
  EXPECT_EQ(names, want) << out;
}

TEST_F(RequestsFixture, SessionHomesByIdAndEpochWithPrivateModesAndTheKeychainsLink) {
  const auto homes = dir / "base" / ".tarkel" / "session-homes";
  // The first three rows must end in one home: an absent epoch, 0 and null all mean epoch 0. Epoch
  // 7 gets a directory of its own, named by the same hash with ".g-7" added.
  const struct {
    const char* fault;
    json::object params;
    std::string name;
    std::string epoch;
  } cases[] = {
      {"an absent epoch gets a home of its own", {{"sessionId", "sess-1"}}, session_home_name("sess-1", 0), "0"},
      {"epoch 0 gets a name with .g-0", {{"sessionId", "sess-1"}, {"homeEpoch", 0}}, session_home_name("sess-1", 0), "0"},
      {"null is no epoch 0", {{"sessionId", "sess-1"}, {"homeEpoch", nullptr}}, session_home_name("sess-1", 0), "0"},
      {"epoch 7 shares epoch 0's home", {{"sessionId", "sess-1"}, {"homeEpoch", 7}}, session_home_name("sess-1", 7), "7"},
  };
  // The table takes its names from session_home_name itself, so these two lines tie that function
  // to the hash of the session id; without them a changed naming scheme would go unnoticed.
  EXPECT_EQ(session_home_name("sess-1", 0), base::crypto::sha256_hex("sess-1"));
  EXPECT_EQ(session_home_name("sess-1", 7), base::crypto::sha256_hex("sess-1") + ".g-7");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Every row has its own terminal id, while the first three start one after another in the same
    // home, so a start must also accept a home that already exists.
    const std::string id = "home-" + std::to_string(n++);
    auto frames = start(id, c.params);
    // HOME is the session's home, but the shell starts in the configured working directory, as pwd
    // shows. The line ends are \r\n because the terminal turns each newline into that pair.
    EXPECT_EQ(run(id, *frames, "echo \"$HOME|$TARKEL_SESSION_HOME_EPOCH\"; pwd"),
              (homes / c.name).string() + "|" + c.epoch + "\r\n" + (dir / "work").string() + "\r\n");
    EXPECT_EQ(result(request("close", params(id), nullptr)), R"({"closed":true})");
  }
  for (const auto& d : {homes, homes / session_home_name("sess-1", 0), homes / session_home_name("sess-1", 7)}) {
    struct stat st{};
    // lstat does not follow links, so a link in place of a directory would show its own mode. The
    // mask 07777 takes in the setuid, setgid and sticky bits, which must be clear too.
    ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  // Taken from the password database, not from HOME, which the environment of the test run could
  // have changed.
  const auto user_home = base::fs::password_db_home(::getuid());
  ASSERT_TRUE(user_home);
  const auto link = homes / session_home_name("sess-1", 0) / "Library" / "Keychains";
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // Reads the link's text without following it, so the check holds even where the user has no such
  // directory.
  EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path(*user_home) / "Library" / "Keychains");
  // A home whose mode was widened is private again at its next start.
  std::filesystem::permissions(homes, std::filesystem::perms::all);
  // The start has to tighten a directory it did not create: homes was just set to 0777 and must be
  // 0700 again.
  auto again = start("again", {{"sessionId", "sess-1"}});
  struct stat st{};
  ASSERT_EQ(::lstat(homes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_terminal::testing

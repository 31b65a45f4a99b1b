// The pool's rules and state files, without agents.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/time/clock.hpp"
#include "core/src/acp/pool.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::acp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The plain sum of the second case would wrap: UINT64_MAX - 5 + 120 comes out as 114, a threshold
// so small that nearly any session would count as hung. The result is pinned at UINT64_MAX
// instead.
TEST(PoolRules, HungThresholdSaturates) {
  EXPECT_EQ(hung_threshold_secs(1800, 120), 1920u);
  EXPECT_EQ(hung_threshold_secs(UINT64_MAX - 5, 120), UINT64_MAX);
  EXPECT_EQ(hung_threshold_secs(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(PoolRules, SessionLost) {
  struct Case {
    std::int64_t code;
    std::string message;
    std::optional<std::string> data;
    bool lost;
  };
  // The code alone does not decide, and neither does the text. For -32603 the data message must
  // match in exact case, while the -32000 and -32602 phrases match in any case, in either the
  // message or the data. The last row has a fitting phrase under a code that does not accept it,
  // so the session is kept.
  const Case cases[] = {
      {-32002, "anything", std::nullopt, true},
      {-32603, "Internal error", "Session not found", true},
      {-32603, "Internal error", "session not found", false},
      {-32000, "NO ROLLOUT FOUND for thread", std::nullopt, true},
      {-32000, "failed", "No rollout found", true},
      {-32602, "Unknown Session sess_123", std::nullopt, true},
      {-32602, "no such session", std::nullopt, true},
      {-32602, "bad params", "conversation: No conversation found", true},
      {-32602, "bad params", std::nullopt, false},
      {-32600, "session not found", std::nullopt, false},
  };
  for (const auto& c : cases) {
    JsonRpcError e{c.code, c.message, std::nullopt};
    // The detail goes in as an object with a "message" member, so these rows cover that shape of
    // data only.
    if (c.data) e.data = json::object{{"message", *c.data}};
    EXPECT_EQ(session_lost(e), c.lost) << c.code << " " << c.message;
  }
}

TEST(PoolRules, ContextChange) {
  // a and a2 differ in nothing but the header value, so a rotated token must not look like a new
  // declaration.
  auto a = json::parse(R"({"name":"a","url":"http://x","headers":[{"name":"Authorization","value":"1"}]})");
  auto a2 = json::parse(R"({"name":"a","url":"http://x","headers":[{"name":"Authorization","value":"2"}]})");
  auto b = json::parse(R"({"name":"b","url":"http://y"})");
  EXPECT_FALSE(mcp_declaration_changed({a}, {}));  // an empty request never counts
  EXPECT_FALSE(mcp_declaration_changed({a}, {a2}));  // headers are ignored
  EXPECT_TRUE(mcp_declaration_changed({a}, {a, b}));
  EXPECT_TRUE(mcp_declaration_changed({a, b}, {b, a}));  // order matters
  EXPECT_TRUE(mcp_declaration_changed({}, {b}));

  // Parses metadata text into the optional form that env_changed takes. The variables sit under
  // claudeCode, options, env; metadata without that path, such as {"other":1}, asks for no change.
  auto meta = [](const char* env) { return std::optional<json::value>(json::parse(env)); };
  const auto with_x = meta(R"({"claudeCode":{"options":{"env":{"X":"1"}}}})");
  EXPECT_FALSE(env_changed(std::nullopt, std::nullopt));
  EXPECT_FALSE(env_changed(std::nullopt, meta(R"({"other":1})")));
  EXPECT_TRUE(env_changed(std::nullopt, with_x));
  EXPECT_FALSE(env_changed(json::object{{"X", "1"}}, with_x));
  EXPECT_TRUE(env_changed(json::object{{"X", "2"}}, with_x));
}

TEST(PoolRules, WorkingDirectoriesFromOutside) {
  test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // "sub" does not exist: the link in the existing part is resolved and the missing tail is kept
  // as given.
  EXPECT_EQ(sanitize_working_dir((dir / "link" / "sub").string()), (dir / "real" / "sub").string());
  EXPECT_EQ(sanitize_working_dir((dir / "real").string()), (dir / "real").string());
  EXPECT_EQ(sanitize_working_dir("relative/dir"), std::nullopt);
  EXPECT_EQ(sanitize_working_dir("/tmp/../etc"), std::nullopt);
  // This path leads back to an existing directory and is still refused, so a ".." component is
  // rejected for being there, not for where it ends up.
  EXPECT_EQ(sanitize_working_dir((dir / "real" / ".." / "real").string()), std::nullopt);
  EXPECT_EQ(sanitize_working_dir(""), std::nullopt);

  EXPECT_EQ(meta_working_dir(json::parse(R"({"velmar-ext/workingDir":"/w"})")), "/w");
  EXPECT_EQ(meta_working_dir(json::parse(R"({"velmar-ext/workingDir":"w"})")), std::nullopt);
  EXPECT_EQ(meta_working_dir(json::parse(R"({"velmar-ext/workingDir":5})")), std::nullopt);
  EXPECT_EQ(meta_working_dir(std::nullopt), std::nullopt);
}

TEST(PoolRules, ReservedMetadataAndSpawnEnv) {
  auto stripped = strip_reserved_meta(json::parse(
      R"({"tarkel-ext/spawnEnv":{"VELMAR_SESSION_TOKEN":"evil"},"velmar-ext/workingDir":"/w","velmar-ext/credentials":{"A":"1"}})"));
  EXPECT_EQ(*stripped, json::parse(R"({"velmar-ext/workingDir":"/w","velmar-ext/credentials":{"A":"1"}})"));

  const std::map<std::string, std::string> agent{{"A", "1"}, {"B", "2"}};
  const std::map<std::string, std::string> session{{"A", "1"}, {"B", "3"}, {"VELMAR_CREDENTIALS_DIR", "/c"}};
  // Only what differs from the agent's own environment is passed on. A is "1" on both sides and
  // drops out, B changed from "2" to "3", and VELMAR_CREDENTIALS_DIR is new. The old spawnEnv
  // value is replaced, not merged, and the unrelated k survives.
  EXPECT_EQ(with_spawn_env(json::parse(R"({"k":1,"tarkel-ext/spawnEnv":"old"})"), session, agent),
            json::parse(R"({"k":1,"tarkel-ext/spawnEnv":{"B":"3","VELMAR_CREDENTIALS_DIR":"/c"}})"));
  // Metadata that is not an object is discarded for a fresh one. With equal maps the key is still
  // written, holding an empty object.
  EXPECT_EQ(with_spawn_env(json::value("not an object"), agent, agent), json::parse(R"({"tarkel-ext/spawnEnv":{}})"));
}

TEST(PoolRules, StopIgnored) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_ignored(std::nullopt, now, 100s, 30s));
  // The stop was sent 31s ago, past the 30s grace, and the last activity was 100s ago, before the
  // request. Both must hold: at 29s below the grace is still running, and with activity 10s ago
  // the agent moved 21s after the request.
  EXPECT_TRUE(stop_ignored(now - 31s, now, 100s, 30s));
  EXPECT_FALSE(stop_ignored(now - 29s, now, 100s, 30s));
  // Activity after the stop request: the agent reacted.
  EXPECT_FALSE(stop_ignored(now - 31s, now, 10s, 30s));
}

TEST(PoolFiles, MapFormat) {
  EXPECT_EQ(serialize_map({}), "{}");
  // Keys come out in map order, quotes and newlines are escaped, and no newline follows the
  // closing brace. The file checks below compare against this exact layout.
  EXPECT_EQ(serialize_map({{"a:1", "s-1"}, {"b\"q", "x\ny"}}), "{\n  \"a:1\": \"s-1\",\n  \"b\\\"q\": \"x\\ny\"\n}");
}

TEST(PoolFiles, LoadingAndQuarantine) {
  test::TempDir dir;
  base::time::ManualClock clock;
  // Missing: empty and silent, nothing created.
  EXPECT_TRUE(load_mapping(dir / "thread_map.json", clock).empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));

  test::write_file(dir / "ok.json", R"({"discord:1":"s-1","acp:x":"s-2"})");
  EXPECT_EQ(load_mapping(dir / "ok.json", clock), (std::map<std::string, std::string>{{"acp:x", "s-2"}, {"discord:1", "s-1"}}));

  // In order: a root that is not an object, a value that is not a string, a duplicate key, an
  // empty file, a truncated object, and a string that is not valid UTF-8.
  const char* bad[] = {"[]", R"({"k":5})", R"({"k":"v","k":"w"})", "", "{\"k\":\"v\"", "{\"k\":\"\xff\"}"};
  int n = 0;
  for (const char* text : bad) {
    auto path = dir / ("bad" + std::to_string(n++) + ".json");
    test::write_file(path, text);
    EXPECT_TRUE(load_mapping(path, clock).empty()) << text;
    EXPECT_FALSE(fs::exists(path)) << text;  // moved aside, never overwritten by the next save
    // The suffix is the time of the manual clock, which stands still here. The numbered file names
    // keep the quarantined copies apart.
    auto moved = fs::path(path.string() + ".corrupt-20240101T000000Z");
    ASSERT_TRUE(fs::exists(moved)) << text;
    EXPECT_EQ(test::read_file(moved), text);
  }
}

TEST(PoolFiles, OrderedWritesKeepTheNewestSnapshot) {
  test::TempDir dir;
  const auto path = dir / "thread_map.json";
  OrderedFile f;
  // Numbers are taken when a snapshot is made, not when it is written, so writes that finish out
  // of order can still be ranked.
  const auto s7 = f.next();
  const auto s8 = f.next();
  EXPECT_EQ(s8, s7 + 1);
  EXPECT_TRUE(f.write(path, s8, {{"k", "eight"}}));
  EXPECT_FALSE(f.write(path, s7, {{"k", "seven"}}));  // finished late: skipped
  EXPECT_EQ(test::read_file(path), "{\n  \"k\": \"eight\"\n}");
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // A failed write keeps the older file until a later snapshot lands.
  const auto blocked = dir / "blocked";
  // A regular file in the place of a parent directory makes the write below fail whatever the
  // user's permissions.
  test::write_file(blocked, "a file where the directory should be");
  OrderedFile g;
  const auto s2 = g.next(), s3 = g.next(), s4 = g.next();
  const auto target = dir / "sub" / "session_meta.json";
  fs::create_directories(target.parent_path());
  EXPECT_TRUE(g.write(target, s2, {{"k", "two"}}));
  EXPECT_ANY_THROW(g.write(blocked / "session_meta.json", s3, {{"k", "three"}}));
  // The failed s3 must not count as written; the file on disk still holds s2, and s4 is newer than
  // that.
  EXPECT_EQ(g.last_written(), s2);
  EXPECT_EQ(test::read_file(target), "{\n  \"k\": \"two\"\n}");
  EXPECT_TRUE(g.write(target, s4, {{"k", "four"}}));
  EXPECT_EQ(test::read_file(target), "{\n  \"k\": \"four\"\n}");
}

constexpr std::string_view kWriterMode = "--pool-writer-loop=";

// The writer side of the kill test below, a mode of this program: rewrites
// the map at `path` until it is killed.
[[noreturn]] void writer_loop(const char* path) {
  OrderedFile f;
  std::map<std::string, std::string> map;
  // 2000 entries plus "counter" give the 2001 that the kill test expects. Each save is about 133
  // KB, which gives a kill a fair chance of landing inside one.
  for (int i = 0; i < 2000; ++i) map["discord:" + std::to_string(i)] = "sess_" + std::string(40, 'x');
  for (std::uint64_t n = 0;; ++n) {
    map["counter"] = std::to_string(n);
    f.write(path, f.next(), map);
  }
}

TEST(PoolFiles, KillDuringSaveNeverLeavesAnUnreadableMap) {
  test::TempDir dir;
  const auto path = dir / "thread_map.json";
  char exe[4096];
  const auto len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(len, 0);
  // readlink does not terminate the string, which is why one byte of the buffer was held back.
  exe[len] = '\0';
  base::time::ManualClock clock;
  // Built before the fork: the child only calls async-signal-safe functions.
  const std::string mode = std::string(kWriterMode) + path.string();
  for (int round = 0; round < 8; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only stdout is silenced; errors of the writer still reach stderr. If exec fails, _exit
      // leaves without running the exit handlers or flushing the buffers copied from the parent.
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::execl(exe, exe, mode.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Once its first map is down (a loaded or sanitized run starts slowly),
    // let it write a while, then kill it at an arbitrary point of a save.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The delay grows from 150 ms to 409 ms over the eight rounds, so the kills fall at different
    // points of the loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + 37 * round));
    ::kill(pid, SIGKILL);
    // Waiting reaps the child and makes sure the writer is gone before the map is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(fs::exists(path)) << "round " << round;
    auto map = load_mapping(path, clock);
    // An unreadable map would load as empty, so the full count shows that a whole snapshot was
    // found.
    EXPECT_EQ(map.size(), 2001u) << "round " << round;
    EXPECT_TRUE(fs::exists(path)) << "round " << round << ": the map was quarantined";
  }
}

}  // namespace
}  // namespace velmar::core::acp

// The test runner, and the writer mode, which CTest never lists.
int main(int argc, char** argv) {
  // Must come before GoogleTest sees the arguments. The path is the rest of argv[1] after the
  // prefix, and writer_loop does not return, so no tests run in this mode.
  if (argc == 2 && std::string_view(argv[1]).starts_with(velmar::core::acp::kWriterMode))
    velmar::core::acp::writer_loop(argv[1] + velmar::core::acp::kWriterMode.size());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

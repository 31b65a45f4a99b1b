// The credential store on a real auth.json: what load, save and clear do
// to the file and to the other programs' entries, corrupt and unreadable
// files, the refresh token a new login keeps, the global lock held by
// another process, and other processes saving at the same moment.
#include "mcp/src/auth/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "test/support/eventually.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::auth {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

StoredOAuthCredentials login(std::string client, std::optional<std::string> refresh, bool with_token = true) {
  StoredOAuthCredentials c;
  c.client_id = std::move(client);
  if (with_token) {
    protocol::StoredTokenResponse tr;
    tr.access_token = "access";
    tr.token_type = "bearer";
    tr.refresh_token = std::move(refresh);
    c.token_response = tr;
  }
  return c;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { std::filesystem::create_directories(path_.parent_path()); }
  McpCredentialStore store(std::string key, std::chrono::milliseconds wait = 20s) {
    StoreOptions o;
    o.lock_wait = wait;
    return McpCredentialStore(path_, std::move(key), o);
  }
  std::optional<StoredOAuthCredentials> load(std::string key) { return rt_.block_on(store(std::move(key)).load()); }
  void save(std::string key, StoredOAuthCredentials c) { rt_.block_on(store(std::move(key)).save(std::move(c))); }
  std::string save_error(std::string key, StoredOAuthCredentials c, std::chrono::milliseconds wait = 20s) {
    try {
      rt_.block_on(store(std::move(key), wait).save(std::move(c)));
    } catch (const base::Error& e) {
      return e.message();
    }
    return "";
  }
  void clear(std::string key) { rt_.block_on(store(std::move(key)).clear()); }
  bj::object file() { return bj::parse(test::read_file(path_)).as_object(); }

  base::async::Runtime rt_{2};
  test::TempDir home_;
  std::filesystem::path path_ = auth_path(home_.path());
};

TEST_F(StoreTest, SaveKeepsEveryOtherEntryOfTheFile) {
  // Catches: a save that writes only its own entry (other programs' logins
  // lost), the older whole-file form not carried over, a pending login of
  // another key dropped by clear.
  test::write_file(path_, R"({"access_token":"a","refresh_token":"r","expires_at":1,"token_endpoint":"t","provider":"p"})");
  EXPECT_FALSE(load("dever").has_value()) << "the older form is never a login";
  save("docs", login("c", "r1"));
  auto doc = file();
  EXPECT_TRUE(doc.contains("dever"));
  EXPECT_TRUE(doc.contains("docs"));
  EXPECT_EQ(load("docs")->client_id, "c");
  auto with_pending = doc;
  with_pending["pending"] = bj::object{{"verifier", "v"}, {"state", "s"}, {"token_url", "u"},
                                       {"provider_name", "n"}, {"created_at", 1}};
  test::write_file(path_, bj::serialize(with_pending));
  clear("docs");
  doc = file();
  EXPECT_FALSE(doc.contains("docs"));
  EXPECT_TRUE(doc.contains("pending")) << "clear collects nothing";
  EXPECT_TRUE(doc.contains("dever"));
}

TEST_F(StoreTest, NewLoginWithoutARefreshTokenKeepsTheStoredOne) {
  struct Case {
    const char* fault;
    std::optional<std::string> next_refresh;
    bool next_has_token;
    std::optional<std::string> want;  // the stored refresh token after the save
    bool want_token;
  };
  const Case cases[] = {
      {"a token response without a refresh token erases the stored one", std::nullopt, true, "old", true},
      {"an empty refresh token erases the stored one", std::string(), true, "old", true},
      {"a new refresh token not stored (rotation lost)", "new", true, "new", true},
      {"a login without any token response given the old token back", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    save("k", login("c", "old"));
    save("k", login("c", c.next_refresh, c.next_has_token));
    const auto got = load("k");
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->token_response.has_value(), c.want_token);
    if (c.want_token) {
      EXPECT_EQ(got->token_response->refresh_token, c.want);
    }
  }
}

TEST_F(StoreTest, ClearOfTheLastEntryRemovesTheFileAndOfAnAbsentKeyWritesNothing) {
  // Catches: an empty map written instead of no file, a rewrite (and a new
  // modification time) for a key that was not there.
  save("a", login("c", "r"));
  save("b", login("c", "r"));
  struct stat before{};
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  clear("absent");
  struct stat after{};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  clear("a");
  clear("b");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(StoreTest, CorruptFileIsMovedAsideOnlyByAWriter) {
  // Catches: load moving the file (another program may be mid-way through
  // its own repair), a save that keeps failing on a corrupt file, the
  // quarantine not kept byte for byte, or no warning.
  std::vector<std::string> lines;
  base::log::init(base::log::Options{base::log::Sink::Stdout, false, "velmar=debug"});
  base::log::set_capture(&lines);
  const std::string corrupt = R"({"docs": [1, 2)";
  test::write_file(path_, corrupt);
  EXPECT_FALSE(load("docs").has_value());
  EXPECT_EQ(test::read_file(path_), corrupt) << "load moved the file";
  save("docs", login("c", "r"));
  base::log::set_capture(nullptr);
  base::log::init(base::log::Options{base::log::Sink::Stdout, false, "velmar=info"});
  std::string quarantined;
  for (auto& name : files_in(path_.parent_path()))
    if (name.starts_with("auth.json.corrupt-")) quarantined = name;
  ASSERT_FALSE(quarantined.empty());
  EXPECT_TRUE(std::all_of(quarantined.begin() + 18, quarantined.end(), ::isdigit)) << quarantined;
  EXPECT_EQ(test::read_file(path_.parent_path() / quarantined), corrupt);
  EXPECT_EQ(file().size(), 1u);
  int warned = 0;
  for (auto& l : lines)
    warned += l.find("auth.json is corrupt; quarantining and continuing with an empty store") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST_F(StoreTest, UnreadableFileIsLeftByteForByte) {
  struct Case {
    const char* fault;
    std::string bytes;
    const char* error;  // in the save's error
  };
  const Case cases[] = {
      {"a file that is not UTF-8 replaced (its logins lost)", "{\"a\": \"\xff\"}", "UTF-8"},
      {"a file over 8 MiB replaced", "{\"pad\":\"" + std::string(8 << 20, 'x') + "\"}", "larger than 8 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    test::write_file(path_, c.bytes);
    const auto error = save_error("docs", login("c", "r"));
    EXPECT_EQ(error.rfind("Internal error: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(test::read_file(path_) == c.bytes) << "the file changed";
    EXPECT_FALSE(load("docs").has_value());
  }
}

TEST_F(StoreTest, GlobalLockHeldElsewhereFailsTheSaveAfterTheWait) {
  // Catches: a save that writes without the lock (racing the holder), or
  // that waits without bound.
  if (::system("command -v flock >/dev/null 2>&1") != 0) GTEST_SKIP() << "flock(1) missing";
  save("docs", login("c", "r"));
  const auto before = test::read_file(path_);
  const auto lock = path_.parent_path() / "auth.json.global.lock";
  const std::string cmd = "flock -x '" + lock.string() + "' sleep 3 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int holder = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &holder), 1);
  ::pclose(p);
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  const auto error = save_error("other", login("c", "r"), 500ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "Internal error: timed out waiting for the auth.json lock");
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(test::read_file(path_), before);
  ::kill(holder, SIGTERM);
}

// Runs `body` in a child process with its own runtime; the child ends with
// _exit, so nothing of the parent's state is torn down twice.
template <class F>
pid_t run_child(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 0;
    try {
      base::async::Runtime rt(1);
      body(rt);
    } catch (...) {
      rc = 1;
    }
    ::_exit(rc);
  }
  return pid;
}

TEST(StoreProcesses, TwoProcessesSavingDifferentKeysKeepBoth) {
  // Catches: a read-modify-write without the global lock, where one process
  // writes back a map read before the other's save.
  test::TempDir home;
  const auto path = auth_path(home.path());
  std::filesystem::create_directories(path.parent_path());
  const auto loop = [path](std::string prefix) {
    return [path, prefix](base::async::Runtime& rt) {
      for (int i = 0; i < 40; ++i) {
        McpCredentialStore s(path, prefix + std::to_string(i));
        rt.block_on(s.save(login("c", "r")));
      }
    };
  };
  const pid_t a = run_child(loop("a"));
  const pid_t b = run_child(loop("b"));
  int sa = 0, sb = 0;
  ::waitpid(a, &sa, 0);
  ::waitpid(b, &sb, 0);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
  const auto map = read_auth_file(path);
  EXPECT_EQ(map.size(), 80u);
}

TEST(StoreProcesses, KilledWriterNeverLeavesATornFile) {
  // Catches: a write in place (or a rename before the data is synced) that
  // a kill at the wrong moment leaves half written.
  test::TempDir home;
  const auto path = auth_path(home.path());
  std::filesystem::create_directories(path.parent_path());
  {
    base::async::Runtime rt(1);
    McpCredentialStore s(path, "seed");
    rt.block_on(s.save(login("seed", "r")));
  }
  for (int round = 0; round < 15; ++round) {
    const pid_t pid = run_child([path, round](base::async::Runtime& rt) {
      for (int i = 0;; ++i) {
        McpCredentialStore s(path, "k" + std::to_string(i % 50));
        auto c = login(std::string(1000 + 37 * ((i + round) % 20), 'c'), "r");
        rt.block_on(s.save(std::move(c)));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 13 * round));
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
    SCOPED_TRACE("round " + std::to_string(round));
    AuthMap map;
    ASSERT_NO_THROW(map = read_auth_file(path));
    EXPECT_TRUE(map.contains("seed"));
  }
}

}  // namespace
}  // namespace velmar::mcp::auth

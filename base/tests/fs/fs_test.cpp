#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file_lock.hpp"
#include "base/fs/home.hpp"
#include "base/fs/private_dir.hpp"
#include "base/fs/quarantine.hpp"
#include "base/log/log.hpp"
#include "base/time/clock.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::base::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t mode_of(const stdfs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWrite, ReplacesContentsWithAPrivateFile) {
  TempDir dir;
  auto target = dir / "state.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  UmaskGuard open_umask(0);

  write_private_atomic(target, "new contents");
  EXPECT_EQ(read_file(target), "new contents");
  EXPECT_EQ(mode_of(target), 0600u);  // even when the old file was readable by others
  write_private_atomic(target, "");
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});  // no temporary left
}

TEST(AtomicWrite, KeepModeVariantKeepsTheUsersMode) {
  TempDir dir;
  UmaskGuard strict_umask(077);
  auto existing = dir / "crontab";
  write_file(existing, "old");
  ::chmod(existing.c_str(), 0644);
  write_atomic_keep_mode(existing, "* * * * * true\n");
  EXPECT_EQ(read_file(existing), "* * * * * true\n");
  EXPECT_EQ(mode_of(existing), 0644u);

  auto fresh = dir / "new-crontab";
  write_atomic_keep_mode(fresh, "x", 0640);
  EXPECT_EQ(mode_of(fresh), 0640u);
}

TEST(AtomicWrite, TemporaryNamesAreHiddenAndRandom) {
  auto a = detail::random_temp_name("state.json");
  auto b = detail::random_temp_name("state.json");
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\.state\.json\.velmar-tmp-[0-9a-f]{12})"))) << a;
  EXPECT_NE(a, b);
  EXPECT_TRUE(detail::random_temp_name(".hidden").starts_with(".hidden.velmar-tmp-"));
  const std::string long_name(255, 'n');
  EXPECT_LE(detail::random_temp_name(long_name).size(), 255u);

  // Each name is recognised as its own file's temporary and no other's.
  EXPECT_TRUE(detail::is_temp_name_of("state.json", a));
  EXPECT_TRUE(detail::is_temp_name_of(".hidden", detail::random_temp_name(".hidden")));
  EXPECT_TRUE(detail::is_temp_name_of(long_name, detail::random_temp_name(long_name)));
  struct Case {
    const char* name;
    const char* candidate;
    bool temp;
  };
  const Case cases[] = {
      {"state.json", ".state.json.0123456789ab.tmp", true},  // the earlier form
      {"state.json", "state.json", false},
      {"state.json", ".state.json.velmar-tmp-0123456789a", false},    // digit missing
      {"state.json", ".state.json.velmar-tmp-0123456789abc", false},  // one too many
      {"state.json", ".state.json.velmar-tmp-0123456789aG", false},
      {"state.json", ".state.json.bak.velmar-tmp-0123456789ab", false},  // another file's
      {"state", ".state.json.velmar-tmp-0123456789ab", false},
      {"state.json", ".state.json.0123456789ab.tmp.x", false},
      {"state.json", ".other.velmar-tmp-0123456789ab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_temp_name_of(c.name, c.candidate), c.temp) << c.candidate;
}

// Sets a file's modification time `age` into the past.
void age_file(const stdfs::path& p, std::chrono::seconds age) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A writer killed mid-write (here by the file size limit) leaves its
// temporary; the owner's next open removes it once it is stale, and only it.
TEST(AtomicWrite, StaleTemporariesOfAKilledWriterAreRemoved) {
  TempDir dir;
  auto target = dir / "threads.json";
  write_private_atomic(target, "old");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    write_private_atomic(target, std::string(1 << 20, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to be killed mid-write";
  std::vector<std::string> left;
  for (const auto& n : names_in(dir.path()))
    if (n != "threads.json") left.push_back(n);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(detail::is_temp_name_of("threads.json", left[0])) << left[0];
  EXPECT_EQ(read_file(target), "old");

  // Around it: another file's temporary, a fresh one of a writer at work, a
  // link and a directory with temporary names, and an unrelated file.
  write_file(dir / ".other.json.velmar-tmp-0123456789ab", "x");
  age_file(dir / ".other.json.velmar-tmp-0123456789ab", 1h);
  write_file(dir / ".threads.json.velmar-tmp-aaaaaaaaaaaa", "writing");
  stdfs::create_symlink(dir / "threads.json", dir / ".threads.json.velmar-tmp-bbbbbbbbbbbb");
  age_file(dir / ".threads.json.velmar-tmp-bbbbbbbbbbbb", 1h);
  stdfs::create_directory(dir / ".threads.json.velmar-tmp-cccccccccccc");
  age_file(dir / ".threads.json.velmar-tmp-cccccccccccc", 1h);
  write_file(dir / "notes", "kept");
  age_file(dir / "notes", 1h);

  EXPECT_EQ(remove_stale_temporaries(target), 0u) << "the killed writer's file is not stale yet";
  age_file(dir / left[0], kStaleTemporaryAge + 1s);
  write_file(dir / ".threads.json.0123456789ab.tmp", "earlier form");
  age_file(dir / ".threads.json.0123456789ab.tmp", 1h);
  EXPECT_EQ(remove_stale_temporaries(target), 2u);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"threads.json", ".other.json.velmar-tmp-0123456789ab",
                                   ".threads.json.velmar-tmp-aaaaaaaaaaaa", ".threads.json.velmar-tmp-bbbbbbbbbbbb",
                                   ".threads.json.velmar-tmp-cccccccccccc", "notes"}));
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(remove_stale_temporaries(dir / "missing" / "state.json"), 0u);
}

// Once the rename has replaced the file, a failing directory sync does not
// turn the write into a failure: the new content is there, a WARN says so.
TEST(AtomicWrite, DirectorySyncFailureAfterTheRenameIsOnlyLogged) {
  TempDir dir;
  auto target = dir / "state.json";
  write_private_atomic(target, "old");
  std::vector<std::string> lines;
  log::set_capture(&lines);
  auto* const real = detail::sync_directory;
  detail::sync_directory = [](int) {
    errno = EIO;
    return -1;
  };
  EXPECT_NO_THROW(write_private_atomic(target, "new"));
  detail::sync_directory = real;
  log::set_capture(nullptr);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dir=" + dir.path().string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("error=Input/output error"), std::string::npos) << lines[0];
}

TEST(AtomicWrite, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
  TempDir dir;
  auto victim = dir / "victim";
  write_file(victim, "precious");
  auto planted = dir / ".state.planted.tmp";
  stdfs::create_symlink(victim, planted);
  std::vector<std::string> names{".state.planted.tmp", ".state.fresh.tmp"};
  std::size_t next = 0;

  detail::write_atomic(dir / "state", "data", std::nullopt, [&] { return names.at(next++); });
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_TRUE(stdfs::is_symlink(planted));
  EXPECT_EQ(read_file(dir / "state"), "data");
  EXPECT_EQ(next, 2u);
}

TEST(AtomicWrite, FailureLeavesTargetAndDirectoryAsTheyWere) {
  TempDir dir;
  // rename cannot replace a non-empty directory.
  auto target = dir / "state";
  stdfs::create_directory(target);
  write_file(target / "inside", "kept");
  try {
    write_private_atomic(target, "data");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.message()).starts_with("cannot write " + target.string())) << e.message();
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state"});
  EXPECT_EQ(read_file(target / "inside"), "kept");

  EXPECT_THROW(write_private_atomic(dir / "missing-dir" / "state", "x"), Error);
}

// A writer killed at any instant leaves the previous or the next version.
TEST(AtomicWrite, KillDuringAWriteLoopNeverTearsTheFile) {
  TempDir dir;
  auto target = dir / "state.json";
  const std::string a(256 << 10, 'a');
  const std::string b((64 << 10) + 7, 'b');
  write_private_atomic(target, a);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(200, 15000);

  for (int round = 0; round < 25; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (unsigned i = 0;; ++i) write_private_atomic(target, i % 2 ? a : b);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = read_file(target);
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": torn file of " << now.size() << " bytes";
    EXPECT_EQ(mode_of(target), 0600u);
  }
  // What a kill can leave behind is only hidden private temporaries, and
  // once stale they all go.
  for (const auto& name : names_in(dir.path())) {
    if (name == "state.json") continue;
    EXPECT_TRUE(detail::is_temp_name_of("state.json", name)) << name;
    EXPECT_EQ(mode_of(dir / name), 0600u) << name;
  }
  remove_stale_temporaries(target, 0s);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

TEST(PrivateDir, CreatesAndTightens) {
  TempDir dir;
  UmaskGuard wide(0);
  auto nested = dir / "a" / "b" / "c";
  create_private_dir(nested);
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);  // created parents are private too

  auto loose = dir / "loose";
  stdfs::create_directory(loose);
  ::chmod(loose.c_str(), 0755);
  create_private_dir(loose);
  EXPECT_EQ(mode_of(loose), 0700u);

  {
    UmaskGuard closed(0777);
    create_private_dir(dir / "under-closed-umask");
    EXPECT_EQ(mode_of(dir / "under-closed-umask"), 0700u);
  }
  create_private_dir(nested);  // existing and already private: fine

  write_file(dir / "file", "x");
  EXPECT_THROW(create_private_dir(dir / "file"), Error);
  EXPECT_THROW(create_private_dir(dir / "file" / "sub"), Error);
}

TEST(PrivateDir, LeavesSomeoneElsesDirectoryAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a directory as another user";
  TempDir dir;
  auto theirs = dir / "theirs";
  stdfs::create_directory(theirs);
  ::chmod(theirs.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
  create_private_dir(theirs);
  EXPECT_EQ(mode_of(theirs), 0755u);
}

TEST(Quarantine, MovesTheFileAsideUnderAUtcStamp) {
  TempDir dir;
  time::ManualClock clock;  // 2024-01-01T00:00:00Z
  clock.advance(std::chrono::hours(13) + std::chrono::minutes(4) + std::chrono::seconds(5));
  auto state = dir / "thread_map.json";

  write_file(state, "{broken");
  auto first = quarantine_corrupt(state, clock);
  EXPECT_EQ(first, dir / "thread_map.json.corrupt-20240101T130405Z");
  EXPECT_EQ(read_file(first), "{broken");
  EXPECT_FALSE(stdfs::exists(state));

  // A second one in the same second must not replace the first.
  write_file(state, "{broken again");
  auto second = quarantine_corrupt(state, clock);
  EXPECT_EQ(second, dir / "thread_map.json.corrupt-20240101T130405Z-2");
  EXPECT_EQ(read_file(first), "{broken");
  EXPECT_EQ(read_file(second), "{broken again");

  auto real = quarantine_corrupt((write_file(state, "x"), state));
  EXPECT_TRUE(std::regex_match(real.filename().string(), std::regex(R"(thread_map\.json\.corrupt-\d{8}T\d{6}Z)")));

  EXPECT_THROW(quarantine_corrupt(dir / "missing"), Error);
}

// A name form of the caller's: the form is used, and an existing file is
// still never replaced.
TEST(Quarantine, OwnNameFormKeepsAnExistingFile) {
  TempDir dir;
  time::ManualClock clock;
  auto state = dir / "auth.json";
  const QuarantineName secs = [](const stdfs::path& p, time::SystemTime now) {
    return p.string() + ".corrupt-" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  };
  write_file(state, "one");
  const auto first = quarantine_corrupt(state, clock, secs);
  EXPECT_EQ(first, dir / "auth.json.corrupt-1704067200");
  write_file(state, "two");
  const auto second = quarantine_corrupt(state, clock, secs);
  EXPECT_EQ(second, dir / "auth.json.corrupt-1704067200-2");
  EXPECT_EQ(read_file(first), "one");
  EXPECT_EQ(read_file(second), "two");
}

TEST(FileLockTest, ExcludesOtherHoldersUntilReleased) {
  TempDir dir;
  auto path = dir / "state.lock";
  auto held = FileLock::try_lock(path);
  ASSERT_TRUE(held);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(FileLock::try_lock(path));  // a second open in the same process

  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(FileLock::lock_blocking(path, 100ms), LockTimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  FileLock moved = std::move(*held);
  EXPECT_FALSE(FileLock::try_lock(path));
  moved.unlock();
  EXPECT_TRUE(FileLock::try_lock(path));
}

TEST(FileLockTest, ReleasedWhenTheHolderDies) {
  TempDir dir;
  auto path = dir / "state.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = FileLock::try_lock(path);
    char c = lock ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::try_lock(path));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_NO_THROW(FileLock::lock_blocking(path, 2000ms));
  ::close(ready[0]);
  ::close(ready[1]);
}

boost::asio::awaitable<bool> locked_within(stdfs::path path, std::chrono::milliseconds timeout) {
  auto lock = co_await FileLock::lock(std::move(path), timeout);
  co_return lock.locked();
}

TEST(FileLockTest, AwaitableWaitsWithoutBlockingTheLoop) {
  TempDir dir;
  auto path = dir / "state.lock";
  auto held = FileLock::try_lock(path);
  ASSERT_TRUE(held);
  boost::asio::io_context io;
  // Another task on the same single thread keeps running while the lock is awaited.
  int ticks = 0;
  boost::asio::steady_timer release_at(io, 150ms);
  release_at.async_wait([&](auto) { held->unlock(); });
  boost::asio::steady_timer tick(io);
  std::function<void()> again = [&] {
    tick.expires_after(10ms);
    tick.async_wait([&](boost::system::error_code ec) {
      if (!ec && ++ticks < 10) again();
    });
  };
  again();
  auto got = boost::asio::co_spawn(io, locked_within(path, 2000ms), boost::asio::use_future);
  io.run_for(5s);
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(got.get());
  EXPECT_GE(ticks, 5);

  auto again_held = FileLock::try_lock(path);
  boost::asio::io_context io2;
  auto timed_out = boost::asio::co_spawn(io2, locked_within(path, 50ms), boost::asio::use_future);
  io2.run_for(5s);
  EXPECT_THROW(timed_out.get(), LockTimeoutError);
}

TEST(HomeDir, ResolvesFromHomeThenPasswordDatabase) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> passwd;
    std::string expected;  // empty: an error
    bool warns;
  };
  const Case cases[] = {
      {"home set", "/home/ada", "/var/lib/ada", "/home/ada", false},
      {"home empty", "", "/var/lib/ada", "/var/lib/ada", true},
      {"home not utf-8", std::string("/home/\xff"), "/var/lib/ada", "/var/lib/ada", true},
      {"home unset", std::nullopt, "/var/lib/ada", "/var/lib/ada", true},
      {"nothing at all", std::nullopt, std::nullopt, "", false},
  };
  log::init(log::Options{.colour = false, .filter = "velmar=info"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    log::set_capture(&lines);
    auto lookup = [&](uid_t uid) {
      EXPECT_EQ(uid, 4242u);
      return c.passwd;
    };
    if (c.expected.empty()) {
      try {
        resolve_home_dir(c.home, 4242, lookup);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  "cannot determine the home directory: HOME is unset and the password database has no entry for uid "
                  "4242");
      }
    } else {
      EXPECT_EQ(resolve_home_dir(c.home, 4242, lookup), c.expected);
    }
    log::set_capture(nullptr);
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("velmar::base"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("HOME is not set — using /var/lib/ada from the password database"), std::string::npos)
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(HomeDir, ReadsTheRealEnvironmentAndPasswordDatabase) {
  const char* old = std::getenv("HOME");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/srv/velmar-home", 1);
  EXPECT_EQ(resolve_home_dir(), "/srv/velmar-home");
  ::unsetenv("HOME");
  auto own = password_db_home(::geteuid());
  if (own) {
    EXPECT_EQ(resolve_home_dir(), *own);
  } else {
    EXPECT_THROW(resolve_home_dir(), Error);
  }
  if (saved) ::setenv("HOME", saved->c_str(), 1);
  EXPECT_FALSE(password_db_home(static_cast<uid_t>(2147483000)));
}

}  // namespace
}  // namespace velmar::base::fs

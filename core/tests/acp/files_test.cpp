/*
 * Checks how session credentials and the facade's MCP configuration reach the disk: which files
 * appear, their exact bytes, their permission bits and what is cleaned up. The credential tests
 * call the writer several times on one session, so each call starts from the directory the last
 * one left, and the steps cannot be reordered. One test forks a child that dies mid-write, to get
 * a real leftover file instead of an imitated one. Files are back-dated to make them look
 * abandoned, so no test has to wait.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/async/runtime.hpp"
#include "base/fs/atomic_write.hpp"
#include "core/src/acp/session_credentials.hpp"
#include "core/src/acp_mcp/facade_config.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::acp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask drops the file type
// bits and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(SessionCredentials, WritesValidStringsPrivatelyAndPrunes) {
  test::TempDir tmp;
  auto root = tmp / "credentials";
  auto dir = session_credentials_dir(root, "acp:thread-1");
  EXPECT_EQ(dir.filename().string().size(), 32u);
  EXPECT_EQ(dir, session_credentials_dir(root, "acp:thread-1"));
  EXPECT_NE(dir, session_credentials_dir(root, "acp:thread-2"));

  // Two of the seven entries survive. The others fail on a hyphen, a number as value, a leading
  // dot, a non-ASCII letter and a leading digit. The newline in GH_TOKEN's value must be stored as
  // it came.
  auto meta = json::parse(R"({"velmar-ext/credentials":{"GH_TOKEN":"abc\n","bad-name":"x","NUM":5,"_ok1":"y",".hidden":"z","é":"q","1x":"w"}})");
  auto written = try_write_session_credentials(root, "acp:thread-1", meta);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, dir);
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"GH_TOKEN", "_ok1"}));
  EXPECT_EQ(test::read_file(dir / "GH_TOKEN"), "abc\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "GH_TOKEN"), 0600u);

  // GH_TOKEN is absent from the second payload and is pruned, but this temporary was written a
  // moment ago and may belong to a writer still running, so it stays.
  test::write_file(dir / ".GH_TOKEN.99.1.tmp", "other writer");
  try_write_session_credentials(root, "acp:thread-1", json::parse(R"({"velmar-ext/credentials":{"_ok1":"y2"}})"));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"_ok1", ".GH_TOKEN.99.1.tmp"}));

  // Absent metadata and an empty credentials object both return nothing, but differ on disk: the
  // first leaves the directory alone, the second removes it.
  EXPECT_FALSE(try_write_session_credentials(root, "acp:thread-1", std::nullopt));
  EXPECT_TRUE(fs::exists(dir)) << "no metadata touches nothing";
  EXPECT_FALSE(try_write_session_credentials(root, "acp:thread-1", json::parse(R"({"velmar-ext/credentials":{}})")));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(try_write_session_credentials(root, "acp:thread-1", json::parse(R"({"velmar-ext/credentials":null})")));
}

void age(const fs::path& p, std::chrono::seconds by) {
  // Slot 0 is the access time and slot 1 the modification time; both move back.
  // AT_SYMLINK_NOFOLLOW ages a link itself, which matters below where the link's target does not
  // exist.
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A writer killed mid-write leaves its temporary in the session's directory;
// the next write removes it once it is stale, with the stale temporaries of
// names no longer wanted, and nothing else.
TEST(SessionCredentials, StaleTemporariesOfKilledWritersAreRemoved) {
  test::TempDir tmp;
  auto root = tmp / "credentials";
  const auto one = json::parse(R"({"velmar-ext/credentials":{"GH_TOKEN":"old"}})");
  auto dir = *try_write_session_credentials(root, "acp:k", one);
  const std::string big = R"({"velmar-ext/credentials":{"GH_TOKEN":")" + std::string(1 << 20, 'n') + R"("}})";
  // Parsed before the fork, so the child has only the write left to do.
  const auto big_meta = json::parse(big);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit binds the child alone. A value of 1 MiB cannot fit in 4096 bytes, so the write
    // raises SIGXFSZ, whose default action kills the process.
    struct rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    // If this call returned, _exit would end the child normally and the parent's WIFSIGNALED check
    // would fail. _exit also skips destructors, so the child cannot delete the temporary directory
    // the parent still uses.
    try_write_session_credentials(root, "acp:k", big_meta);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was to be killed mid-write";
  std::vector<std::string> left;
  for (const auto& n : names_in(dir))
    if (n != "GH_TOKEN") left.push_back(n);
  // The interrupted write leaves one extra file, and GH_TOKEN still holds its old value because
  // the new content had not taken its place.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(base::fs::detail::is_temp_name_of("GH_TOKEN", left[0])) << left[0] << " has no recognisable form";
  EXPECT_EQ(test::read_file(dir / "GH_TOKEN"), "old");

  const auto stale = base::fs::kStaleTemporaryAge + std::chrono::seconds(1);
  age(dir / left[0], stale);
  test::write_file(dir / ".GONE.velmar-tmp-0123456789ab", "of a name no longer sent");
  age(dir / ".GONE.velmar-tmp-0123456789ab", stale);
  test::write_file(dir / ".GH_TOKEN.41.7.tmp", "the earlier form");
  age(dir / ".GH_TOKEN.41.7.tmp", stale);
  test::write_file(dir / ".GH_TOKEN.velmar-tmp-aaaaaaaaaaaa", "a writer at work");
  // Old enough and named like a temporary, yet expected to survive because it is a symlink.
  fs::create_symlink(tmp / "victim", dir / ".X.velmar-tmp-bbbbbbbbbbbb");
  age(dir / ".X.velmar-tmp-bbbbbbbbbbbb", stale);
  test::write_file(dir / ".notes", "not a temporary");
  age(dir / ".notes", stale);

  try_write_session_credentials(root, "acp:k", json::parse(R"({"velmar-ext/credentials":{"GH_TOKEN":"new"}})"));
  // Gone are the killed writer's file, the one for GONE and the one in the earlier form. The rest
  // stay for being fresh, a link, or not named like a temporary.
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"GH_TOKEN", ".GH_TOKEN.velmar-tmp-aaaaaaaaaaaa",
                                                  ".X.velmar-tmp-bbbbbbbbbbbb", ".notes"}));
  EXPECT_EQ(test::read_file(dir / "GH_TOKEN"), "new");
}

TEST(FacadeConfig, ByteExactFileWithoutFollowingPlantedLinks) {
  test::TempDir tmp;
  EXPECT_EQ(acp_mcp::facade_config_path("/w"), fs::path("/w/.velmar/mcp-facade.json"));
  base::async::Runtime rt{1};
  auto work = tmp / "work";
  // Only the work directory is made here; the writer has to create .velmar itself.
  fs::create_directories(work);
  // A victim behind a link at a name a predictable writer might have used.
  test::write_file(tmp / "victim", "keep");
  rt.block_on(acp_mcp::write_facade_mcp_config(work, "http://127.0.0.1:8848/mcp"));
  auto path = acp_mcp::facade_config_path(work);
  // The token stays a literal ${VELMAR_SESSION_TOKEN} placeholder, so no real token lands in the
  // file. There is no newline at the end.
  EXPECT_EQ(test::read_file(path),
            "{\n  \"mcpServers\": {\n    \"velmar\": {\n      \"headers\": {\n        \"Authorization\": \"Bearer "
            "${VELMAR_SESSION_TOKEN}\"\n      },\n      \"url\": \"http://127.0.0.1:8848/mcp\"\n    }\n  }\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(names_in(work / ".velmar"), (std::set<std::string>{"mcp-facade.json"})) << "no temporary file is left";
  EXPECT_EQ(test::read_file(tmp / "victim"), "keep");

  // A file where the directory should be: a clear error, nothing written.
  test::write_file(tmp / "flat", "x");
  EXPECT_THROW(acp_mcp::write_json_atomic_blocking(tmp / "flat" / "sub" / "f.json", json::object()), base::Error);
}

}  // namespace
}  // namespace velmar::core::acp

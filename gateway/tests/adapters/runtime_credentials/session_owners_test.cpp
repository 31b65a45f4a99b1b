#include "gateway/src/adapters/session_owners/session_owners.hpp"

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "base/fs/atomic_write.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::session_owners {
namespace {

using namespace std::chrono_literals;

// Counts writes and fails them on request.
struct Writes {
  int count = 0;
  bool fail = false;
  bool to_disk = true;  // off: only counted (4096 synced rewrites take seconds)
  FileWriter writer() {
    return [this](const std::filesystem::path& p, std::string_view b) {
      if (fail) throw base::Error("cannot write " + p.string() + ": No space left on device");
      ++count;
      if (to_disk) base::fs::write_private_atomic(p, b);
    };
  }
};

const auto kIdle = [](std::string_view) { return false; };

// A ledger file where binding "b" owns s0 … s4095, oldest first.
void write_full_ledger(const std::filesystem::path& dir) {
  std::string file = "[";
  for (std::size_t i = 0; i < kMaxSessionsPerBinding; ++i) {
    if (i) file += ",";
    file += R"({"session":"s)" + std::to_string(i) + R"(","binding":"b"})";
  }
  test::write_file(dir / "session-owners.json", file + "]");
}

TEST(SessionOwners, ClaimsOwnershipAndTheFileBytes) {
  test::TempDir dir;
  base::time::ManualClock clock;
  Writes writes;
  auto owners = SessionOwners::open(dir.path(), clock, writes.writer());
  EXPECT_EQ(owners.claim("acp_1", "b1", kIdle), ClaimOutcome::Owned);
  EXPECT_EQ(owners.claim("acp_2", "b2", kIdle), ClaimOutcome::Owned);
  EXPECT_EQ(owners.claim("acp_3", "b1", kIdle), ClaimOutcome::Owned);
  EXPECT_EQ(writes.count, 3);
  EXPECT_EQ(owners.claim("acp_1", "b1", kIdle), ClaimOutcome::Owned);    // already owned: no write
  EXPECT_EQ(owners.claim("acp_1", "b2", kIdle), ClaimOutcome::Foreign);  // another binding's
  EXPECT_EQ(writes.count, 3);
  EXPECT_EQ(owners.owner("acp_1"), "b1");
  EXPECT_EQ(owners.owner("acp_9"), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "session-owners.json"),
            R"([{"session":"acp_1","binding":"b1"},{"session":"acp_3","binding":"b1"},{"session":"acp_2","binding":"b2"}])");
  owners.release_binding("nobody");
  EXPECT_EQ(writes.count, 3);
  owners.release_binding("b1");
  EXPECT_EQ(owners.owner("acp_1"), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "session-owners.json"), R"([{"session":"acp_2","binding":"b2"}])");
  owners.release_binding("b2");
  EXPECT_EQ(test::read_file(dir / "session-owners.json"), "[]");

  // A restart reads the file back; the first entry for a session wins.
  test::write_file(dir / "session-owners.json",
                   R"([{"session":"s","binding":"a","x":1},{"session":"s","binding":"b"},{"session":"t","binding":"b"}])");
  auto again = SessionOwners::open(dir.path(), clock, writes.writer());
  EXPECT_EQ(again.owner("s"), "a");
  EXPECT_EQ(again.owner("t"), "b");
  for (const char* bad : {"{}", R"([{"session":"s"}])", R"([{"session":1,"binding":"b"}])", "[", R"(["s"])"}) {
    test::write_file(dir / "session-owners.json", bad);
    EXPECT_THROW(SessionOwners::open(dir.path(), clock, writes.writer()), base::Error) << bad;
  }
}

TEST(SessionOwners, AFullBindingReclaimsItsOldestIdleSessionPast60Seconds) {
  test::TempDir dir;
  base::time::ManualClock clock;
  Writes writes;
  writes.to_disk = false;
  write_full_ledger(dir.path());
  auto owners = SessionOwners::open(dir.path(), clock, writes.writer());
  const int written = writes.count;
  int asked = 0;
  const auto counting = [&](std::string_view) {
    ++asked;
    return false;
  };
  EXPECT_EQ(owners.claim("new", "b", counting), ClaimOutcome::Full);
  EXPECT_EQ(asked, 0) << "claims younger than 60 s are skipped without asking";
  EXPECT_EQ(writes.count, written);
  EXPECT_EQ(owners.claim("other", "c", kIdle), ClaimOutcome::Owned);  // another binding is not limited by b
  EXPECT_EQ(owners.claim("s0", "c", kIdle), ClaimOutcome::Foreign);

  clock.advance(60s);
  const auto s0_busy = [](std::string_view s) { return s == "s0"; };
  EXPECT_EQ(owners.claim("new", "b", s0_busy), ClaimOutcome::Owned);
  EXPECT_EQ(owners.owner("s0"), "b");            // in use: kept
  EXPECT_EQ(owners.owner("s1"), std::nullopt);   // the oldest idle one went
  EXPECT_EQ(owners.sessions_of("b").back(), "new");

  // A failed write undoes the claim and puts the evicted session back in its place.
  writes.fail = true;
  EXPECT_THROW(owners.claim("newer", "b", s0_busy), base::Error);
  EXPECT_EQ(owners.owner("newer"), std::nullopt);
  EXPECT_EQ(owners.owner("s2"), "b");
  const auto sessions = owners.sessions_of("b");
  ASSERT_EQ(sessions.size(), kMaxSessionsPerBinding);
  EXPECT_EQ(sessions[0], "s0");
  EXPECT_EQ(sessions[1], "s2");
  EXPECT_EQ(sessions.back(), "new");
}

TEST(SessionOwners, LoadedOwnershipsCountAsClaimedAtLoad) {
  test::TempDir dir;
  base::time::ManualClock clock;
  Writes writes;
  writes.to_disk = false;
  write_full_ledger(dir.path());
  clock.advance(3600s);
  auto owners = SessionOwners::open(dir.path(), clock, writes.writer());
  EXPECT_EQ(owners.claim("new", "b", kIdle), ClaimOutcome::Full);
  clock.advance(60s);
  EXPECT_EQ(owners.claim("new", "b", kIdle), ClaimOutcome::Owned);
  EXPECT_EQ(owners.owner("s0"), std::nullopt);
}

}  // namespace
}  // namespace velmar::gateway::adapters::session_owners

// The inbound media store: the size boundary, private modes, unique names,
// and a failed write that leaves nothing behind.
#include "gateway/src/store/store.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::store {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits but keeps setuid, setgid and sticky beside the permissions,
  // so a comparison with 0600 is exact.
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::init(base::log::Options{base::log::Sink::Stdout, false, std::string("velmar=info")});
    // Room for 1000 lines up front means growth up to that count does not move the strings.
    lines_.reserve(1000);
    base::log::set_capture(&lines_);
  }
  // The log holds a pointer to lines_, so it is detached here, while the vector still exists.
  void TearDown() override { base::log::set_capture(nullptr); }
  bool logged(std::string_view needle) const {
    // Both bounds apply: the log's own count says how far to look, and the size keeps the index
    // inside the vector.
    for (std::size_t i = 0; i < base::log::captured_count() && i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::optional<std::string> store(const std::string& dir, std::string bytes) {
    return rt_.block_on(store_media(dir, std::move(bytes)));
  }

  base::async::Runtime rt_{2};
  test::TempDir home_;
  std::vector<std::string> lines_;
};

TEST_F(StoreFixture, TheDirectoryIsUnderTheHomeAndAbsolute) {
  EXPECT_EQ(inbound_media_dir("/home/u"), "/home/u/.velmar/media/inbound");
  // A relative home is resolved against the current directory, so the result stays absolute.
  EXPECT_EQ(inbound_media_dir("rel"), (fs::current_path() / "rel/.velmar/media/inbound").string());
}

TEST_F(StoreFixture, StoresUpToTheLimitPrivatelyUnderFreshNames) {
  const std::string dir = inbound_media_dir(home_.path());
  std::string big(kMaxStoredBytes, 'x');
  // The limit is inclusive: exactly kMaxStoredBytes is accepted. Passing big as an lvalue copies
  // it, which leaves it intact for the push_back below.
  auto first = store(dir, big);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::path(*first).parent_path(), fs::path(dir));
  EXPECT_EQ(fs::path(*first).filename().string().size(), 36u);
  EXPECT_EQ(fs::file_size(*first), kMaxStoredBytes);
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // The parent levels made on the way must be private too, not just the last one.
  EXPECT_EQ(mode_of(home_.path() / ".velmar" / "media"), 0700u);
  EXPECT_TRUE(logged("media stored"));

  // Equal bytes must still give two paths, so a name cannot depend on content alone.
  auto second = store(dir, "same");
  auto third = store(dir, "same");
  ASSERT_TRUE(second && third);
  EXPECT_NE(*second, *third);
  EXPECT_EQ(entries(dir), 3u);

  // One byte more, 20971521 against 20971520, tips the same buffer over the limit; the count of
  // three then shows that no partial file was left.
  big.push_back('x');
  EXPECT_FALSE(store(dir, std::move(big)));
  EXPECT_TRUE(logged("store_media rejected: exceeds size limit size=20971521 max=20971520"));
  EXPECT_EQ(entries(dir), 3u);
}

TEST_F(StoreFixture, AFailedWriteIsLoggedAndGivesNoPath) {
  // The directory's place is taken by a file: neither the directory nor the write can succeed.
  const fs::path blocker = home_.path() / "blocked";
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // store tries to use it as a directory.
  std::ofstream(blocker) << "x";
  EXPECT_FALSE(store((blocker / "inbound").string(), "data"));
  EXPECT_TRUE(logged("failed to store media file"));

  EXPECT_TRUE(fs::is_regular_file(blocker));
}

}  // namespace
}  // namespace velmar::gateway::store

#include "core/src/trust/multibot_cache.hpp"

#include <sys/stat.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "base/time/rfc3339.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::trust {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A temporary that a writer killed mid-write left beside `target` an hour
// ago, and one a writer at work holds right now; returns both paths.
std::pair<std::filesystem::path, std::filesystem::path> plant_temporaries(const std::filesystem::path& target) {
  const auto name = target.filename().string();
  const auto stale = target.parent_path() / base::fs::detail::random_temp_name(name);
  const auto fresh = target.parent_path() / base::fs::detail::random_temp_name(name);
  test::write_file(stale, "half a write");
  test::write_file(fresh, "being written");
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, stale.c_str(), times, 0);
  return {stale, fresh};
}

class MultibotCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=info")});
    base::log::set_capture(&lines_);
  }
  void TearDown() override {
    base::log::set_capture(nullptr);
    pool_.join();
  }
  MultibotCache load(const fs::path& p) { return MultibotCache::load(p, pool_.get_executor(), clock_); }
  // Captured lines holding `text`, in order.
  std::vector<std::string> lines_with(const std::string& text) {
    base::log::set_capture(nullptr);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    base::log::set_capture(&lines_);
    return out;
  }
  std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir dir_;
  fs::path path_ = dir_.path() / ".velmar" / "cache" / "threads.json";
  base::time::ManualClock clock_{base::time::parse_rfc3339("2024-05-06T07:08:09.123Z"), std::chrono::steady_clock::now()};
  boost::asio::thread_pool pool_{2};
  std::vector<std::string> lines_;
};

TEST_F(MultibotCacheTest, LoadingRemovesStaleTemporariesOfThisFileOnly) {
  fs::create_directories(path_.parent_path());
  test::write_file(path_, R"({"t1":"2024-05-06T07:08:09.123Z"})");
  const auto [stale, fresh] = plant_temporaries(path_);
  const auto other = plant_temporaries(path_.parent_path() / "other.json").first;
  auto cache = load(path_);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(fresh)) << "a writer may be at work on it";
  EXPECT_TRUE(fs::exists(other)) << "another file's temporary";
  EXPECT_TRUE(fs::exists(path_));
}

TEST_F(MultibotCacheTest, PathUnderHome) {
  EXPECT_EQ(multibot_cache_path("/home/bot"), fs::path("/home/bot/.velmar/cache/threads.json"));
}

TEST_F(MultibotCacheTest, MissingFileStartsEmptyAndMarksSurviveARestart) {
  auto cache = load(path_);
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_TRUE(lines_with("WARN").empty());
  auto info = lines_with("loaded multibot cache");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_THAT(info[0], HasSubstr("count=0"));
  EXPECT_THAT(info[0], HasSubstr("path=" + path_.string()));

  cache.mark_multibot("discord:1");
  clock_.advance(1500us);
  cache.mark_multibot("slack:C1:1700000000.000100");
  ASSERT_TRUE(cache.wait_idle(10s));
  EXPECT_TRUE(cache.is_multibot("discord:1"));

  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_in(path_.parent_path()), std::vector<fs::path>{"threads.json"});  // no temporary left

  auto again = load(path_);
  EXPECT_TRUE(again.is_multibot("discord:1"));
  EXPECT_TRUE(again.is_multibot("slack:C1:1700000000.000100"));
  EXPECT_FALSE(again.is_multibot("discord:2"));
  EXPECT_EQ(again.entries(), cache.entries());  // detected_at round-trips to the nanosecond
  EXPECT_THAT(lines_with("loaded multibot cache").back(), HasSubstr("count=2"));
}

TEST_F(MultibotCacheTest, FileFormat) {
  EXPECT_EQ(MultibotCache::serialize({}), "{}");
  using base::time::parse_rfc3339;
  MultibotCache::Entries e{
      {"a\"b", {parse_rfc3339("2024-01-02T03:04:05Z")}},
      {"m", {parse_rfc3339("2024-01-02T03:04:05.120Z")}},
      {"n", {parse_rfc3339("2024-01-02T03:04:05.000001Z")}},
      {"u", {parse_rfc3339("2024-01-02T03:04:05.000000001Z")}},
  };
  EXPECT_EQ(MultibotCache::serialize(e),
            "{\n"
            "  \"a\\\"b\": {\n    \"detected_at\": \"2024-01-02T03:04:05Z\"\n  },\n"
            "  \"m\": {\n    \"detected_at\": \"2024-01-02T03:04:05.120Z\"\n  },\n"
            "  \"n\": {\n    \"detected_at\": \"2024-01-02T03:04:05.000001Z\"\n  },\n"
            "  \"u\": {\n    \"detected_at\": \"2024-01-02T03:04:05.000000001Z\"\n  }\n"
            "}");
}

TEST_F(MultibotCacheTest, SecondMarkWritesNothingAndKeepsTheFirstTime) {
  auto cache = load(path_);
  cache.mark_multibot("t");
  ASSERT_TRUE(cache.wait_idle(10s));
  const auto first = cache.entries().at("t");
  fs::remove(path_);
  clock_.advance(1h);
  cache.mark_multibot("t");
  ASSERT_TRUE(cache.wait_idle(10s));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(cache.entries().at("t"), first);
}

TEST_F(MultibotCacheTest, BadEntriesAreSkippedOneByOne) {
  fs::create_directories(path_.parent_path());
  test::write_file(path_, R"({
    "ok": {"detected_at": "2024-01-01T00:00:00+05:30", "extra": 1},
    "no-time": {"seen": true},
    "not-object": "2024-01-01T00:00:00Z",
    "bad-time": {"detected_at": "yesterday"},
    "acp:sess_secret": {"detected_at": 5}
  })");
  auto cache = load(path_);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.entries().at("ok").detected_at, base::time::parse_rfc3339("2023-12-31T18:30:00Z"));
  auto warns = lines_with("skipping threads.json entry without a valid detected_at");
  EXPECT_EQ(warns.size(), 4u);
  for (const auto& l : lines_) EXPECT_THAT(l, Not(HasSubstr("sess_secret")));
  EXPECT_THAT(lines_with("loaded multibot cache").back(), HasSubstr("count=1"));
  // A readable file is not moved aside.
  EXPECT_EQ(files_in(path_.parent_path()), std::vector<fs::path>{"threads.json"});
}

TEST_F(MultibotCacheTest, UnparsableFileIsKeptAsideBeforeAnyRewrite) {
  fs::create_directories(path_.parent_path());
  for (const std::string& bad : {std::string(R"({"a": {"detected_at": "2024-01-01T00:00:00Z"}, "b": {"detec)"),
                                std::string(R"([{"detected_at": "2024-01-01T00:00:00Z"}])"),
                                std::string("{\"\xff\": {}}")}) {
    SCOPED_TRACE(bad);
    for (const auto& f : files_in(path_.parent_path())) fs::remove(path_.parent_path() / f);
    test::write_file(path_, bad);
    lines_.clear();
    auto cache = load(path_);
    EXPECT_EQ(cache.size(), 0u);
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_THAT(lines_[0], HasSubstr("failed to parse threads.json, starting empty"));
    EXPECT_THAT(lines_[0], HasSubstr("error="));
    EXPECT_THAT(lines_[1], HasSubstr("moved unreadable threads.json aside"));
    EXPECT_THAT(lines_[2], HasSubstr("loaded multibot cache"));
    EXPECT_THAT(lines_[2], HasSubstr("count=0"));

    cache.mark_multibot("new");
    ASSERT_TRUE(cache.wait_idle(10s));
    auto names = files_in(path_.parent_path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "threads.json");
    EXPECT_EQ(names[1], "threads.json.corrupt-20240506T070809Z");
    EXPECT_EQ(test::read_file(path_.parent_path() / names[1]), bad);
    EXPECT_TRUE(load(path_).is_multibot("new"));
  }
}

TEST_F(MultibotCacheTest, UncreatableDirectoryKeepsTheMarkInMemory) {
  test::write_file(dir_.path() / "blocker", "a file where a directory should be");
  auto cache = load(dir_.path() / "blocker" / "cache" / "threads.json");
  cache.mark_multibot("t");
  ASSERT_TRUE(cache.wait_idle(10s));
  EXPECT_TRUE(cache.is_multibot("t"));
  EXPECT_EQ(lines_with("failed to create cache directory").size(), 1u);
}

TEST_F(MultibotCacheTest, ConcurrentMarksLeaveTheNewestMapInTheFile) {
  auto cache = load(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto copy = cache;  // adapters hold copies of one cache
        copy.mark_multibot("t" + std::to_string(t) + ":" + std::to_string(i));
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(cache.wait_idle(10s));
  EXPECT_EQ(cache.size(), 200u);
  EXPECT_EQ(load(path_).entries(), cache.entries());
  EXPECT_TRUE(lines_with("WARN").empty());
}

}  // namespace
}  // namespace velmar::core::trust

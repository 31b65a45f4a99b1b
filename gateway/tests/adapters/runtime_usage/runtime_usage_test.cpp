// The usage snapshot over control-group and /proc files made in the test:
// the CPU rate across measurements, the memory and CPU fallbacks, and the
// disk sums over distinct file systems.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/async/runtime.hpp"
#include "gateway/src/adapters/runtime_usage/runtime_usage.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using runtime_usage::CpuRecord;
using runtime_usage::keyed;
using runtime_usage::read_snapshot;
using runtime_usage::Sources;

TEST(RuntimeUsage, KeyedTakesTheFirstLineWithANumber) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"usage_usec 42\nuser_usec 7\n", "usage_usec", 42},
      {"user_usec 7\nusage_usec +42", "usage_usec", 42},
      {"usage_usec x\nusage_usec 5\n", "usage_usec", 5},       // a non-number is passed over
      {"usage_usec\n", "usage_usec", std::nullopt},             // no second token
      {"usage_usec -1\n", "usage_usec", std::nullopt},
      {"usage_usec 18446744073709551616\n", "usage_usec", std::nullopt},  // overflow
      {"MemTotal:   16 kB\n", "MemTotal:", 16},
      {"  usage_usec\t9 more\n", "usage_usec", 9},
      {"usage_usecs 9\n", "usage_usec", std::nullopt},
      {"", "usage_usec", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(keyed(c.text, c.key), c.want) << c.text;
}

struct Host {
  test::TempDir dir;
  CpuRecord cpu;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  Host() {
    std::filesystem::create_directory(dir / "cgroup");
    std::filesystem::create_directory(dir / "proc");
  }
  void file(const std::string& name, const std::string& text) { test::write_file(dir / name, text); }
  json::object at(std::chrono::milliseconds since_start, std::vector<std::string> disks = {}) {
    Sources s;
    s.cgroup_dir = (dir / "cgroup").string();
    s.proc_dir = (dir / "proc").string();
    s.now = t0 + since_start;
    s.last_cpu = &cpu;
    return read_snapshot(disks, s);
  }
};

TEST(RuntimeUsage, TheCpuRateNeedsTwoMeasurementsAtLeastASecondApart) {
  Host h;
  h.file("cgroup/cpu.stat", "usage_usec 1000000\n");
  EXPECT_TRUE(h.at(0ms).at("cpuMillicores").is_null()) << "no previous measurement";
  h.file("cgroup/cpu.stat", "usage_usec 1500000\n");
  EXPECT_TRUE(h.at(500ms).at("cpuMillicores").is_null()) << "under a second: the stored (absent) rate";
  h.file("cgroup/cpu.stat", "usage_usec 2000000\n");
  EXPECT_EQ(h.at(2000ms).at("cpuMillicores"), 500);  // 1 s of CPU over 2 s
  h.file("cgroup/cpu.stat", "usage_usec 9000000\n");
  EXPECT_EQ(h.at(2500ms).at("cpuMillicores"), 500) << "under a second: the stored rate";
  EXPECT_EQ(h.at(4000ms).at("cpuMillicores"), 3500);  // 7 s over 2 s
  // A lower CPU time (another control group) gives no rate, then a fresh one.
  h.file("cgroup/cpu.stat", "usage_usec 100\n");
  EXPECT_TRUE(h.at(5000ms).at("cpuMillicores").is_null());
  h.file("cgroup/cpu.stat", "usage_usec 1000100\n");
  EXPECT_EQ(h.at(9000ms).at("cpuMillicores"), 250);
  // Older than 300 s: no rate; the next one within 300 s has one again.
  EXPECT_TRUE(h.at(9000ms + 301s).at("cpuMillicores").is_null());
  h.file("cgroup/cpu.stat", "usage_usec 2000100\n");
  EXPECT_EQ(h.at(9000ms + 311s).at("cpuMillicores"), 100);
}

TEST(RuntimeUsage, WithoutUsageInTheControlGroupTheProcStatLineCounts) {
  Host h;
  const long hz = ::sysconf(_SC_CLK_TCK) < 1 ? 100 : ::sysconf(_SC_CLK_TCK);
  h.file("cgroup/cpu.stat", "user_usec 5\n");
  // user nice system idle iowait irq softirq steal: idle and iowait are left out.
  h.file("proc/stat", "cpu0 9 9 9 9\ncpu  10 20 30 1000 1000 1 2 3 99\n");
  EXPECT_TRUE(h.at(0ms).at("cpuMillicores").is_null());
  const std::uint64_t ticks = 2 * hz;  // two more seconds of CPU over one second of wall time
  h.file("proc/stat", "cpu  " + std::to_string(10 + ticks) + " 20 30 1000 1000 1 2 3 99\n");
  EXPECT_EQ(h.at(1000ms).at("cpuMillicores"), 2000);
  // A line of four numbers sums the first three.
  Host four;
  four.file("proc/stat", "cpu  1 2 3 4\n");
  (void)four.at(0ms);
  four.file("proc/stat", "cpu  " + std::to_string(1 + hz) + " 2 3 1000\n");
  EXPECT_EQ(four.at(1000ms).at("cpuMillicores"), 1000);
  // No source at all.
  Host none;
  EXPECT_TRUE(none.at(0ms).at("cpuMillicores").is_null());
  EXPECT_TRUE(none.at(2000ms).at("cpuMillicores").is_null());
}

TEST(RuntimeUsage, MemoryFromTheControlGroupElseMeminfo) {
  struct Case {
    std::optional<std::string> current, stat, meminfo;
    json::value want;
  };
  const std::vector<Case> cases = {
      {"1000\n", "anon 5\ninactive_file 300\n", std::nullopt, 700},
      {"1000\n", "inactive_file 3000\n", std::nullopt, 0},  // not below 0
      {"+1000\n", std::nullopt, std::nullopt, 1000},        // no memory.stat: as it is
      {"max\n", std::nullopt, "MemTotal: 100 kB\nMemAvailable: 40 kB\n", 60 * 1024},
      {std::nullopt, std::nullopt, "MemTotal: 100 kB\nMemAvailable: 400 kB\n", 0},
      {std::nullopt, std::nullopt, "MemTotal: 100 kB\n", nullptr},
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    Host h;
    if (c.current) h.file("cgroup/memory.current", *c.current);
    if (c.stat) h.file("cgroup/memory.stat", *c.stat);
    if (c.meminfo) h.file("proc/meminfo", *c.meminfo);
    EXPECT_EQ(h.at(0ms).at("memoryBytes"), c.want) << c.current.value_or("-") << " / " << c.meminfo.value_or("-");
  }
}

TEST(RuntimeUsage, DisksAreSummedOncePerFileSystem) {
  Host h;
  std::filesystem::create_directory(h.dir / "a");
  const auto empty = h.at(0ms);
  EXPECT_TRUE(empty.at("diskTotalBytes").is_null());
  EXPECT_TRUE(empty.at("diskUsedBytes").is_null());
  const auto missing = h.at(0ms, {(h.dir / "nope").string()});
  EXPECT_TRUE(missing.at("diskTotalBytes").is_null());

  const auto one = h.at(0ms, {(h.dir / "a").string()});
  ASSERT_TRUE(one.at("diskTotalBytes").is_number()) << json::serialize(one);
  const auto total = one.at("diskTotalBytes").to_number<std::uint64_t>();
  EXPECT_GT(total, 0u);
  EXPECT_LE(one.at("diskUsedBytes").to_number<std::uint64_t>(), total);
  // The same file system named twice, and a missing path between, count once.
  const auto twice = h.at(0ms, {(h.dir / "a").string(), (h.dir / "nope").string(), h.dir.path().string()});
  EXPECT_EQ(twice.at("diskTotalBytes").to_number<std::uint64_t>(), total);
}

TEST(RuntimeUsage, TheSnapshotRunsOnTheBlockingPool) {
  base::async::Runtime rt{1};
  const auto usage = rt.block_on(runtime_usage::snapshot({"/"}));
  for (const char* key : {"cpuMillicores", "diskTotalBytes", "diskUsedBytes", "memoryBytes"}) {
    EXPECT_TRUE(usage.contains(key)) << key;
  }
  EXPECT_TRUE(usage.at("diskTotalBytes").is_number());
}

}  // namespace
}  // namespace velmar::gateway::adapters

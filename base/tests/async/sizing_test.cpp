// How the runtime sizes itself: workers by the CPUs the process may use,
// a blocking pool that starts small and grows when work waits.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "test/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmar::base::async::cgroup_cpu_limit;
using velmar::base::async::run_blocking;
using velmar::base::async::Runtime;
using velmar::base::async::usable_cpus;

// Creates the missing parent directories, so a case can name a nested path. The stream is a
// temporary, closed at the end of its statement, so the text is in the file before the function
// returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

// Takes the kernel's own count of this process's threads. The eight characters of "Threads:" are
// cut off and stoul skips the blanks before the number. Returns 0 if the line is not found.
std::size_t process_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  return 0;
}

TEST(RuntimeSizing, CgroupQuotaInWholeCpus) {
  // self holds text in the form of /proc/self/cgroup, one "id:controllers:path" line per
  // hierarchy, with "0::" for v2. The files are laid out under a temporary root that stands for
  // the cgroup mount. An expected nullopt means no limit.
  struct Case {
    const char* fault;  // what a wrong answer would mean
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    std::optional<std::size_t> expected;
  };
  // The quota is divided by the period and rounded up: 150000 / 100000 is 1.5 and gives 2, 250000
  // / 100000 gives 3. Along a path the tightest level wins: 1 CPU at a and 8 at a/b give 1.
  const Case cases[] = {
      {"a v2 quota at the process's own level is ignored", {{"app/cpu.max", "400000 100000"}}, "0::/app\n", 4},
      {"a fractional quota is rounded down, leaving a CPU unused", {{"app/cpu.max", "150000 100000"}}, "0::/app\n", 2},
      {"a quota set by a parent level is ignored",
       {{"a/cpu.max", "200000 100000"}, {"a/b/cpu.max", "max 100000"}},
       "0::/a/b\n",
       2},
      {"a looser child level overrides its parent's quota",
       {{"a/cpu.max", "100000 100000"}, {"a/b/cpu.max", "800000 100000"}},
       "0::/a/b\n",
       1},
      {"\"max\" is read as a quota", {{"app/cpu.max", "max 100000"}}, "0::/app\n", std::nullopt},
      {"inside a cgroup namespace the mount's own quota is missed", {{"cpu.max", "300000 100000"}}, "0::/\n", 3},
      {"a v1 cpu controller's quota is ignored",
       {{"cpu,cpuacct/svc/cpu.cfs_quota_us", "250000"}, {"cpu,cpuacct/svc/cpu.cfs_period_us", "100000"}},
       "5:memory:/svc\n4:cpu,cpuacct:/svc\n",
       3},
      {"a v1 quota of -1 (none) limits the process",
       {{"cpu/svc/cpu.cfs_quota_us", "-1"}, {"cpu/svc/cpu.cfs_period_us", "100000"}},
       "3:cpu:/svc\n",
       std::nullopt},
      {"a controller other than cpu is read for a quota",
       {{"cpuset/svc/cpu.cfs_quota_us", "100000"}, {"cpuset/svc/cpu.cfs_period_us", "100000"}},
       "2:cpuset:/svc\n",
       std::nullopt},
      {"a malformed file stops the reading or throws", {{"app/cpu.max", "lots 100000"}}, "0::/app\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so no quota file is left over for the next one.
    velmar::test::TempDir root;
    for (const auto& [rel, text] : c.files) write_file(root.path() / rel, text);
    EXPECT_EQ(cgroup_cpu_limit(root.path(), c.self), c.expected) << c.fault;
  }
}

TEST(RuntimeSizing, WorkersFollowTheAffinityMask) {
  cpu_set_t old;
  ASSERT_EQ(::sched_getaffinity(0, sizeof old, &old), 0);
  if (CPU_COUNT(&old) < 2) GTEST_SKIP() << "needs two CPUs to narrow the mask";
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU the process is already allowed to use. CPU 0 may lie outside the old mask,
  // and asking for it could then fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &old)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t cpus = usable_cpus();
  std::size_t workers = 0;
  {
    // Built while the mask is narrowed and destroyed before it is restored. The expectations come
    // after the restore, so a failing one cannot leave later tests on a single CPU.
    Runtime rt;
    workers = rt.worker_count();
  }
  ::sched_setaffinity(0, sizeof old, &old);
  EXPECT_EQ(cpus, 1u) << "the machine's CPU count is used instead of the affinity mask";
  EXPECT_EQ(workers, 1u) << "the runtime is not sized by the usable CPUs";
}

// Runs the job on the blocking pool and counts it only if it returned true, meaning that it met
// all the others.
template <class F>
asio::awaitable<void> wait_together(F job, std::atomic<int>* met) {
  auto op = run_blocking(std::move(job));
  const bool together = co_await std::move(op);
  if (together) ++*met;
}

TEST(RuntimeSizing, TheBlockingPoolStartsSmallAndGrowsWhenWorkWaits) {
  // Counted first because the process may already have threads of its own; only the increase is
  // checked.
  const std::size_t before = process_threads();
  Runtime rt(2);
  // Two workers and one blocking thread.
  EXPECT_LE(process_threads(), before + 3) << "the blocking pool starts at its full width";

  // Eight jobs that can only finish together: a pool that does not grow
  // leaves them waiting for ever.
  constexpr int kJobs = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto job = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait releases the mutex, so other jobs can arrive, but keeps its pool thread occupied.
    // It returns true once all eight are in and false after 10s, so a pool that is too narrow
    // fails the test and does not hang it.
    return cv.wait_for(lock, 10s, [&] { return arrived == kJobs; });
  };
  std::atomic<int> met{0};
  // The coroutines suspend while their jobs run, so two workers are enough to start all eight.
  for (int i = 0; i < kJobs; ++i) asio::co_spawn(rt.executor(), wait_together(job, &met), asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (met.load() < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(met.load(), kJobs) << "work waited behind busy threads instead of growing the pool";
}

}  // namespace

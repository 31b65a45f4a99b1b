// One scheduler tick: the modification time of the user cron file and one
// should_fire per job, for 1,000 jobs spread over 10 zones.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/log/log.hpp"
#include "core/src/cron/jobs.hpp"

namespace {

using namespace velmar::core::cron;

// Schedules repeat every 8 jobs and zones every 10, so the pairs repeat every 40: the list holds
// 40 distinct combinations, 25 jobs each. Job 13, for example, takes schedules[5] and zones[3], as
// does job 53.
std::vector<ParsedJob> thousand_jobs() {
  static const char* zones[] = {"UTC",           "Europe/Berlin",   "America/New_York", "Asia/Tokyo",
                                "Asia/Kathmandu", "Australia/Lord_Howe", "America/Sao_Paulo", "Pacific/Chatham",
                                "Europe/London", "America/Los_Angeles"};
  static const char* schedules[] = {"* * * * *", "*/5 * * * *", "30 9 * * 1-5", "0 0 1 * *", "15,45 8-18 * * *",
                                    "0 12 * JAN-MAR MON", "*/7 */3 */2 * 0,6", "5 4 * * SUN"};
  std::vector<CronJobConfig> jobs;
  for (int i = 0; i < 1000; ++i) {
    CronJobConfig j;
    j.schedule = schedules[i % 8];
    j.timezone = zones[i % 10];
    j.channel = "c" + std::to_string(i);
    j.message = "m";
    jobs.push_back(std::move(j));
  }
  // Registration logs one line per job; keep them out of the measurement output.
  std::vector<std::string> sink;
  // The log is handed the address of a local vector, so the capture has to be cleared before this
  // function returns; otherwise later log lines would go to a destroyed object.
  velmar::base::log::set_capture(&sink);
  auto parsed = parse_job_list(jobs, kConfiguredSource, std::nullopt);
  velmar::base::log::set_capture(nullptr);
  return parsed;
}

void BM_CronTick1000Jobs10Zones(benchmark::State& state) {
  const auto jobs = thousand_jobs();
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "velmar-cron-bench.toml";
  // Starts at the present and moves on one minute per iteration, so successive ticks test
  // different minutes and the number of due jobs can vary between them.
  auto minute = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(file_mtime(file));
    std::size_t due = 0;
    for (const auto& j : jobs) due += should_fire(j.parsed_schedule, *j.zone, minute) ? 1 : 0;
    benchmark::DoNotOptimize(due);
    minute += std::chrono::minutes(1);
  }
}
BENCHMARK(BM_CronTick1000Jobs10Zones)->Unit(benchmark::kMicrosecond);

}  // namespace

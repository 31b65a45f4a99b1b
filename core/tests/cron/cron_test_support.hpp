#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fs/atomic_write.hpp"
#include "base/log/log.hpp"
#include "core/src/config/config.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::cron::testing {

// Captures every log line of the cron module while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=debug,velmar=info")});
    base::log::set_capture(&lines_);
  }
  ~LogCapture() { base::log::set_capture(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines holding every one of the given texts.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return std::all_of(parts.begin(), parts.end(),
                         [&](std::string_view p) { return line.find(p) != std::string::npos; });
    }));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // appended under the log's own lock
};

inline config::CronJobConfig job(std::string schedule, std::string channel = "c1", std::string platform = "discord") {
  config::CronJobConfig j;
  j.schedule = std::move(schedule);
  j.channel = std::move(channel);
  j.message = "hello";
  j.platform = std::move(platform);
  return j;
}

inline // A temporary that a writer killed mid-write left beside `target` an hour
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

}  // namespace velmar::core::cron::testing

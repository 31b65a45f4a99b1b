// The cron scheduler: one long-lived task that, on every wall-clock minute,
// asks each job whether it is due in its own zone and starts the firing of
// each due job as a task of its own, never two runs of one job at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/watch.hpp"
#include "base/time/clock.hpp"
#include "core/src/cron/jobs.hpp"

namespace velmar::core::cron {

// The jobs running now, by stable job identity.
class InFlightSet {
 public:
  // False when the key is already there.
  bool try_insert(const std::string& key);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

// Marks one job as running for as long as its firing holds it; however the
// firing ends (returns, throws, is aborted), dropping the guard frees the job.
class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<InFlightSet> in_flight_set, std::string job_key);
  InFlightGuard(InFlightGuard&& other) noexcept = default;
  InFlightGuard& operator=(InFlightGuard&& other) noexcept;
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
  ~InFlightGuard();
  const std::string& job_key() const noexcept { return job_key_; }

 private:
  void release() noexcept;
  std::shared_ptr<InFlightSet> in_flight_set_;
  std::string job_key_;
};

// What one firing receives.
struct FiringRequest {
  std::optional<std::string> source_path;  // the user cron file, for user jobs
  CronJobConfig job;                       // `enabled` is true
  // Held around every write of the user cron file.
  std::shared_ptr<base::async::AsyncMutex> usercron_write_lock;
  InFlightGuard guard;
};

// Starts the firing of one due job (the goal check, the notice and the agent
// turn). It runs as its own task; the scheduler never waits for it. The
// returned coroutine must not refer to the callable itself (it may outlive
// the scheduler): pass what it needs as arguments of a coroutine function.
using FireJob = std::function<boost::asio::awaitable<void>(FiringRequest)>;

struct SchedulerInputs {
  std::vector<CronJobConfig> configured_jobs;
  std::optional<std::filesystem::path> usercron_path;
  FireJob fire;
  // True means shut down.
  base::async::WatchReceiver<bool> shutdown;
  std::vector<std::string> configured_platforms;
  const base::time::Clock* clock = &base::time::real_clock();
  // How long running firings get at shutdown before they are aborted.
  std::chrono::nanoseconds shutdown_wait = std::chrono::seconds(30);
};

// Runs until shutdown was handled, or returns at once when there is nothing
// to schedule and no user cron file to watch.
boost::asio::awaitable<void> run_scheduler(SchedulerInputs inputs);

// The identity of each job in one list, stable across reloads: a configured
// job by its position, a user job by its file and `id`, else by a digest of
// its record; repeats of one identity are numbered.
std::vector<std::string> job_keys(const std::vector<ParsedJob>& jobs, bool configured);

// Which minutes a tick examines: every minute once, in order. After a forward
// step of the clock only the latest `kMaxCatchUp` missed minutes; after a
// backward step, nothing up to the last examined minute.
class MinuteCursor {
 public:
  static constexpr int kMaxCatchUp = 2;
  std::vector<std::chrono::sys_time<std::chrono::minutes>> due(base::time::SystemTime now);
  // Counts the minute holding `now` as examined (the scheduler started inside it).
  void skip_through(base::time::SystemTime now);

 private:
  std::optional<std::chrono::sys_time<std::chrono::minutes>> last_;
};

}  // namespace velmar::core::cron

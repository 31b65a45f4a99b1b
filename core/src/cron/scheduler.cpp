#include "core/src/cron/scheduler.hpp"

#include <map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/crypto/hash.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"

namespace velmar::core::cron {

namespace log = base::log;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Minute = std::chrono::sys_time<std::chrono::minutes>;

// ----- in-flight set and guard -----

bool InFlightSet::try_insert(const std::string& key) {
  std::lock_guard lock(mu_);
  return keys_.insert(key).second;
}

void InFlightSet::remove(const std::string& key) {
  std::lock_guard lock(mu_);
  keys_.erase(key);
}

bool InFlightSet::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return keys_.contains(key);
}

std::size_t InFlightSet::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

InFlightGuard::InFlightGuard(std::shared_ptr<InFlightSet> in_flight_set, std::string job_key)
    : in_flight_set_(std::move(in_flight_set)), job_key_(std::move(job_key)) {}

InFlightGuard& InFlightGuard::operator=(InFlightGuard&& other) noexcept {
  if (this != &other) {
    release();
    in_flight_set_ = std::move(other.in_flight_set_);
    job_key_ = std::move(other.job_key_);
  }
  return *this;
}

InFlightGuard::~InFlightGuard() { release(); }

void InFlightGuard::release() noexcept {
  // The set's lock is a plain mutex held for one erase, so the guard frees
  // its job at once, also from a task that is being torn down.
  if (in_flight_set_) in_flight_set_->remove(job_key_);
  in_flight_set_.reset();
}

// ----- job identity -----

namespace {

void append_field(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_field(out, std::string_view(*value));
  } else {
    out += '-';
  }
}

std::string record_digest(const CronJobConfig& job) {
  std::string text;
  append_field(text, job.schedule);
  append_field(text, job.channel);
  append_field(text, job.message);
  append_field(text, job.platform);
  append_field(text, job.sender_name);
  append_optional(text, job.thread_id);
  append_field(text, job.timezone);
  append_optional(text, job.disable_on_success);
  append_optional(text, job.disable_on_success_match);
  append_field(text, std::to_string(job.disable_on_success_timeout_secs));
  append_optional(text, job.disable_on_success_working_dir);
  return base::crypto::sha256_hex(text);
}

}  // namespace

std::vector<std::string> job_keys(const std::vector<ParsedJob>& jobs, bool configured) {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto& p = jobs[i];
    if (configured) {
      // The configured list never changes, so its positions are stable.
      keys.push_back("config#" + std::to_string(i));
      continue;
    }
    std::string base = "user:" + p.source_path.value_or("") + ":";
    if (const auto id = non_empty_opt(p.job.id)) {
      base += "id:" + *id;
    } else {
      base += "record:" + record_digest(p.job);
    }
    const int n = seen[base]++;
    keys.push_back(n == 0 ? base : base + "#" + std::to_string(n));
  }
  return keys;
}

// ----- minutes -----

std::vector<Minute> MinuteCursor::due(base::time::SystemTime now) {
  const Minute current = std::chrono::floor<std::chrono::minutes>(now);
  std::vector<Minute> out;
  if (!last_) {
    out.push_back(current);
  } else if (current > *last_) {
    const auto missed = (current - *last_).count();
    const Minute from = missed > kMaxCatchUp ? current - std::chrono::minutes(kMaxCatchUp - 1) : *last_ + 1min;
    for (Minute m = from; m <= current; m += 1min) out.push_back(m);
  }
  // A clock stepped back: minutes up to the last examined one were done.
  if (!last_ || current > *last_) last_ = current;
  return out;
}

void MinuteCursor::skip_through(base::time::SystemTime now) {
  const Minute current = std::chrono::floor<std::chrono::minutes>(now);
  if (!last_ || current > *last_) last_ = current;
}

// ----- the loop -----

namespace {

// Sleeps `d` on the clock; true when shutdown was asked for meanwhile (or
// before). A watch whose sender went away counts as shutdown: nobody could
// ever ask again.
asio::awaitable<bool> sleep_or_shutdown(const base::time::Clock& clock, base::async::WatchReceiver<bool>& shutdown,
                                        std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = clock.now_steady() + d;
  for (;;) {
    auto outcome = co_await (base::time::sleep_until(clock, deadline) || shutdown.changed());
    // When the sleep wins, a change that completed at the same moment is
    // dropped by `||` after it was marked seen: read the value itself, or
    // the next wait would park for a change that has already happened.
    if (outcome.index() == 0) co_return shutdown.get();
    if (!std::get<1>(outcome)) co_return true;
    if (shutdown.get()) co_return true;
  }
}

struct JobList {
  std::vector<ParsedJob> jobs;
  std::vector<std::string> keys;
};

// One look at the user cron file: its modification time and, when that
// differs from `last` (or on the first look), its jobs.
struct UserFileRead {
  std::optional<FileTime> mtime;
  bool changed = false;
  std::vector<CronJobConfig> jobs;
};

// The file is read on the blocking pool: a slow disk or file system must not
// hold a worker of the event loop.
asio::awaitable<UserFileRead> read_user_file(const std::filesystem::path& path,
                                             const std::vector<std::string>& platforms,
                                             std::optional<FileTime> last, bool first) {
  auto job = [&path, &platforms, last, first] {
    UserFileRead r;
    r.mtime = file_mtime(path);
    r.changed = first || r.mtime != last;
    if (r.changed) r.jobs = load_usercron_file(path, platforms);
    return r;
  };
  co_return co_await base::async::run_blocking(std::move(job));
}

}  // namespace

asio::awaitable<void> run_scheduler(SchedulerInputs inputs) {
  const base::time::Clock& clock = *inputs.clock;
  const std::optional<std::string> path_text =
      inputs.usercron_path ? std::optional<std::string>(inputs.usercron_path->string()) : std::nullopt;

  JobList configured;
  configured.jobs = parse_job_list(inputs.configured_jobs, kConfiguredSource, std::nullopt);
  configured.keys = job_keys(configured.jobs, true);
  JobList user;
  std::optional<FileTime> last_mtime;
  if (inputs.usercron_path) {
    const std::optional<FileTime> none;
    const UserFileRead read =
        co_await read_user_file(*inputs.usercron_path, inputs.configured_platforms, none, true);
    last_mtime = read.mtime;
    if (!read.jobs.empty()) {
      VLOG_INFO(kLogTarget, "loaded usercron jobs", log::kv("count", read.jobs.size()), log::kv("path", *path_text));
    }
    user.jobs = parse_job_list(read.jobs, kUserSource, path_text);
    user.keys = job_keys(user.jobs, false);
  }
  if (configured.jobs.empty() && user.jobs.empty()) {
    if (!inputs.usercron_path) {
      VLOG_DEBUG(kLogTarget, "no cronjobs configured, scheduler not started");
      co_return;
    }
    VLOG_INFO(kLogTarget, "no cronjobs yet, but usercron_path is set — scheduler will watch for cronjob.toml");
  }
  VLOG_INFO(kLogTarget, "cron scheduler started", log::kv("baseline", configured.jobs.size()),
            log::kv("usercron", user.jobs.size()), log::kv("total", configured.jobs.size() + user.jobs.size()));

  auto in_flight = std::make_shared<InFlightSet>();
  auto write_lock = std::make_shared<base::async::AsyncMutex>();
  base::async::TaskSet firings(co_await asio::this_coro::executor);
  MinuteCursor cursor;

  auto reload = [&](const UserFileRead& read) {
    if (!read.changed) return;
    VLOG_INFO(kLogTarget, "usercron file changed, reloading", log::kv("count", read.jobs.size()),
              log::kv("path", *path_text));
    user.jobs = parse_job_list(read.jobs, kUserSource, path_text);
    user.keys = job_keys(user.jobs, false);
    last_mtime = read.mtime;
  };

  auto examine = [&](const JobList& list, base::time::SystemTime minute) {
    for (std::size_t i = 0; i < list.jobs.size(); ++i) {
      const ParsedJob& p = list.jobs[i];
      if (!should_fire(p.parsed_schedule, *p.zone, minute)) continue;
      if (!in_flight->try_insert(list.keys[i])) {
        VLOG_WARN(kLogTarget, "skipping cronjob, previous execution still running", log::kv("schedule", p.job.schedule),
                  log::kv("channel", p.job.channel));
        continue;
      }
      VLOG_INFO(kLogTarget, "🔔 cronjob fired", log::kv("schedule", p.job.schedule), log::kv("channel", p.job.channel),
                log::kv("platform", p.job.platform), log::kv("message", p.job.message),
                log::kv("sender", p.job.sender_name));
      FiringRequest request{p.source_path, p.job, write_lock, InFlightGuard(in_flight, list.keys[i])};
      try {
        firings.spawn(inputs.fire(std::move(request)), "cron firing");
      } catch (const std::exception& e) {
        VLOG_ERROR(kLogTarget, "failed to start cronjob firing", log::kv("error", base::error_from(e).one_line()));
      }
    }
  };

  bool stop = inputs.shutdown.get();
  // Align to the next minute boundary; a start on a whole minute examines it at once.
  if (!stop) {
    const auto now = clock.now_system();
    const auto r = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count() % 60;
    if (r != 0) {
      VLOG_DEBUG(kLogTarget, "aligning to next minute boundary", log::kv("align_secs", 60 - r));
      // Only minutes that begin after the start are examined, even when the
      // wall clock lags the sleep a little.
      cursor.skip_through(now);
      const auto next = std::chrono::floor<std::chrono::minutes>(now) + 1min;
      stop = co_await sleep_or_shutdown(clock, inputs.shutdown, next - now);
    }
  }
  while (!stop) {
    if (inputs.usercron_path) {
      const UserFileRead read =
          co_await read_user_file(*inputs.usercron_path, inputs.configured_platforms, last_mtime, false);
      reload(read);
    }
    for (const Minute m : cursor.due(clock.now_system())) {
      const base::time::SystemTime minute(m);
      examine(configured, minute);
      examine(user, minute);
    }
    // Every tick sleeps to the next wall-clock minute, so late ticks never
    // shift the phase.
    const auto now = clock.now_system();
    const auto next = std::chrono::floor<std::chrono::minutes>(now) + 1min;
    stop = co_await sleep_or_shutdown(clock, inputs.shutdown, next - now);
  }

  VLOG_INFO(kLogTarget, "cron scheduler shutting down, waiting for in-flight tasks");
  {
    using namespace asio::experimental::awaitable_operators;
    co_await (firings.join() || base::time::sleep_for(clock, inputs.shutdown_wait));
  }
  firings.abort();
}

}  // namespace velmar::core::cron

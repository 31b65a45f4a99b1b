#include "core/src/cron/scheduler.hpp"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/async/runtime.hpp"
#include "base/time/rfc3339.hpp"
#include "base/time/sleep.hpp"
#include "core/tests/cron/cron_test_support.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::time::format_rfc3339_seconds;
using base::time::ManualClock;
using base::time::parse_rfc3339;
using testing::job;
using testing::LogCapture;

// What the firings saw, and how each behaves.
struct Recorder {
  const ManualClock* clock = nullptr;
  std::mutex mu;
  std::vector<std::string> fired;  // "channel@minute"
  std::map<std::string, std::chrono::seconds> run_for;  // by channel
  std::set<std::string> throws;                         // by channel
  int running = 0;
  int aborted = 0;
};

struct RunningMark {
  Recorder* rec;
  bool finished = false;
  ~RunningMark() {
    std::lock_guard lock(rec->mu);
    --rec->running;
    if (!finished) ++rec->aborted;
  }
};

asio::awaitable<void> record_firing(std::shared_ptr<Recorder> rec, FiringRequest req) {
  std::chrono::seconds run{0};
  bool fail = false;
  {
    std::lock_guard lock(rec->mu);
    const auto minute = std::chrono::floor<std::chrono::minutes>(rec->clock->now_system());
    rec->fired.push_back(req.job.channel + "@" + format_rfc3339_seconds(minute).substr(11, 5));
    if (auto it = rec->run_for.find(req.job.channel); it != rec->run_for.end()) run = it->second;
    fail = rec->throws.contains(req.job.channel);
    ++rec->running;
  }
  RunningMark mark{rec.get()};
  if (run > 0s) co_await base::time::sleep_for(*rec->clock, run);
  mark.finished = true;
  if (fail) throw base::Error("firing crashed");
}

// The scheduler's view of the test clock: it counts the scheduler's own
// sleeps still pending, so a test step can tell a scheduler parked until its
// next tick from one still waiting for a read on the blocking pool.
class ParkClock final : public base::time::Clock {
 public:
  explicit ParkClock(const ManualClock& inner) : inner_(inner) {}
  base::time::SystemTime now_system() const override { return inner_.now_system(); }
  base::time::SteadyTime now_steady() const override { return inner_.now_steady(); }
  Registration on_reach(base::time::SteadyTime deadline, std::function<void()> wake) const override {
    auto live = std::make_shared<std::atomic<bool>>(true);
    ++parked_;
    auto settle = [this, live] {
      if (live->exchange(false)) --parked_;
    };
    auto fire = [settle, wake = std::move(wake)] {
      settle();
      wake();
    };
    auto inner = inner_.on_reach(deadline, std::move(fire));
    // Dropping the registration (a cancelled sleep) ends the park too.
    return std::shared_ptr<void>(new Registration(std::move(inner)), [settle](void* r) {
      delete static_cast<Registration*>(r);
      settle();
    });
  }
  bool parked() const { return parked_.load() > 0; }

 private:
  const ManualClock& inner_;
  mutable std::atomic<int> parked_{0};
};

asio::awaitable<void> drive(SchedulerInputs inputs, bool* done) {
  co_await run_scheduler(std::move(inputs));
  *done = true;
}

class Scheduler : public ::testing::Test {
 protected:
  void start(const char* at, std::vector<CronJobConfig> jobs, std::optional<std::filesystem::path> path = {}) {
    clock_ = std::make_unique<ManualClock>(parse_rfc3339(at), std::chrono::steady_clock::time_point{} + 1h);
    park_ = std::make_unique<ParkClock>(*clock_);
    rec_->clock = clock_.get();
    SchedulerInputs inputs{std::move(jobs), std::move(path), [rec = rec_](FiringRequest r) {
                             return record_firing(rec, std::move(r));
                           },
                           shutdown_.subscribe(), {"discord"}, park_.get(), 5s};
    asio::co_spawn(io_, drive(std::move(inputs), &done_), asio::detached);
    settle();
  }
  // Runs the loop until the scheduler is parked on the clock again (or has
  // ended): a read of the user file on the blocking pool resumes it on the
  // loop later, so a plain poll could look too early. block_on makes the
  // Runtime current, which is how the scheduler finds its blocking pool.
  void settle() {
    auto body = [this]() -> asio::awaitable<void> {
      io_.poll();
      while (!done_ && !park_->parked()) {
        if (io_.run_one_for(std::chrono::seconds(5)) == 0) {
          ADD_FAILURE() << "the scheduler never parked again";
          co_return;
        }
        io_.poll();
      }
    };
    rt_.block_on(body());
  }
  // Every scheduler is shut down before the fixture goes, so that nothing is
  // left parked on the watch or the clock.
  void TearDown() override {
    if (!clock_) return;
    shutdown_.send(true);
    for (int i = 0; i < 20 && !done_; ++i) advance(1s);
    settle();
    EXPECT_TRUE(done_);
  }
  // Moves the clock in whole-minute steps, letting the loop run after each.
  void run_minutes(int n) {
    for (int i = 0; i < n; ++i) advance(1min);
  }
  void advance(std::chrono::nanoseconds d) {
    clock_->advance(d);
    settle();
  }
  // A wall-clock step; monotonic time and sleepers are untouched.
  void step_wall(std::chrono::nanoseconds d) { clock_->set_system(clock_->now_system() + d); }
  std::vector<std::string> fired() {
    std::lock_guard lock(rec_->mu);
    return rec_->fired;
  }

  std::unique_ptr<ManualClock> clock_;
  std::unique_ptr<ParkClock> park_;
  base::async::Runtime rt_{1};
  base::async::Watch<bool> shutdown_{false};
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  bool done_ = false;
  // Last, so that coroutines still parked are destroyed before what they use.
  asio::io_context io_;
};

using Fired = std::vector<std::string>;

TEST_F(Scheduler, AlignsToTheNextMinuteAndFiresOnTheMinute) {
  LogCapture logs;
  start("2024-05-06T12:00:30.700Z", {job("* * * * *", "a")});
  EXPECT_EQ(logs.count({"DEBUG", "aligning to next minute boundary", "align_secs=30"}), 1u);
  EXPECT_EQ(logs.count({"INFO", "cron scheduler started", "baseline=1", "usercron=0", "total=1"}), 1u);
  EXPECT_TRUE(fired().empty());
  advance(29s);
  EXPECT_TRUE(fired().empty());
  advance(300ms);
  EXPECT_EQ(fired(), (Fired{"a@12:01"}));
  EXPECT_EQ(logs.count({"INFO", "🔔 cronjob fired", "schedule=* * * * *", "channel=a", "platform=discord",
                        "message=hello", "sender=velmar-cron"}),
            1u);
  run_minutes(2);
  EXPECT_EQ(fired(), (Fired{"a@12:01", "a@12:02", "a@12:03"}));
}

TEST_F(Scheduler, TheStartMinuteIsNotExaminedWhenTheWallClockLags) {
  start("2024-05-06T12:00:30Z", {job("0 12 * * *", "at-00"), job("1 12 * * *", "at-01")});
  step_wall(-1s);  // the sleep ends at 12:00:59 on the wall clock
  advance(30s);
  EXPECT_TRUE(fired().empty());
  advance(1s);
  EXPECT_EQ(fired(), (Fired{"at-01@12:01"}));
}

TEST_F(Scheduler, StartOnAWholeMinuteExaminesItAtOnce) {
  start("2024-05-06T12:00:00Z", {job("0 12 * * *", "noon")});
  EXPECT_EQ(fired(), (Fired{"noon@12:00"}));
}

TEST_F(Scheduler, NothingToScheduleEndsAtOnce) {
  LogCapture logs;
  auto off = job("* * * * *");
  off.enabled = false;
  start("2024-05-06T12:00:10Z", {off});
  EXPECT_TRUE(done_);
  EXPECT_EQ(logs.count({"DEBUG", "no cronjobs configured, scheduler not started"}), 1u);
}

TEST_F(Scheduler, ARunThatOutlastsTheNextMinuteMakesItSkip) {
  LogCapture logs;
  rec_->run_for["slow"] = 90s;
  start("2024-05-06T12:00:00Z", {job("* * * * *", "slow"), job("* * * * *", "quick")});
  run_minutes(2);
  EXPECT_EQ(fired(), (Fired{"slow@12:00", "quick@12:00", "quick@12:01", "slow@12:02", "quick@12:02"}));
  EXPECT_EQ(logs.count({"WARN", "skipping cronjob, previous execution still running", "channel=slow"}), 1u);
}

TEST_F(Scheduler, ALateTickExaminesTheMinutesItMissed) {
  start("2024-05-06T12:00:00Z", {job("1 12 * * *", "at-01"), job("2 12 * * *", "at-02"), job("3 12 * * *", "at-03")});
  // The loop wakes only at 12:02:40: both 12:01 and 12:02 are examined once.
  advance(160s);
  EXPECT_EQ(fired(), (Fired{"at-01@12:02", "at-02@12:02"}));
  // The next tick is back on the boundary.
  advance(20s);
  EXPECT_EQ(fired(), (Fired{"at-01@12:02", "at-02@12:02", "at-03@12:03"}));
}

TEST_F(Scheduler, AForwardStepExaminesOnlyTheLatestTwoMinutes) {
  start("2024-05-06T12:00:00Z",
        {job("5 12 * * *", "at-05"), job("10 12 * * *", "at-10"), job("11 12 * * *", "at-11"), job("12 12 * * *", "at-12")});
  step_wall(10min);  // the wall clock now reads 12:10:00
  advance(60s);      // the pending sleep ends at 12:11:00
  EXPECT_EQ(fired(), (Fired{"at-10@12:11", "at-11@12:11"}));
  run_minutes(1);
  EXPECT_EQ(fired(), (Fired{"at-10@12:11", "at-11@12:11", "at-12@12:12"}));
}

TEST_F(Scheduler, ABackwardStepNeverExaminesAMinuteTwice) {
  start("2024-05-06T12:00:00Z", {job("*/2 * * * *", "even"), job("5 12 * * *", "at-05")});
  run_minutes(5);  // through 12:05
  EXPECT_EQ(fired(), (Fired{"even@12:00", "even@12:02", "even@12:04", "at-05@12:05"}));
  step_wall(-3min);  // 12:02 again
  run_minutes(3);    // 12:03, 12:04, 12:05 were done already
  EXPECT_EQ(fired().size(), 4u);
  run_minutes(1);
  EXPECT_EQ(fired().back(), "even@12:06");
}

TEST_F(Scheduler, DaylightSavingChangesFireEachInstantOnceAndSkipMissingTimes) {
  auto in_ny = [](const char* schedule, const char* channel) {
    auto j = job(schedule, channel);
    j.timezone = "America/New_York";
    return j;
  };
  // Fall back on 2024-11-03: 01:00-01:59 local comes twice (05:00Z-06:59Z).
  start("2024-11-03T04:50:00Z", {in_ny("30 1 * * *", "one-thirty"), in_ny("*/30 * * * *", "half-hourly")});
  run_minutes(200);
  const Fired want{"half-hourly@05:00", "one-thirty@05:30", "half-hourly@05:30", "half-hourly@06:00",
                   "one-thirty@06:30", "half-hourly@06:30", "half-hourly@07:00", "half-hourly@07:30",
                   "half-hourly@08:00"};
  EXPECT_EQ(fired(), want);
}

TEST_F(Scheduler, SpringForwardSkipsTheMissingHour) {
  auto in_ny = [](const char* schedule, const char* channel) {
    auto j = job(schedule, channel);
    j.timezone = "America/New_York";
    return j;
  };
  // 2024-03-10: 02:00-02:59 local does not exist (07:00Z is 03:00 EDT).
  start("2024-03-10T05:50:00Z", {in_ny("30 2 * * *", "two-thirty"), in_ny("0 * * * *", "hourly")});
  run_minutes(200);
  EXPECT_EQ(fired(), (Fired{"hourly@06:00", "hourly@07:00", "hourly@08:00", "hourly@09:00"}));
}

TEST_F(Scheduler, ACrashingFiringDoesNotStopTheJob) {
  rec_->throws.insert("bad");
  start("2024-05-06T12:00:00Z", {job("* * * * *", "bad")});
  run_minutes(2);
  EXPECT_EQ(fired(), (Fired{"bad@12:00", "bad@12:01", "bad@12:02"}));
}

TEST_F(Scheduler, ShutdownWaitsForFiringsThenAbortsThem) {
  LogCapture logs;
  rec_->run_for["long"] = 10min;
  rec_->run_for["short"] = 2s;
  start("2024-05-06T12:00:00Z", {job("* * * * *", "long"), job("* * * * *", "short")});
  EXPECT_EQ(rec_->running, 2);
  shutdown_.send(true);
  settle();
  EXPECT_EQ(logs.count({"INFO", "cron scheduler shutting down, waiting for in-flight tasks"}), 1u);
  EXPECT_FALSE(done_);
  advance(2s);
  EXPECT_EQ(rec_->running, 1);  // the short one finished on its own
  advance(3s);                  // the 5 s wait ends: the long one is aborted
  io_.run_for(1s);
  EXPECT_TRUE(done_);
  EXPECT_EQ(rec_->running, 0);
  EXPECT_EQ(rec_->aborted, 1);
  EXPECT_EQ(fired().size(), 2u);
}

TEST_F(Scheduler, ShutdownDuringTheAlignmentSleepEndsAtOnce) {
  start("2024-05-06T12:00:01Z", {job("* * * * *")});
  shutdown_.send(false);  // a change that is not a shutdown
  settle();
  EXPECT_FALSE(done_);
  shutdown_.send(true);
  settle();
  EXPECT_TRUE(done_);
  EXPECT_TRUE(fired().empty());
}

class SchedulerUserFile : public Scheduler {
 protected:
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }
  // Writes the file and gives it a distinct modification time.
  void write(const std::string& text) {
    test::write_file(path(), text);
    ::chmod(path().c_str(), 0600);
    const timespec times[2] = {{0, UTIME_NOW}, {1700000000 + ++writes_, 0}};
    ::utimensat(AT_FDCWD, path().c_str(), times, 0);
  }
  std::filesystem::path path() const { return dir_ / "cronjob.toml"; }
  static std::string table(const char* id, const char* schedule, const char* channel) {
    std::string t = "[[jobs]]\n";
    if (id != nullptr) t += std::string("id = \"") + id + "\"\n";
    return t + "schedule = \"" + schedule + "\"\nchannel = \"" + channel + "\"\nmessage = \"m\"\n";
  }
  test::TempDir dir_;
  int writes_ = 0;
};

TEST_F(SchedulerUserFile, PicksUpAFileCreatedAfterStart) {
  LogCapture logs;
  start("2024-05-06T12:00:30Z", {}, path());
  EXPECT_FALSE(done_);
  EXPECT_EQ(logs.count({"INFO", "no cronjobs yet, but usercron_path is set"}), 1u);
  write(table("u", "* * * * *", "user"));
  advance(30s);
  EXPECT_EQ(fired(), (Fired{"user@12:01"}));
  EXPECT_EQ(logs.count({"INFO", "usercron file changed, reloading", "count=1"}), 1u);
  // Removing it is a change too: the list empties.
  std::filesystem::remove(path());
  run_minutes(1);
  EXPECT_EQ(logs.count({"INFO", "usercron file changed, reloading", "count=0"}), 1u);
  EXPECT_EQ(fired().size(), 1u);
}

TEST_F(SchedulerUserFile, AReloadKeepsRunningJobsByIdentity) {
  rec_->run_for["old"] = 150s;
  write(table("old-id", "* * * * *", "old"));
  start("2024-05-06T12:00:00Z", {job("0 0 1 1 *", "cfg-1"), job("0 0 1 1 *", "cfg-2")}, path());
  EXPECT_EQ(fired(), (Fired{"old@12:00"}));
  // A new job now comes first in the file; the running one keeps its identity.
  write(table("new-id", "* * * * *", "new") + table("old-id", "* * * * *", "old"));
  run_minutes(1);
  EXPECT_EQ(fired(), (Fired{"old@12:00", "new@12:01"}));
  // Jobs without an id are told apart by their records.
  write(table(nullptr, "* * * * *", "anon-1") + table(nullptr, "* * * * *", "anon-2") +
        table("old-id", "* * * * *", "old"));
  run_minutes(2);
  EXPECT_EQ(fired(), (Fired{"old@12:00", "new@12:01", "anon-1@12:02", "anon-2@12:02", "anon-1@12:03",
                            "anon-2@12:03", "old@12:03"}));
}

TEST(JobKeys, StableAcrossReorderingAndDistinctForRepeats) {
  auto parsed = [](std::vector<CronJobConfig> jobs) { return parse_job_list(jobs, kUserSource, std::string("/f")); };
  auto a = job("* * * * *", "a");
  a.id = "a";
  auto b = job("* * * * *", "b");
  const auto k1 = job_keys(parsed({a, b}), false);
  const auto k2 = job_keys(parsed({b, b, a}), false);
  EXPECT_EQ(k1[0], k2[2]);
  EXPECT_EQ(k1[1], k2[0]);
  EXPECT_NE(k2[0], k2[1]);
  EXPECT_EQ(job_keys(parsed({b, a}), true), (std::vector<std::string>{"config#0", "config#1"}));
}

TEST(InFlightGuard, ReleasesOnDropAndMove) {
  auto set = std::make_shared<InFlightSet>();
  ASSERT_TRUE(set->try_insert("k"));
  EXPECT_FALSE(set->try_insert("k"));
  {
    InFlightGuard g(set, "k");
    InFlightGuard moved(std::move(g));
    EXPECT_TRUE(set->contains("k"));
  }
  EXPECT_FALSE(set->contains("k"));
}

}  // namespace
}  // namespace velmar::core::cron

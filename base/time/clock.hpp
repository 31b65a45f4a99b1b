// Clocks. Code that waits or timestamps takes a `const Clock&`, so tests can
// hand in a ManualClock and run minute- and hour-scale timers in milliseconds.
// Sleeping on a clock is in base/time/sleep.hpp (it needs Asio).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velmar::base::time {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time, for timestamps and calendar schedules.
  virtual SystemTime now_system() const = 0;
  // Monotonic time, for every timeout and interval.
  virtual SteadyTime now_steady() const = 0;

  // Clocks whose time does not move by itself call `wake` once now_steady()
  // reaches `deadline` (at once when it already has), from the thread that
  // moves the clock, and return a registration; dropping it before then
  // cancels the call. The real clock returns nullptr: sleepers use an OS timer.
  using Registration = std::shared_ptr<void>;
  virtual Registration on_reach(SteadyTime deadline, std::function<void()> wake) const;
};

// The operating system's clocks. One instance serves the whole process.
class RealClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }
};
const Clock& real_clock() noexcept;

// A clock that moves only when a test advances it. Thread-safe: a test
// thread may advance it while an io_context runs the sleepers elsewhere.
class ManualClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z, steady time one hour past its epoch.
  ManualClock();
  ManualClock(SystemTime system_start, SteadyTime steady_start);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SystemTime now_system() const override;
  SteadyTime now_steady() const override;
  Registration on_reach(SteadyTime deadline, std::function<void()> wake) const override;

  // Moves both clocks forward and wakes every sleeper whose deadline is
  // reached, earliest deadline first (equal deadlines in registration order).
  void advance(std::chrono::nanoseconds by);
  // Moves steady time to the next pending deadline (if any) and wakes those
  // sleepers; the wall clock moves by the same amount. False when none waits.
  bool advance_to_next();
  // Sets the wall clock only (a clock jump); steady time and sleepers are untouched.
  void set_system(SystemTime t);
  // Sleepers registered and not yet woken or cancelled.
  std::size_t pending() const;

 private:
  struct Waiter;
  void wake_due(std::unique_lock<std::mutex> lock);

  mutable std::mutex mutex_;
  SystemTime system_;
  SteadyTime steady_;
  mutable std::uint64_t next_seq_ = 0;
  // (deadline, registration order) -> waiter
  mutable std::map<std::pair<SteadyTime, std::uint64_t>, std::weak_ptr<Waiter>> waiters_;
};

}  // namespace velmar::base::time

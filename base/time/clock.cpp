/*
 * Supplies one shared real clock and a manual clock whose time moves only on request. The manual
 * clock guards both its times and its waiters with one mutex, and keeps waiters ordered by
 * deadline. It holds them weakly, so a caller must keep the returned registration to be woken;
 * dropping it cancels the wake.
 */
#include "base/time/clock.hpp"

#include <vector>

namespace velmar::base::time {

// This default never calls the callback and returns a null registration.
Clock::Registration Clock::on_reach(SteadyTime, std::function<void()>) const { return nullptr; }

const Clock& real_clock() noexcept {
  static const RealClock clock;
  return clock;
}

struct ManualClock::Waiter {
  std::function<void()> wake;
};

ManualClock::ManualClock()
    : ManualClock(SystemTime{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}},
                  SteadyTime{std::chrono::hours{1}}) {}

ManualClock::ManualClock(SystemTime system_start, SteadyTime steady_start)
    : system_(system_start), steady_(steady_start) {}

SystemTime ManualClock::now_system() const {
  std::lock_guard lock(mutex_);
  return system_;
}

SteadyTime ManualClock::now_steady() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

Clock::Registration ManualClock::on_reach(SteadyTime deadline, std::function<void()> wake) const {
  auto waiter = std::make_shared<Waiter>(Waiter{std::move(wake)});
  {
    std::lock_guard lock(mutex_);
    if (deadline > steady_) {
      // The sequence number keeps waiters with equal deadlines apart, in order of registration.
      waiters_.emplace(std::make_pair(deadline, next_seq_++), waiter);
      return waiter;
    }
  }
  // The deadline has already been reached, so the callback runs on the caller's thread before this
  // returns, with the mutex released.
  waiter->wake();
  return waiter;
}

// The caller passes in the lock it already holds, so the new time and the choice of due waiters
// form one step.
void ManualClock::wake_due(std::unique_lock<std::mutex> lock) {
  std::vector<std::shared_ptr<Waiter>> due;
  for (auto it = waiters_.begin(); it != waiters_.end() && it->first.first <= steady_;) {
    // The strong reference keeps the waiter alive until its callback has run.
    if (auto w = it->second.lock()) due.push_back(std::move(w));
    it = waiters_.erase(it);
  }
  lock.unlock();
  // Outside the lock: a woken sleeper may register again at once.
  for (auto& w : due) w->wake();
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::unique_lock lock(mutex_);
  steady_ += by;
  system_ += std::chrono::duration_cast<SystemTime::duration>(by);
  wake_due(std::move(lock));
}

bool ManualClock::advance_to_next() {
  std::unique_lock lock(mutex_);
  // Skip registrations whose sleepers went away.
  while (!waiters_.empty() && waiters_.begin()->second.expired()) waiters_.erase(waiters_.begin());
  if (waiters_.empty()) return false;
  const SteadyTime next = waiters_.begin()->first.first;
  // Must precede the change to steady_, which the difference is taken from.
  system_ += std::chrono::duration_cast<SystemTime::duration>(next - steady_);
  steady_ = next;
  wake_due(std::move(lock));
  return true;
}

// Leaves steady time alone, so no waiter becomes due.
void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(mutex_);
  system_ = t;
}

std::size_t ManualClock::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  // Dropped registrations stay in the map until time is advanced, so they are skipped in the
  // count.
  for (const auto& [key, w] : waiters_)
    if (!w.expired()) ++n;
  return n;
}

}  // namespace velmar::base::time

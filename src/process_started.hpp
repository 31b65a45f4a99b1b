// The monotonic instant the process started, for uptime reports.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>

namespace velmar::app {

// A monotonic instant written at most once. Safe to read and write from any thread.
class WriteOnceInstant final {
 public:
  using Clock = std::chrono::steady_clock;

  WriteOnceInstant() = default;
  WriteOnceInstant(const WriteOnceInstant&) = delete;
  WriteOnceInstant& operator=(const WriteOnceInstant&) = delete;

  // Stores `now` unless an instant is stored already; returns the stored instant.
  Clock::time_point set_if_unset(Clock::time_point now) noexcept;
  Clock::time_point set_if_unset() noexcept { return set_if_unset(Clock::now()); }

  // The stored instant. A read that finds none stores the moment of that read,
  // so every later reader sees the same value.
  Clock::time_point get() noexcept;

 private:
  static constexpr Clock::rep kUnset = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> ticks_{kUnset};
};

// Set by the entry before anything else.
extern WriteOnceInstant PROCESS_STARTED;

}  // namespace velmar::app

#include "src/process_started.hpp"

namespace velmar::app {

WriteOnceInstant PROCESS_STARTED;

WriteOnceInstant::Clock::time_point WriteOnceInstant::set_if_unset(Clock::time_point now) noexcept {
  Clock::rep expected = kUnset;
  Clock::rep wanted = now.time_since_epoch().count();
  // Losing the race means another thread stored first; its value stands.
  if (ticks_.compare_exchange_strong(expected, wanted, std::memory_order_acq_rel)) {
    return now;
  }
  return Clock::time_point(Clock::duration(expected));
}

WriteOnceInstant::Clock::time_point WriteOnceInstant::get() noexcept {
  Clock::rep ticks = ticks_.load(std::memory_order_acquire);
  if (ticks != kUnset) return Clock::time_point(Clock::duration(ticks));
  return set_if_unset(Clock::now());
}

}  // namespace velmar::app

// The reconnect back-off of the long-lived connections (the chat gateways,
// the remote gateway client, Socket Mode, the webhook platforms' long
// connections) and of retries (reminders): a wait that starts at `first`,
// doubles after each wait up to `max`, and goes back to `first` after a
// success. The waits sleep on a Clock, so tests drive them with a
// ManualClock, and may be cut short by a stop signal.
//
//   async::Backoff backoff(1s, 60s);
//   for (;;) {
//     if (connected_and_served()) backoff.reset();
//     const bool stopped = co_await backoff.wait(clock, stop, IfStopClosed::SleepOut);
//     if (stopped) co_return;
//   }
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/time/clock.hpp"

namespace velmar::base::async {

// What a stop watch closed while false (its sender gone) means for a wait.
enum class IfStopClosed {
  SleepOut,  // nobody can ask for a stop any more: the wait is slept out
  Stop,      // the owner has gone: stop
};

// Sleeps `d` on `clock`, cut short when `stop` holds true or turns true:
// true when stopped, false when the whole time passed. A change to false
// keeps the sleep going. Cancellable (throws
// system_error(operation_aborted)).
boost::asio::awaitable<bool> sleep_or_stop(const time::Clock& clock, std::chrono::nanoseconds d,
                                           WatchReceiver<bool>& stop, IfStopClosed if_closed);

// Not thread-safe: one connection loop owns it.
class Backoff final {
 public:
  // `first` above `max` counts as `max`.
  Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max) noexcept;

  // The next wait.
  std::chrono::nanoseconds delay() const noexcept { return delay_; }
  // Back to `first`, after a connection that worked.
  void reset() noexcept { delay_ = first_; }

  // Sleeps delay() on `clock`, then doubles it (at most `max`). Cancellable;
  // a cancelled wait leaves the delay as it was.
  boost::asio::awaitable<void> wait(const time::Clock& clock);
  // The same through sleep_or_stop: true when stopped (the delay is left as
  // it was), false when the wait passed and the delay doubled.
  boost::asio::awaitable<bool> wait(const time::Clock& clock, WatchReceiver<bool>& stop, IfStopClosed if_closed);

 private:
  void grow() noexcept;

  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds max_;
  std::chrono::nanoseconds delay_;
};

}  // namespace velmar::base::async

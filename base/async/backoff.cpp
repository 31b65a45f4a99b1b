/*
 * Sleeps for a delay that grows after each full wait, racing the sleep against a stop watch; a
 * stopped or cancelled wait never reaches grow().
 */
#include "base/async/backoff.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/time/sleep.hpp"

namespace velmar::base::async {

namespace asio = boost::asio;

asio::awaitable<bool> sleep_or_stop(const time::Clock& clock, std::chrono::nanoseconds d,
                                    WatchReceiver<bool>& stop, IfStopClosed if_closed) {
  using asio::experimental::awaitable_operators::operator||;
  if (stop.get()) co_return true;
  // Fixed once, so a change that leaves the watch false does not restart the sleep: with d at 10 s
  // and such a change after 4 s, 6 s remain.
  const auto deadline = clock.now_steady() + d;
  for (;;) {
    auto either = time::sleep_until(clock, deadline) || stop.changed();
    auto woke = co_await std::move(either);
    if (woke.index() == 0) co_return false;
    if (!std::get<1>(woke)) {
      if (if_closed == IfStopClosed::Stop) co_return true;
      co_await time::sleep_until(clock, deadline);
      co_return false;
    }
    if (stop.get()) co_return true;
  }
}

Backoff::Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds max) noexcept
    : first_(std::min(first, max)), max_(max), delay_(first_) {}

// Comparing with half of max_ first keeps the doubling from overflowing: with max_ at 60 s, 16 s
// becomes 32 s, and 32 s goes straight to 60 s.
void Backoff::grow() noexcept { delay_ = delay_ > max_ / 2 ? max_ : std::min(delay_ * 2, max_); }

asio::awaitable<void> Backoff::wait(const time::Clock& clock) {
  co_await time::sleep_for(clock, delay_);
  grow();
}

asio::awaitable<bool> Backoff::wait(const time::Clock& clock, WatchReceiver<bool>& stop, IfStopClosed if_closed) {
  const bool stopped = co_await sleep_or_stop(clock, delay_, stop, if_closed);
  if (!stopped) grow();
  co_return stopped;
}

}  // namespace velmar::base::async

// Sleeping on a Clock inside a coroutine. With the real clock this is an Asio
// steady timer; with a ManualClock the sleep ends when the test advances the
// clock past the deadline. Either way the sleep honours the coroutine's
// cancellation slot (for example a timeout's `||`) and then throws
// boost::system::system_error with operation_aborted, as a timer would.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.hpp"

namespace velmar::base::time {

// Resumes on the coroutine's executor.
boost::asio::awaitable<void> sleep_until(const Clock& clock, SteadyTime deadline);
boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds duration);

}  // namespace velmar::base::time

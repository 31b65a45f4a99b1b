// UTC timestamps for the sender context handed to agents:
// "YYYY-MM-DDTHH:MM:SS.mmmZ" (the year padded to at least four digits).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time/clock.hpp"

namespace velmar::core::trust {

// Seconds and milliseconds since 1970-01-01T00:00:00Z (proleptic Gregorian,
// no leap seconds) written in the form above. `millis` must be below 1000.
std::string format_utc_millis(std::uint64_t seconds, std::uint32_t millis);

// The clock's wall time, milliseconds rounded down; a time before 1970 counts as the epoch.
std::string now_iso8601(const base::time::Clock& clock = base::time::real_clock());

// A Slack message `ts` ("1700000000.123456"). The milliseconds are the first
// three fraction digits as written, never rounded up into a fourth digit.
// Text that is not a number, negative or not-a-number gives the epoch; huge
// values are capped at the largest unsigned 64-bit second. Never fails.
std::string slack_ts_to_iso8601(std::string_view ts);

}  // namespace velmar::core::trust

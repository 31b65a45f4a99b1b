// RFC 3339 date-time text in UTC ("2024-05-06T07:08:09.123456Z").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmar::base::time {

using SystemTime = std::chrono::system_clock::time_point;

enum class Precision { Seconds, Millis, Micros };

// UTC with "Z"; finer digits are truncated, not rounded.
std::string format_rfc3339(SystemTime t, Precision precision);
inline std::string format_rfc3339_seconds(SystemTime t) { return format_rfc3339(t, Precision::Seconds); }
inline std::string format_rfc3339_millis(SystemTime t) { return format_rfc3339(t, Precision::Millis); }
inline std::string format_rfc3339_micros(SystemTime t) { return format_rfc3339(t, Precision::Micros); }
// UTC with the offset "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits
// that hold the time exactly ("2024-05-06T07:08:09.120+00:00").
std::string format_rfc3339_offset(SystemTime t);
// UTC with "Z" and the same fewest fraction digits ("2024-05-06T07:08:09.12Z"
// is never written: ".120Z").
std::string format_rfc3339_fewest(SystemTime t);

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"; "t" and "z" are
// accepted in lower case. Fractions beyond nanoseconds are truncated; a leap
// second (":60") reads as the first instant of the next minute. Throws
// velmar::base::Error naming what is wrong.
SystemTime parse_rfc3339(std::string_view text);

}  // namespace velmar::base::time

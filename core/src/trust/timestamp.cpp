/*
 * Turns second counts and decimal text into UTC text with three fraction digits. Clock times and
 * message timestamps are both reduced to whole seconds and milliseconds and handed to one
 * formatter, which does the calendar arithmetic in integers. Message text is first read digit by
 * digit, so no floating-point rounding touches it; only other number forms go through a double.
 */
#include "core/src/trust/timestamp.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velmar::core::trust {

namespace {

constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days), for non-negative day counts.
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of a counted year. For 1970-01-01
  // the sum is 719468: era 4, day 135080 of it, year 369 of the era, day 306 of that year, month
  // index 10. That is January, which belongs to the next year, 1969 + 1.
  z += 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{m <= 2 ? y + 1 : y, m, d};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "[+]digits[.digits]" (either side may be empty, not both): seconds taken
// exactly from the digits, milliseconds from the first three fraction digits.
bool parse_plain_decimal(std::string_view t, std::uint64_t& seconds, std::uint32_t& millis) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  std::size_t i = 0;
  std::uint64_t s = 0;
  bool any = false;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    any = true;
    const auto digit = static_cast<std::uint64_t>(t[i] - '0');
    // Stops at the maximum instead of wrapping, and stays there for further digits, since the
    // maximum exceeds the limit tested.
    s = s > (kMaxSeconds - digit) / 10 ? kMaxSeconds : s * 10 + digit;
  }
  std::uint32_t ms = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    int taken = 0;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      any = true;
      if (taken < 3) {
        ms = ms * 10 + static_cast<std::uint32_t>(t[i] - '0');
        ++taken;
      }
    }
    // Short fractions are padded on the right: ".5" is 500 ms, not 5.
    for (; taken < 3; ++taken) ms *= 10;
  }
  if (!any || i != t.size()) return false;
  seconds = s;
  millis = s == kMaxSeconds ? 0 : ms;
  return true;
}

}  // namespace

std::string format_utc_millis(std::uint64_t seconds, std::uint32_t millis) {
  const std::uint64_t days = seconds / 86400;
  const std::uint64_t rest = seconds % 86400;
  const Civil c = civil_from_days(static_cast<std::int64_t>(days));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, rest / 3600,
                     rest / 60 % 60, rest % 60, millis % 1000);
}

std::string now_iso8601(const base::time::Clock& clock) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now_system().time_since_epoch()).count();
  if (ns < 0) return format_utc_millis(0, 0);
  const auto n = static_cast<std::uint64_t>(ns);
  return format_utc_millis(n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000 / 1'000'000));
}

std::string slack_ts_to_iso8601(std::string_view ts) {
  std::uint64_t seconds = 0;
  std::uint32_t millis = 0;
  if (parse_plain_decimal(ts, seconds, millis)) return format_utc_millis(seconds, millis);

  // Other number forms ("1.7e9", "inf", "nan"): the fraction is not written
  // out, so the milliseconds are rounded down from the value.
  std::string_view t = ts;
  // from_chars accepts no leading plus sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec != std::errc{} || end != t.data() + t.size() || std::isnan(v) || v <= 0) return format_utc_millis(0, 0);
  // The constant is 2 to the 64th; converting a double that large, or infinity, to a 64-bit
  // integer would be undefined.
  if (v >= 18446744073709551616.0) return format_utc_millis(kMaxSeconds, 0);
  const double whole = std::trunc(v);
  const auto ms = static_cast<std::uint32_t>(std::floor((v - whole) * 1000.0));
  return format_utc_millis(static_cast<std::uint64_t>(whole), ms > 999 ? 999 : ms);
}

}  // namespace velmar::core::trust

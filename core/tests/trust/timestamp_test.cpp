/*
 * Pins the text that slack_ts_to_iso8601 and now_iso8601 must give: UTC, three fractional digits
 * and a closing Z. Unreadable or negative input falls back to the epoch, too large input stops at
 * a cap, and surplus digits are cut off.
 */
#include "core/src/trust/timestamp.hpp"

#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"

namespace velmar::core::trust {
namespace {

TEST(SlackTimestamp, Conversions) {
  // Input is not trimmed: the leading space in " 1700000000.1" gives the epoch, while a plus sign,
  // an exponent and a bare trailing point are read.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "1970-01-01T00:00:00.000Z"},
      {"abc", "1970-01-01T00:00:00.000Z"},
      {"-5", "1970-01-01T00:00:00.000Z"},
      {"-5.5", "1970-01-01T00:00:00.000Z"},
      {"NaN", "1970-01-01T00:00:00.000Z"},
      {"", "1970-01-01T00:00:00.000Z"},
      {".", "1970-01-01T00:00:00.000Z"},
      {" 1700000000.1", "1970-01-01T00:00:00.000Z"},
      {"1700000000.123456", "2023-11-14T22:13:20.123Z"},
      // Never rounded into a fourth millisecond digit, nor carried.
      {"1700000000.999500", "2023-11-14T22:13:20.999Z"},
      {"1700000000.9999999", "2023-11-14T22:13:20.999Z"},
      {"1700000000.5", "2023-11-14T22:13:20.500Z"},
      {"1700000000.", "2023-11-14T22:13:20.000Z"},
      {"+1700000000", "2023-11-14T22:13:20.000Z"},
      {"1.7e9", "2023-11-14T22:13:20.000Z"},
      {"951782400", "2000-02-29T00:00:00.000Z"},
      {"253402300799.999", "9999-12-31T23:59:59.999Z"},
      {"253402300800", "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(slack_ts_to_iso8601(in), out) << in;
}

TEST(SlackTimestamp, HugeValuesAreCappedNotWrapped) {
  const std::string cap = slack_ts_to_iso8601("18446744073709551615");
  EXPECT_EQ(slack_ts_to_iso8601("99999999999999999999999.5"), cap);
  EXPECT_EQ(slack_ts_to_iso8601("inf"), cap);
  EXPECT_EQ(cap, format_utc_millis(18446744073709551615ull, 0));
  // 18446744073709551615 modulo 86400 is 25215 seconds, that is 07:00:15. Matching only the end
  // leaves the very long year out.
  EXPECT_TRUE(cap.ends_with("T07:00:15.000Z")) << cap;
}

TEST(NowIso8601, FormAndRounding) {
  using namespace std::chrono;
  // Rounding the nanoseconds would carry into second 09.
  base::time::ManualClock clock(base::time::parse_rfc3339("2024-03-05T06:07:08.999999999Z"), steady_clock::now());
  EXPECT_EQ(now_iso8601(clock), "2024-03-05T06:07:08.999Z");
  // Five seconds before the epoch must clamp to it, not print a 1969 date.
  base::time::ManualClock before(system_clock::time_point(-seconds(5)), steady_clock::now());
  EXPECT_EQ(now_iso8601(before), "1970-01-01T00:00:00.000Z");
  const std::string real = now_iso8601();
  // Date 10, "T" 1, time with milliseconds 12, "Z" 1.
  EXPECT_EQ(real.size(), 24u);
  EXPECT_EQ(real.back(), 'Z');
  // It reads back as the same instant, to the millisecond.
  EXPECT_EQ(base::time::format_rfc3339_millis(base::time::parse_rfc3339(real)), real);
}

}  // namespace
}  // namespace velmar::core::trust

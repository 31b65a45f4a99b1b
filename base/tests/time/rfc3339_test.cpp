/*
 * Checks the RFC 3339 formatters and the parser against fixed text and against each other.
 * Expected instants are built from calendar fields by one helper, so a parsing mistake cannot hide
 * in the expected value. The cases run from truncation at a fixed precision, through round trips,
 * zone offsets and rejected text, to the forms that choose their own number of fraction digits.
 */
#include "base/time/rfc3339.hpp"

#include <gtest/gtest.h>

#include "base/error/error.hpp"

namespace velmar::base::time {
namespace {

using namespace std::chrono;

// Adds the time of day to midnight UTC of the date. The cast drops whatever part of `ns` is finer
// than the system clock's tick.
SystemTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds ns = {}) {
  return SystemTime{sys_days{year{y} / mo / d}} + hours{h} + minutes{mi} + seconds{s} +
         duration_cast<system_clock::duration>(ns);
}

// The instant is picked so that rounding would show: whole seconds would carry into
// 2024-03-01T00:00:00Z and the millisecond form would end in .988.
TEST(Rfc3339, FormatsUtcWithEachPrecisionTruncating) {
  const SystemTime t = at(2024, 2, 29, 23, 59, 59, nanoseconds{987654321});
  EXPECT_EQ(format_rfc3339_seconds(t), "2024-02-29T23:59:59Z");
  EXPECT_EQ(format_rfc3339_millis(t), "2024-02-29T23:59:59.987Z");
  EXPECT_EQ(format_rfc3339_micros(t), "2024-02-29T23:59:59.987654Z");
  // Zero-padding of every field and of the fraction.
  EXPECT_EQ(format_rfc3339_micros(at(2001, 1, 2, 3, 4, 5, microseconds{6})), "2001-01-02T03:04:05.000006Z");
  EXPECT_EQ(format_rfc3339_seconds(SystemTime{}), "1970-01-01T00:00:00Z");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339_millis(SystemTime{} - milliseconds{1}), "1969-12-31T23:59:59.999Z");
}

TEST(Rfc3339, ParsesWhatItFormatsAndOffsets) {
  for (const SystemTime t : {at(2024, 2, 29, 23, 59, 59, microseconds{987654}), at(1999, 12, 31, 0, 0, 0),
                             SystemTime{} - microseconds{1}}) {
    EXPECT_EQ(parse_rfc3339(format_rfc3339_micros(t)), t);
    // floor, not a cast towards zero: one microsecond before the epoch belongs to second -1
    // (23:59:59 on 1969-12-31), where a cast would give the epoch itself.
    EXPECT_EQ(parse_rfc3339(format_rfc3339_seconds(t)), floor<seconds>(t));
  }
  struct Case {
    const char* text;
    SystemTime expected;
  };
  // The offset is subtracted to reach UTC, so 07:08:09-05:30 is 12:38:09, and 00:30 at +01:00
  // falls in the previous year. Fraction digits after the ninth are dropped, and second 60 becomes
  // the first second of the next minute.
  const std::vector<Case> cases = {
      {"2024-05-06T07:08:09+02:00", at(2024, 5, 6, 5, 8, 9)},
      {"2024-05-06T07:08:09-05:30", at(2024, 5, 6, 12, 38, 9)},
      {"2024-01-01T00:30:00+01:00", at(2023, 12, 31, 23, 30, 0)},
      {"2024-05-06t07:08:09z", at(2024, 5, 6, 7, 8, 9)},
      {"2024-05-06T07:08:09.5Z", at(2024, 5, 6, 7, 8, 9, milliseconds{500})},
      {"2024-05-06T07:08:09.123456789123Z", at(2024, 5, 6, 7, 8, 9, nanoseconds{123456789})},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Rfc3339, RejectsMalformedText) {
  // The last entry is well formed and fails only on range: a clock counting nanoseconds in 64 bits
  // ends in the year 2262.
  for (const char* bad : {
           "",
           "2024-05-06",                 // no time
           "2024-05-06 07:08:09Z",       // blank separator
           "2024-05-06T07:08:09",        // no zone
           "2024-5-06T07:08:09Z",        // short month
           "2024-02-30T00:00:00Z",       // no such day
           "2023-02-29T00:00:00Z",       // not a leap year
           "2024-13-01T00:00:00Z",       // month 13
           "2024-05-06T24:00:00Z",       // hour 24
           "2024-05-06T07:60:00Z",       // minute 60
           "2024-05-06T07:08:09.Z",      // empty fraction
           "2024-05-06T07:08:09.1xZ",    // bad fraction digit
           "2024-05-06T07:08:09+0200",   // offset without colon
           "2024-05-06T07:08:09+24:00",  // offset out of range
           "2024-05-06T07:08:09Zjunk",   // trailing text
           "9999-12-31T23:59:59Z",       // beyond the clock's range
       }) {
    EXPECT_THROW(parse_rfc3339(bad), Error) << bad;
  }
  // The loop above already requires this text to throw; here the wording is pinned, with the input
  // quoted and the reason after it.
  try {
    parse_rfc3339("2024-02-30T00:00:00Z");
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid RFC 3339 date-time \"2024-02-30T00:00:00Z\": no such date");
  }
}


TEST(Rfc3339, OffsetAndZFormsWriteTheFewestExactFractionDigits) {
  // Fraction digits come in groups of three, so the length is 0, 3, 6 or 9: 100 ms is written
  // .100, not .1, and 1 microsecond needs six digits.
  const struct {
    nanoseconds sub;
    const char* want;  // without the zone
  } cases[] = {
      {nanoseconds{0}, "2024-05-06T07:08:09"},
      {milliseconds{123}, "2024-05-06T07:08:09.123"},
      {milliseconds{100}, "2024-05-06T07:08:09.100"},
      {microseconds{123456}, "2024-05-06T07:08:09.123456"},
      {microseconds{1}, "2024-05-06T07:08:09.000001"},
      {nanoseconds{123456789}, "2024-05-06T07:08:09.123456789"},
      {nanoseconds{1}, "2024-05-06T07:08:09.000000001"},
  };
  for (const auto& c : cases) {
    const auto t = at(2024, 5, 6, 7, 8, 9, c.sub);
    const std::string offset = std::string(c.want) + "+00:00";
    const std::string z = std::string(c.want) + "Z";
    EXPECT_EQ(format_rfc3339_offset(t), offset);
    EXPECT_EQ(format_rfc3339_fewest(t), z);
    // The reader takes back exactly the instant written.
    EXPECT_EQ(parse_rfc3339(offset), t);
    EXPECT_EQ(parse_rfc3339(z), t);
  }
}

}  // namespace
}  // namespace velmar::base::time

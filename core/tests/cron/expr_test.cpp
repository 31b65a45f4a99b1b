/*
 * Checks the cron expression layer, from the rewrite of the day-of-week field up to the search for
 * the next run. Input has five fields, while the schedules it is compared with have six: seconds
 * come first, and weekdays run from 1 for Sunday to 7 for Saturday. On top of the parser,
 * should_fire is asked about fixed instants in a zone, and next_after is held against a walk that
 * asks should_fire minute by minute. Many wanted error texts are written out in full, so rewording
 * a message breaks these tests.
 */
#include "core/src/cron/expr.hpp"

#include <gtest/gtest.h>

#include "base/time/rfc3339.hpp"
#include "base/text/quote.hpp"

namespace velmar::core::cron {
namespace {

using namespace std::chrono_literals;
using base::time::parse_rfc3339;

// Folds both outcomes into one string, so a plain table of pairs can hold results as well as
// refusals. Only CronExprError becomes text; an exception of another type escapes and fails the
// test.
std::string dow_or_error(std::string_view field) {
  try {
    return translate_posix_dow_field(field);
  } catch (const CronExprError& e) {
    return "error: " + e.message();
  }
}

TEST(DayOfWeek, TranslatesIntoTheSchedulesNumbering) {
  // A day n becomes n % 7 + 1, so 0 and 7 both give 1, and the results are sorted before runs are
  // joined: "5-7" gives 6, 7, 1 and is written "1,6-7". A step is counted before the shift:
  // "1-7/3" picks 1, 4, 7, which become 2, 5, 1. With "7/3" the start counts as Sunday, 0, and
  // goes up to Saturday: 0, 3, 6 become 1, 4, 7. A set holding the whole week collapses to "*".
  const std::pair<const char*, const char*> cases[] = {
      {"*", "*"},          {"0-7", "*"},         {"0-6", "*"},     {"*/1", "*"},         {"0-6/1", "*"},
      {"1-5", "2-6"},      {"5-7", "1,6-7"},     {"0,7", "1"},     {"7", "1"},           {"0", "1"},
      {"6", "7"},          {"*/2", "1,3,5,7"},   {"1-7/3", "1-2,5"}, {"3/2", "4,6"},      {"7/3", "1,4,7"},
      {"3", "4"},          {"+3", "4"},          {"1,3-4", "2,4-5"}, {"*/100", "1"},
      // Names are the parser's to judge.
      {"MON-FRI", "MON-FRI"}, {"sun", "sun"},    {"*/MON", "*/MON"}, {"L", "L"},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(dow_or_error(field), want) << field;
}

TEST(DayOfWeek, RefusalsQuoteTheFieldOrComponent) {
  // "7-0" is refused because the ends are compared before 7 is folded onto Sunday. The x in "1/x"
  // is a letter, so the check for mixed notation catches it first, while "1/?" gets as far as the
  // step. "-1" reads as a range with an empty start. An empty component is reported with the whole
  // field, the numeric errors with the component alone.
  const std::pair<const char*, const char*> cases[] = {
      {"MON-5", "mixed numeric and name notation is not supported in day-of-week field: \"MON-5\""},
      {"1,MON", "mixed numeric and name notation is not supported in day-of-week field: \"1,MON\""},
      {"1,,2", "empty component in day-of-week field: \"1,,2\""},
      {"1,", "empty component in day-of-week field: \"1,\""},
      {"8", "day-of-week value out of range (0-7): 8"},
      {"5-9", "day-of-week value out of range (0-7) in \"5-9\""},
      {"9-9", "day-of-week value out of range (0-7) in \"9-9\""},
      {"6-2", "invalid range \"6-2\": start > end"},
      {"7-0", "invalid range \"7-0\": start > end"},
      {"1-2-3", "invalid range end in \"1-2-3\""},
      {"-1", "invalid range start in \"-1\""},
      {"*/0", "step value cannot be zero in \"*/0\""},
      {"1/x", "mixed numeric and name notation is not supported in day-of-week field: \"1/x\""},
      {"1/?", "invalid step value in \"1/?\""},
      {"*/+", "invalid step value in \"*/+\""},
      {"1/2/3", "invalid step value in \"1/2/3\""},
      {"*/99999999999", "invalid step value in \"*/99999999999\""},
      {"?", "invalid number in \"?\""},
      {"/2", "invalid number in \"/2\""},
      {"1\"", "invalid number in \"1\\\"\""},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(dow_or_error(field), std::string("error: ") + want) << field;
}

// Two neighbours already form a run, "1-2". Runs do not wrap around the week, so 1 and 7 stay
// apart.
TEST(CompactOrdinalSet, WritesRuns) {
  EXPECT_EQ(compact_ordinal_set({2, 3, 4, 6}), "2-4,6");
  EXPECT_EQ(compact_ordinal_set({1, 7}), "1,7");
  EXPECT_EQ(compact_ordinal_set({1, 2}), "1-2");
  EXPECT_EQ(compact_ordinal_set({}), "");
}

TEST(ParseCronExpr, ChecksFieldCountAndRewritesOnlyTheDayOfWeek) {
  EXPECT_EQ(parse_cron_expr("30 9 * * 1-5"), Schedule::parse("0 30 9 * * 2-6"));
  // A run of blanks counts as one separator, and blanks at either end add no empty field.
  EXPECT_EQ(parse_cron_expr(" */5\t*  * *   * "), Schedule::parse("0 */5 * * * *"));
  // Any Unicode white space separates fields (here U+3000 and U+00A0).
  EXPECT_EQ(parse_cron_expr("0\u30009\u00a0* * 0"), Schedule::parse("0 0 9 * * 1"));
  // Six fields are refused rather than read as a leading seconds field, and empty text counts as 0
  // fields.
  for (const auto& [expr, n] : {std::pair{"* * * *", 4}, {"0 * * * * *", 6}, {"", 0}}) {
    try {
      parse_cron_expr(expr);
      // Reached only if nothing was thrown; without it an accepted expression would pass
      // unnoticed.
      ADD_FAILURE() << expr;
    } catch (const CronExprError& e) {
      EXPECT_EQ(e.message(), fmt::format("expected 5 whitespace-separated cron fields, got {}: \"{}\"", n, expr));
    }
  }
  // A day-of-week refusal is the expression's refusal; the parser judges the rest.
  EXPECT_THROW(parse_cron_expr("* * * * 8"), CronExprError);
  for (const char* bad : {"60 * * * *", "* 24 * * *", "* * 0 * *", "* * * 13 *", "* * * * L", "* * * * */MON",
                          "*/0 * * * *", "5-1 * * * *", "? * * * *", "/5 * * * *", "* * * FOO *", "1,,2 * * * *"}) {
    EXPECT_THROW(parse_cron_expr(bad), CronExprError) << bad;
  }
}

bool fires(const char* expr, const char* zone, const char* utc_minute) {
  return should_fire(parse_cron_expr(expr), locate_zone(zone), parse_rfc3339(utc_minute));
}

TEST(ShouldFire, ReadsTheMinuteInTheJobsZone) {
  // 09:00 Tokyo is 00:00 UTC, whatever the host's zone.
  EXPECT_TRUE(fires("0 9 * * *", "Asia/Tokyo", "2024-05-06T00:00:00Z"));
  EXPECT_TRUE(fires("0 9 * * *", "Asia/Tokyo", "2024-05-06T00:00:59.999Z"));  // any instant of the minute
  // 09:00 UTC is 18:00 in Tokyo; reading the minute in UTC would fire here.
  EXPECT_FALSE(fires("0 9 * * *", "Asia/Tokyo", "2024-05-06T09:00:00Z"));
  EXPECT_TRUE(fires("0 9 * * *", "UTC", "2024-05-06T09:00:00Z"));
  // +05:45
  EXPECT_TRUE(fires("15 6 * * *", "Asia/Kathmandu", "2024-05-06T00:30:00Z"));
  // Monday 2024-05-06: 1-5 is Monday to Friday, 0 and 7 Sunday.
  EXPECT_TRUE(fires("0 0 * * 1-5", "UTC", "2024-05-06T00:00:00Z"));
  EXPECT_FALSE(fires("0 0 * * 0", "UTC", "2024-05-06T00:00:00Z"));
  EXPECT_TRUE(fires("0 0 * * 7", "UTC", "2024-05-05T00:00:00Z"));
  EXPECT_TRUE(fires("0 0 * * MON", "UTC", "2024-05-06T00:00:00Z"));
  EXPECT_TRUE(fires("0 0 * may mon", "UTC", "2024-05-06T00:00:00Z"));
}

TEST(ShouldFire, DayOfMonthAndDayOfWeekCombineAsClassicCron) {
  // Both restricted: either one. 2024-05-06 is a Monday, 2024-05-01 a Wednesday.
  EXPECT_TRUE(fires("0 0 1 * 1", "UTC", "2024-05-06T00:00:00Z"));
  EXPECT_TRUE(fires("0 0 1 * 1", "UTC", "2024-05-01T00:00:00Z"));
  EXPECT_FALSE(fires("0 0 1 * 1", "UTC", "2024-05-07T00:00:00Z"));
  // One of them a bare star: the other alone.
  EXPECT_FALSE(fires("0 0 * * 1", "UTC", "2024-05-01T00:00:00Z"));
  EXPECT_FALSE(fires("0 0 1 * *", "UTC", "2024-05-06T00:00:00Z"));
  // A stepped star restricts.
  EXPECT_TRUE(fires("0 0 */2 * 1", "UTC", "2024-05-06T00:00:00Z"));
}

TEST(ShouldFire, DaylightSavingGapsNeverFireAndRepeatedMinutesFireAtEachInstant) {
  struct Case {
    const char* expr;
    const char* zone;
    const char* utc;
    bool fires;
  };
  // Each instant has exactly one local time, so a skipped time is never seen and a repeated one is
  // seen twice. For Lord Howe, 15:15 UTC is 01:45 at +10:30, and half an hour later 15:45 UTC is
  // already 02:45 at +11:00, so 02:15 never shows.
  const Case cases[] = {
      // New York, 2024-03-10: 02:00-02:59 local does not exist.
      {"30 2 * * *", "America/New_York", "2024-03-10T06:30:00Z", false},  // 01:30 EST
      {"30 2 * * *", "America/New_York", "2024-03-10T07:30:00Z", false},  // 03:30 EDT
      {"30 3 * * *", "America/New_York", "2024-03-10T07:30:00Z", true},
      {"30 2 * * *", "America/New_York", "2024-03-11T06:30:00Z", true},   // next day 02:30 EDT
      // New York, 2024-11-03: 01:00-01:59 local happens twice.
      {"30 1 * * *", "America/New_York", "2024-11-03T05:30:00Z", true},   // 01:30 EDT
      {"30 1 * * *", "America/New_York", "2024-11-03T06:30:00Z", true},   // 01:30 EST
      {"30 1 * * *", "America/New_York", "2024-11-03T07:30:00Z", false},  // 02:30 EST
      // Lord Howe moves by 30 minutes: 02:00-02:29 local is skipped on 2024-10-06.
      {"45 1 * * *", "Australia/Lord_Howe", "2024-10-05T15:15:00Z", true},
      {"15 2 * * *", "Australia/Lord_Howe", "2024-10-05T15:45:00Z", false},
      {"45 2 * * *", "Australia/Lord_Howe", "2024-10-05T15:45:00Z", true},
      // Berlin, 2024-03-31 02:00-02:59 skipped.
      {"* 2 31 3 *", "Europe/Berlin", "2024-03-31T01:00:00Z", false},
      {"0 3 31 3 *", "Europe/Berlin", "2024-03-31T01:00:00Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fires(c.expr, c.zone, c.utc), c.fires) << c.expr << " " << c.zone << " " << c.utc;
}

TEST(NextAfter, AgreesWithShouldFireAcrossTransitions) {
  // Walk every minute of two transition days and compare the two views.
  for (const char* zone_name : {"America/New_York", "Australia/Lord_Howe", "Europe/Berlin"}) {
    const auto& zone = locate_zone(zone_name);
    // Hours 1 and 2 are the ones the clock changes touch in these zones.
    for (const char* expr : {"*/7 * * * *", "30 1,2 * * *", "0,15,45 * * * *"}) {
      const Schedule s = parse_cron_expr(expr);
      for (const char* day : {"2024-03-09T12:00:00Z", "2024-10-05T00:00:00Z", "2024-11-02T12:00:00Z",
                              "2024-03-30T12:00:00Z", "2024-04-06T00:00:00Z"}) {
        const date::sys_seconds start = date::floor<std::chrono::seconds>(parse_rfc3339(day));
        date::sys_seconds expected_next{};
        bool have = false;
        for (date::sys_seconds m = start + 48h; m > start; m -= 1min) {
          if (should_fire(s, zone, m)) {
            expected_next = m;
            have = true;
          }
        }
        ASSERT_TRUE(have);
        EXPECT_EQ(s.next_after(start, zone), expected_next) << zone_name << " " << expr << " " << day;
      }
    }
  }
  // Nothing within ten years; a leap day is found.
  const auto& utc = locate_zone("UTC");
  const date::sys_seconds at = date::floor<std::chrono::seconds>(parse_rfc3339("2024-03-01T00:00:00Z"));
  // 31 February never comes, so the search has to give up instead of running on.
  EXPECT_EQ(parse_cron_expr("0 0 31 2 *").next_after(at, utc), std::nullopt);
  EXPECT_EQ(parse_cron_expr("0 0 29 2 *").next_after(at, utc),
            date::floor<std::chrono::seconds>(parse_rfc3339("2028-02-29T00:00:00Z")));
}

TEST(LocateZone, TakesExactIanaNamesOnly) {
  EXPECT_NO_THROW(locate_zone("UTC"));
  EXPECT_NO_THROW(locate_zone("Asia/Tokyo"));
  for (const char* bad : {"utc", "", "../../etc/passwd", "Mars/Olympus", "/etc/localtime"}) {
    EXPECT_THROW(locate_zone(bad), base::Error) << bad;
  }
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(base::text::quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
  EXPECT_EQ(base::text::quoted("Europe/Berlin"), "\"Europe/Berlin\"");
}

}  // namespace
}  // namespace velmar::core::cron

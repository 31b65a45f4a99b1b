// Cron expressions: the five-field form users write (minute, hour, day of
// month, month, day of week with 0 and 7 both Sunday), the six-field schedule
// it becomes (seconds first, days of the week 1 = Sunday to 7 = Saturday), and
// the question the scheduler asks once a minute: does this job fire now?
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "base/error/error.hpp"

namespace velmar::core::cron {

using SystemTime = std::chrono::system_clock::time_point;

// A refused expression; the message is the text shown to the user.
class CronExprError : public base::Error {
 public:
  using base::Error::Error;
};

// A parsed six-field schedule. Fields are sets of allowed values; a local
// time matches when every field holds its part. Day of month and day of week
// combine as classic cron does: when either field is written starting with a
// bare "*" (its first comma piece), the other one alone decides; otherwise a
// day matches when either of them holds it.
class Schedule {
 public:
  // Six fields separated by white space. Each field is a comma list of "*",
  // a value, a range "a-b", each optionally followed by "/step"; "a/step"
  // runs from a to the field's maximum. Months take JAN..DEC, days of the
  // week SUN..SAT (any case). Throws CronExprError with a readable text.
  static Schedule parse(std::string_view six_fields);

  // Whether the local wall-clock time (whole seconds) is an occurrence.
  bool matches(date::local_seconds local) const;

  // The first occurrence strictly after `after`, read in `zone`; nullopt when
  // there is none within the next ten years. A local time that the zone
  // skips never occurs; one it repeats occurs at each of its instants.
  std::optional<date::sys_seconds> next_after(date::sys_seconds after, const date::time_zone& zone) const;

  friend bool operator==(const Schedule&, const Schedule&) = default;

 private:
  // The first local time at or after `from` that matches; nullopt past `limit`.
  std::optional<date::local_seconds> next_local(date::local_seconds from, date::local_seconds limit) const;
  bool day_matches(date::year_month_day ymd) const;

  std::uint64_t seconds_ = 0;  // bit n: second n
  std::uint64_t minutes_ = 0;
  std::uint32_t hours_ = 0;
  std::uint32_t days_ = 0;      // bit n: day n of the month (1..31)
  std::uint16_t months_ = 0;    // bit n: month n (1..12)
  std::uint8_t weekdays_ = 0;   // bit n: weekday n (1 = Sunday .. 7 = Saturday)
  bool days_star_ = false;
  bool weekdays_star_ = false;
};

// Checks the five-field expression, rewrites its day-of-week field and parses
// "0 " + the fields. Throws CronExprError.
Schedule parse_cron_expr(std::string_view expression);

// The day-of-week field in the schedule's numbering (1 = Sunday), or "*" for
// all seven days. Fields holding day names are handed on unchanged. Throws
// CronExprError.
std::string translate_posix_dow_field(std::string_view field);

// Ascending numbers without repeats as runs: {2,3,4,6} -> "2-4,6".
std::string compact_ordinal_set(const std::vector<std::uint32_t>& ascending);

// Whether the schedule fires in the minute that starts at `minute` (any
// instant inside it counts as its start), read in `zone`.
bool should_fire(const Schedule& schedule, const date::time_zone& zone, SystemTime minute);

// An IANA zone by its exact name. Throws base::Error with the database's text.
const date::time_zone& locate_zone(std::string_view name);

}  // namespace velmar::core::cron

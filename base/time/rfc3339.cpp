/*
 * Converts between system clock time points and RFC 3339 text. Both formatters split a time into a
 * UTC day and the time since its midnight, print the shared date-time part, then differ only in
 * how they choose fraction digits and in the suffix. Parsing walks a Cursor once from left to
 * right, checks the ranges after the whole text has been read, and does the date arithmetic last.
 * Each rejection goes through fail(), which throws, so no partial result is returned.
 */
#include "base/time/rfc3339.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "base/error/error.hpp"

namespace velmar::base::time {

using namespace std::chrono;

std::string format_rfc3339(SystemTime t, Precision precision) {
  // floor rounds towards the past, so the time since midnight is never negative, even before 1970:
  // one second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const auto since_midnight = t - day;
  const hh_mm_ss<system_clock::duration> hms{since_midnight};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto sub = hms.subseconds();
  switch (precision) {
    case Precision::Seconds: break;
    case Precision::Millis: out += fmt::format(".{:03}", duration_cast<milliseconds>(sub).count()); break;
    case Precision::Micros: out += fmt::format(".{:06}", duration_cast<microseconds>(sub).count()); break;
  }
  out.push_back('Z');
  return out;
}

namespace {

// The date-time with the fewest of 0, 3, 6 or 9 fraction digits that hold it.
std::string format_fewest_digits(SystemTime t) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{duration_cast<nanoseconds>(t - day)};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const std::int64_t ns = hms.subseconds().count();
  // Tests the coarsest unit first: 120000000 ns prints ".120", 123456000 prints ".123456" and 1
  // prints ".000000001". A whole second gets no fraction at all.
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    out += fmt::format(".{:03}", ns / 1000000);
  } else if (ns % 1000 == 0) {
    out += fmt::format(".{:06}", ns / 1000);
  } else {
    out += fmt::format(".{:09}", ns);
  }
  return out;
}

}  // namespace

std::string format_rfc3339_offset(SystemTime t) { return format_fewest_digits(t) + "+00:00"; }

std::string format_rfc3339_fewest(SystemTime t) { return format_fewest_digits(t) + "Z"; }

namespace {

[[noreturn]] void fail(std::string_view text, std::string_view reason) {
  constexpr std::size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "…";
  throw Error(fmt::format("invalid RFC 3339 date-time \"{}\": {}", shown, reason));
}

// Reads the text forwards without copying it, so the viewed characters must outlive the cursor.
// Errors quote the input from its start, not from the current position.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Takes exactly n digits, with no sign or spaces, and moves on only once all have been read.
  // Results are therefore never negative, which lets the caller check upper bounds alone.
  int digits(std::size_t n, std::string_view what) {
    if (pos_ + n > text_.size()) fail(text_, fmt::format("expected {} digits for the {}", n, what));
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') fail(text_, fmt::format("expected {} digits for the {}", n, what));
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  void expect(char c, std::string_view what) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail(text_, fmt::format("expected '{}' {}", c, what));
    ++pos_;
  }
  bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check: callers first make sure of a character with at_end() or peek_is().
  char next() { return text_[pos_++]; }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

SystemTime parse_rfc3339(std::string_view text) {
  Cursor c(text);
  const int y = c.digits(4, "year");
  c.expect('-', "after the year");
  const int mo = c.digits(2, "month");
  c.expect('-', "after the month");
  const int d = c.digits(2, "day");
  if (c.at_end()) fail(text, "missing the time");
  const char sep = c.next();
  if (sep != 'T' && sep != 't') fail(text, "expected 'T' between date and time");
  const int h = c.digits(2, "hour");
  c.expect(':', "after the hour");
  const int mi = c.digits(2, "minute");
  c.expect(':', "after the minute");
  const int s = c.digits(2, "second");

  std::int64_t nanos = 0;
  if (c.peek_is('.')) {
    c.next();
    int n = 0;
    while (!c.at_end() && !c.peek_is('Z') && !c.peek_is('z') && !c.peek_is('+') && !c.peek_is('-')) {
      const char ch = c.next();
      if (ch < '0' || ch > '9') fail(text, "bad digit in the fraction of a second");
      // Digits after the ninth are still checked and counted, but no longer change the value.
      if (n < 9) nanos = nanos * 10 + (ch - '0');
      ++n;
    }
    if (n == 0) fail(text, "empty fraction of a second");
    // Scales a short fraction to nanoseconds: ".12" leaves nanos = 12 and n = 2, and seven
    // multiplications make 120000000.
    for (int i = n; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (c.at_end()) fail(text, "missing the time zone (\"Z\" or an offset)");
  const char z = c.next();
  if (z == '+' || z == '-') {
    const int oh = c.digits(2, "offset hours");
    c.expect(':', "in the offset");
    const int om = c.digits(2, "offset minutes");
    if (oh > 23 || om > 59) fail(text, "offset out of range");
    offset_minutes = (z == '+' ? 1 : -1) * (oh * 60 + om);
  } else if (z != 'Z' && z != 'z') {
    fail(text, "expected \"Z\" or an offset");
  }
  if (!c.at_end()) fail(text, "unexpected text after the date-time");

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Must precede the sys_days conversion, which would carry 30 February over into March instead of
  // rejecting it.
  if (!ymd.ok()) fail(text, "no such date");
  if (h > 23 || mi > 59 || s > 60) fail(text, "time of day out of range");

  // Local time minus its offset is UTC: 09:00 at +02:00 becomes 07:00, and a negative offset adds
  // time.
  const auto secs = sys_days{ymd}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} -
                    minutes{offset_minutes};
  // The system clock counts nanoseconds in 64 bits (years 1677 to 2262).
  constexpr auto kMax = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  constexpr auto kMin = duration_cast<seconds>(system_clock::duration::min()) + seconds{1};
  // Compared in whole seconds, before the conversion to nanoseconds could overflow. The second
  // held back at the upper end leaves room for the fraction added below.
  if (secs > kMax || secs < kMin) fail(text, "out of the representable range");
  return SystemTime{duration_cast<system_clock::duration>(secs) +
                    duration_cast<system_clock::duration>(nanoseconds{nanos})};
}

}  // namespace velmar::base::time

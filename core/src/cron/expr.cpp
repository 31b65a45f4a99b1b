#include "core/src/cron/expr.hpp"

#include <bit>
#include <charconv>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/text/quote.hpp"

namespace velmar::core::cron {

namespace {

using namespace std::chrono_literals;

// Splits on runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t cp = base::text::next_code_point(text, pos);
    if (base::text::is_white_space(cp)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

// An optional "+", then ASCII digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void refuse(std::string text) { throw CronExprError(std::move(text)); }

// ----- the six-field parser -----

struct FieldShape {
  const char* name;
  std::uint32_t min;
  std::uint32_t max;
  // Names for values min, min + 1, ... (three letters, upper case), or none.
  const char* const* names;
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr FieldShape kFields[6] = {
    {"seconds", 0, 59, nullptr},     {"minutes", 0, 59, nullptr},   {"hours", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr}, {"month", 1, 12, kMonthNames}, {"day of week", 1, 7, kDayNames},
};

std::uint32_t field_value(const FieldShape& shape, std::string_view field, std::string_view text) {
  std::optional<std::uint32_t> value;
  if (!text.empty() && is_ascii_letter(text.front()) && shape.names != nullptr) {
    if (text.size() == 3) {
      for (std::uint32_t i = 0; i <= shape.max - shape.min; ++i) {
        if (base::text::ascii_iequals(text, shape.names[i])) value = shape.min + i;
      }
    }
    if (!value) refuse(fmt::format("invalid {} field {}: unknown name {}", shape.name, base::text::quoted(field), base::text::quoted(text)));
    return *value;
  }
  for (char c : text) {
    if (!is_ascii_digit(c)) refuse(fmt::format("invalid {} field {}: {} is not a number", shape.name, base::text::quoted(field), base::text::quoted(text)));
  }
  value = parse_u32(text);
  if (!value) refuse(fmt::format("invalid {} field {}: {} is not a number", shape.name, base::text::quoted(field), base::text::quoted(text)));
  if (*value < shape.min || *value > shape.max) {
    refuse(fmt::format("invalid {} field {}: {} is outside {}-{}", shape.name, base::text::quoted(field), *value, shape.min, shape.max));
  }
  return *value;
}

std::uint64_t parse_field(const FieldShape& shape, std::string_view field, bool& star) {
  std::uint64_t bits = 0;
  const auto components = split_commas(field);
  star = components.front() == "*";
  for (std::string_view component : components) {
    if (component.empty()) refuse(fmt::format("invalid {} field {}: empty list item", shape.name, base::text::quoted(field)));
    std::string_view base = component;
    std::uint32_t step = 1;
    bool stepped = false;
    if (const auto slash = component.find('/'); slash != std::string_view::npos) {
      base = component.substr(0, slash);
      const std::string_view step_text = component.substr(slash + 1);
      bool digits = !step_text.empty();
      for (char c : step_text) digits = digits && is_ascii_digit(c);
      const auto parsed = digits ? parse_u32(step_text) : std::nullopt;
      if (!parsed) refuse(fmt::format("invalid {} field {}: bad step {}", shape.name, base::text::quoted(field), base::text::quoted(step_text)));
      if (*parsed == 0) refuse(fmt::format("invalid {} field {}: step cannot be zero", shape.name, base::text::quoted(field)));
      step = *parsed;
      stepped = true;
    }
    if (base.empty()) refuse(fmt::format("invalid {} field {}: missing value before {}", shape.name, base::text::quoted(field), base::text::quoted(component)));
    std::uint32_t first = shape.min;
    std::uint32_t last = shape.max;
    if (base == "*") {
      // the whole range
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      first = field_value(shape, field, base.substr(0, dash));
      last = field_value(shape, field, base.substr(dash + 1));
      if (first > last) refuse(fmt::format("invalid {} field {}: range {} runs backwards", shape.name, base::text::quoted(field), base::text::quoted(base)));
    } else {
      first = field_value(shape, field, base);
      last = stepped ? shape.max : first;
    }
    for (std::uint64_t v = first; v <= last; v += step) bits |= std::uint64_t{1} << v;
  }
  return bits;
}

// The lowest set bit at or above `from`, or -1.
int next_bit(std::uint64_t bits, unsigned from) {
  if (from >= 64) return -1;
  const std::uint64_t rest = bits & (~std::uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

bool has_bit(std::uint64_t bits, unsigned n) { return n < 64 && ((bits >> n) & 1U) != 0; }

}  // namespace

Schedule Schedule::parse(std::string_view six_fields) {
  const auto fields = split_white_space(six_fields);
  if (fields.size() != 6) refuse(fmt::format("expected 6 fields, got {}: {}", fields.size(), base::text::quoted(six_fields)));
  Schedule s;
  bool star = false;
  s.seconds_ = parse_field(kFields[0], fields[0], star);
  s.minutes_ = parse_field(kFields[1], fields[1], star);
  s.hours_ = static_cast<std::uint32_t>(parse_field(kFields[2], fields[2], star));
  s.days_ = static_cast<std::uint32_t>(parse_field(kFields[3], fields[3], s.days_star_));
  s.months_ = static_cast<std::uint16_t>(parse_field(kFields[4], fields[4], star));
  s.weekdays_ = static_cast<std::uint8_t>(parse_field(kFields[5], fields[5], s.weekdays_star_));
  return s;
}

bool Schedule::day_matches(date::year_month_day ymd) const {
  const bool dom = has_bit(days_, static_cast<unsigned>(ymd.day()));
  const unsigned weekday = date::weekday(date::sys_days(ymd)).c_encoding() + 1;  // 1 = Sunday
  const bool dow = has_bit(weekdays_, weekday);
  if (weekdays_star_) return dom;
  if (days_star_) return dow;
  return dom || dow;
}

bool Schedule::matches(date::local_seconds local) const {
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  if (!has_bit(months_, static_cast<unsigned>(ymd.month())) || !day_matches(ymd)) return false;
  const auto secs = (local - day).count();
  return has_bit(hours_, static_cast<unsigned>(secs / 3600)) && has_bit(minutes_, static_cast<unsigned>(secs / 60 % 60)) &&
         has_bit(seconds_, static_cast<unsigned>(secs % 60));
}

std::optional<date::local_seconds> Schedule::next_local(date::local_seconds t, date::local_seconds limit) const {
  while (t <= limit) {
    const auto day = date::floor<date::days>(t);
    const date::year_month_day ymd{day};
    if (!has_bit(months_, static_cast<unsigned>(ymd.month()))) {
      const auto next_month = date::year_month{ymd.year(), ymd.month()} + date::months{1};
      t = date::local_seconds{date::local_days{next_month / 1}};
      continue;
    }
    if (!day_matches(ymd)) {
      t = date::local_seconds{day + date::days{1}};
      continue;
    }
    const auto secs = static_cast<unsigned>((t - day).count());
    const unsigned h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    if (!has_bit(hours_, h)) {
      const int nh = next_bit(hours_, h + 1);
      t = nh < 0 ? date::local_seconds{day + date::days{1}} : date::local_seconds{day} + std::chrono::hours{nh};
      continue;
    }
    if (!has_bit(minutes_, m)) {
      const int nm = next_bit(minutes_, m + 1);
      t = date::local_seconds{day} + std::chrono::hours{h} + (nm < 0 ? std::chrono::minutes{60} : std::chrono::minutes{nm});
      continue;
    }
    if (!has_bit(seconds_, s)) {
      const int ns = next_bit(seconds_, s + 1);
      t = date::local_seconds{day} + std::chrono::hours{h} + std::chrono::minutes{m} +
          (ns < 0 ? std::chrono::seconds{60} : std::chrono::seconds{ns});
      continue;
    }
    return t;
  }
  return std::nullopt;
}

std::optional<date::sys_seconds> Schedule::next_after(date::sys_seconds after, const date::time_zone& zone) const {
  const date::sys_seconds limit = after + date::years{10};
  date::sys_seconds t = after + 1s;
  // Within one offset period local time runs in step with real time, so the
  // first local match inside the period is the first instant; a local time the
  // zone skips lies in no period and never occurs.
  while (t < limit) {
    const date::sys_info info = zone.get_info(t);
    const date::sys_seconds end = info.end < limit ? info.end : limit;
    const date::local_seconds lt{(t + info.offset).time_since_epoch()};
    if (const auto hit = next_local(lt, lt + (end - t) - 1s)) return t + (*hit - lt);
    t = end;
  }
  return std::nullopt;
}

std::string compact_ordinal_set(const std::vector<std::uint32_t>& ascending) {
  std::string out;
  std::size_t i = 0;
  while (i < ascending.size()) {
    std::size_t j = i;
    while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ascending[i]);
    if (j > i) out += "-" + std::to_string(ascending[j]);
    i = j + 1;
  }
  return out;
}

std::string translate_posix_dow_field(std::string_view field) {
  bool letters = false, digits = false;
  for (char c : field) {
    letters = letters || is_ascii_letter(c);
    digits = digits || is_ascii_digit(c);
  }
  if (letters && digits) refuse("mixed numeric and name notation is not supported in day-of-week field: " + base::text::quoted(field));
  if (letters) return std::string(field);

  std::uint32_t set = 0;  // bit n: day n, 0 = Sunday
  for (std::string_view component : split_commas(field)) {
    if (component.empty()) refuse("empty component in day-of-week field: " + base::text::quoted(field));
    std::string_view base = component;
    std::uint32_t step = 1;
    if (const auto slash = component.find('/'); slash != std::string_view::npos) {
      base = component.substr(0, slash);
      const auto parsed = parse_u32(component.substr(slash + 1));
      if (!parsed) refuse("invalid step value in " + base::text::quoted(component));
      if (*parsed == 0) refuse("step value cannot be zero in " + base::text::quoted(component));
      step = *parsed;
    }
    std::vector<std::uint32_t> values;
    if (base == "*") {
      for (std::uint32_t d = 0; d <= 6; ++d) values.push_back(d);
    } else if (const auto dash = base.find('-'); dash != std::string_view::npos) {
      const auto start = parse_u32(base.substr(0, dash));
      if (!start) refuse("invalid range start in " + base::text::quoted(component));
      const auto end = parse_u32(base.substr(dash + 1));
      if (!end) refuse("invalid range end in " + base::text::quoted(component));
      if (*start > 7 || *end > 7) refuse("day-of-week value out of range (0-7) in " + base::text::quoted(component));
      if (*start > *end) refuse("invalid range " + base::text::quoted(component) + ": start > end");
      for (std::uint32_t d = *start; d <= *end; ++d) values.push_back(d);
    } else {
      const auto n = parse_u32(base);
      if (!n) refuse("invalid number in " + base::text::quoted(component));
      if (*n > 7) refuse(fmt::format("day-of-week value out of range (0-7): {}", *n));
      if (step > 1) {
        for (std::uint32_t d = *n == 7 ? 0 : *n; d <= 6; ++d) values.push_back(d);
      } else {
        values.push_back(*n);
      }
    }
    for (std::size_t i = 0; i < values.size(); i += step) {
      set |= 1U << (values[i] == 7 ? 0 : values[i]);
    }
  }
  if (set == 0x7f) return "*";
  std::vector<std::uint32_t> days;
  for (std::uint32_t d = 0; d <= 6; ++d) {
    if ((set >> d) & 1U) days.push_back(d + 1);
  }
  return compact_ordinal_set(days);
}

Schedule parse_cron_expr(std::string_view expression) {
  const auto fields = split_white_space(expression);
  if (fields.size() != 5) {
    refuse(fmt::format("expected 5 whitespace-separated cron fields, got {}: {}", fields.size(), base::text::quoted(expression)));
  }
  const std::string dow = translate_posix_dow_field(fields[4]);
  const std::string six = fmt::format("0 {} {} {} {} {}", fields[0], fields[1], fields[2], fields[3], dow);
  return Schedule::parse(six);
}

bool should_fire(const Schedule& schedule, const date::time_zone& zone, SystemTime minute) {
  const auto start = date::floor<std::chrono::minutes>(minute);
  const date::sys_seconds at{std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch())};
  const date::sys_info info = zone.get_info(at);
  const date::local_seconds local{(at + info.offset).time_since_epoch()};
  return schedule.matches(date::floor<std::chrono::minutes>(local));
}

const date::time_zone& locate_zone(std::string_view name) {
  try {
    return *date::locate_zone(name);
  } catch (const std::exception& e) {
    throw base::Error(e.what());
  }
}

}  // namespace velmar::core::cron

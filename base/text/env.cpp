/*
 * Looks up environment variables and reads them as lists, flags or numbers. Every lookup goes
 * through one function that copies the value and treats invalid UTF-8 as unset; the flag lookups
 * then hand a view of that copy to a reader that knows nothing of the environment. The flag
 * readers differ in trimming, case and the meaning of unset and empty values, so one cannot stand
 * in for another.
 */
#include "base/text/env.hpp"

#include <cstdlib>
#include <string>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::base::text {
namespace {

constexpr std::string_view kConfigTarget = "velmar::config";

bool is_on_word(std::string_view v) noexcept {
  return v == "1" || ascii_iequals(v, "true") || ascii_iequals(v, "yes") || ascii_iequals(v, "on");
}
bool is_off_word(std::string_view v) noexcept {
  return v == "0" || ascii_iequals(v, "false") || ascii_iequals(v, "no") || ascii_iequals(v, "off");
}

// The result points into the caller's string. Passing a temporary works only because it lives
// until the end of the full expression, so a reader must not keep the view.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

std::optional<std::string> env_var(std::string_view name) {
  // getenv needs a terminating null, which a string_view does not promise.
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool env_present(std::string_view name) { return env_var(name).has_value(); }

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Blank pieces are dropped here, so " a,,b ," gives "a" and "b".
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals text.size(), which substr accepts; the last piece is then
    // empty and the loop ends.
    start = comma + 1;
  }
  return items;
}

std::vector<std::string> env_list(std::string_view name) {
  auto v = env_var(name);
  if (!v) return {};
  return split_list(*v);
}

bool read_exact_on(std::optional<std::string_view> value) noexcept {
  return value && (*value == "1" || *value == "true");
}
bool env_exact_on(std::string_view name) { return read_exact_on(view(env_var(name))); }

bool read_on_any_case(std::optional<std::string_view> value) noexcept {
  return value && (*value == "1" || ascii_iequals(*value, "true"));
}
bool env_on_any_case(std::string_view name) { return read_on_any_case(view(env_var(name))); }

std::optional<bool> read_unless_off(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  return !(*value == "0" || ascii_iequals(*value, "false"));
}
std::optional<bool> env_unless_off(std::string_view name) {
  return read_unless_off(view(env_var(name)));
}
// value_or fills in only the unset case; an explicit off stays false.
bool env_default_on(std::string_view name) { return env_unless_off(name).value_or(true); }

bool read_access_flag(std::string_view name, std::optional<std::string_view> value,
                      bool default_value) {
  if (!value) return default_value;
  // Trimming comes before the empty test, so a value of blanks alone follows the empty-value rule.
  const std::string_view v = trim(*value);
  if (v.empty()) {
    // A blank gateway-wide flag is a variable left empty in a deployment
    // template, not a request to open access.
    if (name == "GATEWAY_ALLOW_ALL_USERS" || name == "GATEWAY_ALLOW_ALL_CHANNELS") return default_value;
    return false;
  }
  if (is_off_word(v)) return false;
  // Off words have already returned, so this test decides only whether to warn; known and unknown
  // words both end as on.
  if (!is_on_word(v)) {
    // The value may be a mistyped secret; only the name is logged.
    VLOG_WARN(kConfigTarget, "unrecognised boolean value; treating it as on",
              log::kv("variable", name));
  }
  return true;
}

bool access_flag(std::string_view name, bool default_value) {
  return read_access_flag(name, view(env_var(name)), default_value);
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept {
  // Only one sign is removed: "++5" fails at the second "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With value 1844674407370955161 a
    // digit of 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> env_unsigned(std::string_view name) {
  auto v = env_var(name);
  if (!v) return std::nullopt;
  return parse_unsigned(*v);
}

}  // namespace velmar::base::text

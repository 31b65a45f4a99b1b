/*
 * Builds the phrases that name a JSON value in a refusal, and the two sentences that wrap them.
 * `found_part` picks the phrase by the value's kind through the matching `found_` function; such a
 * phrase is what `invalid_type` and `invalid_value` take as `found`. Nothing here keeps state.
 */
#include "gateway/src/records/found.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/json/write.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::records {

std::string found_null() { return "null"; }

std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string found_integer(std::int64_t i) { return fmt::format("integer `{}`", i); }

std::string found_integer(std::uint64_t u) { return fmt::format("integer `{}`", u); }

std::string found_float(double d) {
  // Fixed notation never uses an exponent, so the buffer must hold very long texts: 1e300 takes
  // 301 digits and the smallest positive double 326 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ec == std::errc{} ? r.ptr : buf);
  // The double 5 prints as `5` and becomes `5.0`, which keeps it apart from the integer 5 in a
  // message.
  if (out.find_first_of(".ni") == std::string::npos) out += ".0";  // "inf" and "nan" stay as they are
  return "floating point `" + out + "`";
}

std::string found_string(std::string_view s) {
  std::string out = "string ";
  base::json::append_json_string(out, s);
  return out;
}

std::string found_string(std::string_view s, std::size_t limit) {
  // The limit counts bytes of the text before escaping, and the mark comes on top: `abcdef` with
  // limit 4 gives `"abcd…"`.
  if (limit == 0 || s.size() <= limit) return found_string(s);
  std::string out = "string ";
  base::json::append_json_string(out, std::string(base::text::utf8_prefix(s, limit)) + "\u2026");
  return out;
}

std::string found_part(const boost::json::value& v) {
  namespace json = boost::json;
  switch (v.kind()) {
    case json::kind::null: return found_null();
    case json::kind::bool_: return found_bool(v.get_bool());
    case json::kind::int64: return found_integer(v.get_int64());
    case json::kind::uint64: return found_integer(v.get_uint64());
    case json::kind::double_: return found_float(v.get_double());
    case json::kind::string: return found_string(std::string_view(v.get_string().data(), v.get_string().size()));
    case json::kind::array: return std::string(kFoundSequence);
    case json::kind::object: return std::string(kFoundMap);
  }
  return std::string(kFoundMap);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

}  // namespace velmar::gateway::records

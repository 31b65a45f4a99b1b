// How a refusal names the value it found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"…\"" (the JSON form of the
// text), "sequence" or "map". One table for every record reader of the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmar::gateway::records {

std::string found_null();
std::string found_bool(bool b);
std::string found_integer(std::int64_t i);
std::string found_integer(std::uint64_t u);
// Plain decimal, the shortest text that reads back the same, ".0" added
// when it has no point.
std::string found_float(double d);
std::string found_string(std::string_view s);
// Above 0, `limit` cuts a longer text to its first `limit` bytes (not ending
// inside a character) followed by "…".
std::string found_string(std::string_view s, std::size_t limit);
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";

std::string found_part(const boost::json::value& v);

// "invalid type: {found}, expected {expected}".
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
std::string invalid_value(std::string_view found, std::string_view expected);

}  // namespace velmar::gateway::records

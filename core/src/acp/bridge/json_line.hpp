// Reading and writing the JSON of bridge lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmar::core::bridge {

// Nesting deeper than this does not parse, so serialising a value back
// cannot exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON value (any kind), or nullopt when the text is not JSON.
std::optional<boost::json::value> parse_json(std::string_view text);

// Compact JSON with object members in ascending order of their names at
// every level, followed by "\n".
std::string json_line(const boost::json::value& v);

}  // namespace velmar::core::bridge

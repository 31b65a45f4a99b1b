// The writers of the broker's hand-written JSON, whose form other programs
// or byte-exact checks rely on: the one string writer (the wire records, the
// ACP frames, the state files), compact JSON with keys sorted, and two
// pretty forms. Every writer writes a non-finite number as null, as
// serialize() does, and every string through append_json_string.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmar::base::json {

// Appends one JSON string literal, escaped exactly as boost::json::serialize
// escapes ("\"", "\\", \b \f \n \r \t, other controls as \u00xx in lower-case
// hex; "/", U+007F and non-ASCII raw). An invalid UTF-8 sequence becomes
// U+FFFD, so the output is always valid UTF-8 (Boost.JSON would pass it on).
void append_json_string(std::string& out, std::string_view text);

// The literal alone.
std::string json_string(std::string_view text);

// Compact JSON with object keys in ascending byte order at every level.
std::string to_sorted_json(const boost::json::value& v);
void append_sorted_json(std::string& out, const boost::json::value& v);
// Two-space pretty form, keys sorted, ": " between key and value, "{}" and
// "[]" for empty containers, no trailing newline.
std::string to_pretty_sorted_json(const boost::json::value& v);
// The same pretty form with the members of every object in their own order
// (files shared with other programs that write them that way).
std::string to_pretty_json(const boost::json::value& v);

}  // namespace velmar::base::json

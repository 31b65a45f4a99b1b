// Writers of JSON text whose form other programs or byte-exact checks rely
// on: compact with keys sorted, and two pretty forms. Every writer writes a
// non-finite number as null, as serialize() does.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace velmar::base::json {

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

// The one JSON string writer of the broker's hand-written JSON: the wire
// records, the ACP frames, the state files.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base::json {

// Appends one JSON string literal, escaped exactly as boost::json::serialize
// escapes ("\"", "\\", \b \f \n \r \t, other controls as \u00xx in lower-case
// hex; "/", U+007F and non-ASCII raw). An invalid UTF-8 sequence becomes
// U+FFFD, so the output is always valid UTF-8 (Boost.JSON would pass it on).
void append_json_string(std::string& out, std::string_view text);

// The literal alone.
std::string json_string(std::string_view text);

}  // namespace velmar::base::json

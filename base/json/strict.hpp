// A strict JSON reader for outside input: duplicate object keys are an error
// (Boost.JSON's own parser keeps the last one silently), nesting is limited,
// and every error carries its exact position.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace velmar::base::json {

struct StrictOptions {
  // Arrays and objects may nest this deep; the top-level value is depth 1.
  std::size_t max_depth = 64;
  // When set, a repeated key is an error only when the top-level value is an
  // object and the key is one of these at its top level; every other
  // repeated key keeps its last value (bodies that must not carry a secret
  // twice, and take the rest as it comes).
  std::optional<std::vector<std::string>> unique_top_level_keys;
  // When set, a repeated key keeps its last value only in the objects at
  // these paths and is an error everywhere else (documents whose maps take
  // the later entry while their records refuse a field given twice). A path
  // is a list of steps from the top-level value: a member name, or "*" for
  // any member or array element; an empty path is the top-level object.
  // Setting this and `unique_top_level_keys` together is refused.
  std::optional<std::vector<std::vector<std::string>>> last_value_paths;
};

// A syntax error, a duplicate key or nesting too deep. The message is e.g.
// "invalid JSON: duplicate key \"id\" at line 1, column 17 (offset 16)".
class ParseError : public Error {
 public:
  ParseError(std::string what, std::size_t offset, std::size_t line, std::size_t column);
  // Byte offset into the text; line and column count from 1, columns in bytes.
  std::size_t offset() const noexcept { return offset_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::size_t offset_, line_, column_;
};

// One complete JSON value; only white space may follow it. Comments,
// trailing commas, invalid UTF-8 and numbers beyond a double's range (which
// would read as infinity or NaN) are errors. Throws ParseError.
boost::json::value parse_strict(std::string_view text, const StrictOptions& options = {});

// Boost.JSON's compact text, except that a non-finite number (which JSON
// cannot carry) is written as null. Every writer of JSON text uses this rule.
std::string serialize(const boost::json::value& value);
// The length of serialize(value), counted through a small fixed buffer
// instead of holding the whole text (size limits checked before sending).
std::size_t serialized_size(const boost::json::value& value);

}  // namespace velmar::base::json

// Output directives: "[[key: value]]" lines at the very start of an agent's
// answer that steer its delivery. Only "reply_to" is acted on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmar::core::format {

struct OutputDirectives {
  // 1 to 64 characters of [A-Za-z0-9._-]; absent when no valid reply_to was read.
  std::optional<std::string> reply_target;
  // The text after the leading directive lines.
  std::string body;
  friend bool operator==(const OutputDirectives&, const OutputDirectives&) = default;
};

// Never fails: text that is not a directive line ends the scan and stays in the body.
OutputDirectives parse_output_directives(std::string_view text);

}  // namespace velmar::core::format

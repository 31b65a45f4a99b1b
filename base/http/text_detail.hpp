// ASCII text helpers of the HTTP code (header names, tokens, header values).
// Include only from .cpp files of base/http.
#pragma once

#include <string_view>

#include "base/text/unicode.hpp"

namespace velmar::base::http::detail {

// Header names and tokens compare in ASCII case only.
using text::ascii_iequals;

// The optional white space around a header value: spaces and tabs.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace velmar::base::http::detail

// ASCII text helpers of the HTTP code (header names, tokens, header values).
// Include only from .cpp files of base/http.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace velmar::base::http::detail {

// Header names and tokens compare in ASCII case only (never the locale's:
// std::tolower was also most of the time of a header lookup).
inline bool iequals(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// The optional white space around a header value: spaces and tabs.
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace velmar::base::http::detail

#include "base/json/write.hpp"

#include "base/text/utf8.hpp"

namespace velmar::base::json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Copies the code point at `i` (advanced past it): a well-formed sequence as
// it is, a bad one as U+FFFD.
void append_code_point(std::string& out, std::string_view text, std::size_t& i) {
  const std::size_t start = i;
  const char32_t cp = text::next_code_point(text, i);
  if (cp != 0xFFFD) {
    out.append(text.data() + start, i - start);
    return;
  }
  // U+FFFD itself, written out in the input, is well-formed too.
  std::string enc;
  text::append_utf8(enc, cp);
  if (text.substr(start, i - start) == enc) {
    out.append(text.data() + start, i - start);
  } else {
    out += enc;
  }
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Copy the longest run that needs nothing.
    std::size_t run = i;
    while (run < n) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      append_code_point(out, text, i);
      continue;
    }
    append_escape(out, c);
    ++i;
  }
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

}  // namespace velmar::base::json

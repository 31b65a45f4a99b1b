/*
 * Builds the quoted form in one pass: printable ASCII is copied byte by byte, and everything else
 * is decoded, then escaped, replaced or copied. The decoder moves forward at least one byte each
 * time, so the loop ends on malformed input too.
 */
#include "base/text/quote.hpp"

#include <unicode/uchar.h>

#include <cstdint>

#include <fmt/format.h>

#include "base/text/utf8.hpp"

namespace velmar::base::text {

namespace {

bool escaped_code_point(char32_t cp) noexcept {
  if (cp < 0x20 || cp == 0x7f) return true;
  if (cp >= 0x80 && cp <= 0x9f) return true;
  return cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_FORMAT_CHAR;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    // Printable ASCII, the bulk of every name, is copied without decoding.
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (escaped_code_point(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (cp == 0xFFFD && !is_valid_utf8(text.substr(start, pos - start))) {
          // The decoder returns U+FFFD both for a real U+FFFD and for a bad sequence. Only the bad
          // one lands here, since copying its bytes would make the result invalid UTF-8.
          append_utf8(out, cp);
        } else {
          out.append(text.substr(start, pos - start));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace velmar::base::text

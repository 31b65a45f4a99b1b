#include "core/src/format/text_util.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::core::format::detail {
namespace {

bool ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the code point that starts at `pos` is white space; moves `pos` past it.
bool white_at(std::string_view text, std::size_t& pos) noexcept {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) {
    ++pos;
    return ascii_space(c);
  }
  return base::text::is_white_space(base::text::next_code_point(text, pos));
}

}  // namespace

std::string_view trim_end_ws(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(text[end - 1]);
    if (last < 0x80) {
      if (!ascii_space(last)) break;
      --end;
      continue;
    }
    // Back over continuation bytes to the lead byte; a sequence that does not
    // decode to exactly these bytes is no white space.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    if (!white_at(text, pos) || pos != end) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_ws(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!white_at(text, next)) break;
    pos = next;
  }
  return trim_end_ws(text.substr(pos));
}

bool is_blank(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size())
    if (!white_at(text, pos)) return false;
  return true;
}

}  // namespace velmar::core::format::detail

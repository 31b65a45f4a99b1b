#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace velmar::base::text {
namespace {

struct Step {
  char32_t cp;
  std::size_t len;        // bytes consumed
  bool ok;                // a valid character
  bool truncated;         // input ended inside a sequence that could still be valid
};

bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one sequence at `pos`, classifying errors the way a UTF-8 reader
// reports them: the length of the bad sequence is the longest prefix that
// could have started a valid character (at least one byte).
Step decode(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true, false};

  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false, false};
  }

  for (std::size_t i = 1; i < width; ++i) {
    if (i >= left) return {0xFFFD, left, false, true};
    const unsigned char b = p[i];
    const bool good = (i == 1) ? (b >= lo && b <= hi) : cont(b);
    if (!good) return {0xFFFD, i, false, false};
  }

  char32_t cp;
  switch (width) {
    case 2: cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F); break;
    case 3: cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F); break;
    default:
      cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
           (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return {cp, width, true, false};
}

}  // namespace

std::string Utf8Error::describe() const {
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case: eight bytes at a time while no high bit is set.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      while (pos + 8 <= bytes.size()) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        if (word & 0x8080808080808080ULL) break;
        pos += 8;
      }
      continue;
    }
    const Step st = decode(bytes, pos);
    if (!st.ok) {
      Utf8Error e;
      e.valid_up_to = pos;
      if (!st.truncated) e.error_len = st.len;
      return e;
    }
    pos += st.len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return !utf8_error(bytes); }

void check_utf8(std::string_view bytes) {
  if (auto e = utf8_error(bytes)) throw Error(e->describe());
}

char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const Step st = decode(text, pos);
  pos += st.len;
  return st.cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  if (!utf8_error(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) append_utf8(out, next_code_point(bytes, pos));
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // Back over at most three continuation bytes to the lead byte, which then
  // starts the first character left out.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = max_bytes;  // not UTF-8 here: cut as asked
  return text.substr(0, cut);
}

}  // namespace velmar::base::text

#include "core/src/config/unicode.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace velmar::core::config {

namespace {

// Length of the valid sequence at `pos`, or 0 with `bad` set to the number of
// bytes that form the invalid (or incomplete) sequence.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t& bad, bool& incomplete) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  incomplete = false;
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= s.size()) {
      bad = i;
      incomplete = true;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[pos + i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      bad = i;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs dominate configuration text.
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    if (pos == bytes.size()) break;
    std::size_t bad = 0;
    bool incomplete = false;
    const std::size_t n = valid_sequence(bytes, pos, bad, incomplete);
    if (n == 0) {
      if (incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", pos);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad, pos);
    }
    pos += n;
  }
  return std::nullopt;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  bool incomplete = false;
  const std::size_t n = valid_sequence(text, pos, bad, incomplete);
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (n == 0) {
    ++pos;
    return 0xFFFD;
  }
  char32_t c;
  switch (n) {
    case 1: c = b0; break;
    case 2: c = b0 & 0x1F; break;
    case 3: c = b0 & 0x0F; break;
    default: c = b0 & 0x07; break;
  }
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += n;
  return c;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    bool incomplete = false;
    const std::size_t n = valid_sequence(bytes, pos, bad, incomplete);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad == 0 ? 1 : bad;  // the maximal invalid prefix becomes one U+FFFD
      continue;
    }
    out.append(bytes.substr(pos, n));
    pos += n;
  }
  return out;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (utf8_error(v)) return std::nullopt;
  return std::string(v);
}

std::string lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.assign(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = next_code_point(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (start != std::string_view::npos) {
        tokens.emplace_back(text.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) tokens.emplace_back(text.substr(start));
  return tokens;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL)) return true;
  const auto mask = U_GET_GC_MASK(cp);
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

}  // namespace velmar::core::config

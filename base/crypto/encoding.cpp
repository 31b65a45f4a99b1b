/*
 * Converts bytes to and from Base64, base32 and hex text. The Base64 variant is reduced to two
 * questions, which alphabet and whether padding is used, and encoder and decoder both ask them
 * through the same helpers. Encoding cannot meet bad input; decoding throws Error naming the index
 * or the length that was refused. The decoder looks characters up in reverse tables built at
 * compile time from the encoder's alphabets, so the two directions cannot drift apart.
 */
#include "base/crypto/encoding.hpp"

#include <fmt/format.h>

#include <array>

#include "base/error/error.hpp"

namespace velmar::base::crypto {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the entry for a character is its 6-bit value, or -1 when it is not in the
// alphabet. The element type must stay signed, as the decoder tests for negative values. The index
// goes through unsigned char because a plain char above 127 may be negative.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
  std::array<std::int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return r;
}
constexpr auto kStdRev = reverse(kStd);
constexpr auto kUrlRev = reverse(kUrl);

bool url_safe(Base64Variant v) { return v == Base64Variant::UrlSafe || v == Base64Variant::UrlSafeNoPad; }
bool padded(Base64Variant v) { return v == Base64Variant::Standard || v == Base64Variant::UrlSafe; }

[[noreturn]] void bad(std::string_view why) { throw Error(fmt::format("invalid base64: {}", why)); }

}  // namespace

std::string base64_encode(ByteView data, Base64Variant variant) {
  const char* a = url_safe(variant) ? kUrl : kStd;
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this is slightly more than needed.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(a[(v >> 6) & 63]);
    out.push_back(a[v & 63]);
  }
  // One or two bytes are left over. The single byte 0x4D becomes v = 0x4D0000, whose top two
  // sextets are 19 and 16, giving "TQ" and then "==" if the variant pads.
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(data[i]) << 16;
    if (rest == 2) v |= std::uint32_t(data[i + 1]) << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (rest == 2) out.push_back(a[(v >> 6) & 63]);
    if (padded(variant)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base32_encode(ByteView data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const std::uint8_t byte : data) {
    // Old bits are shifted out of the top without harm: at most 4 unread bits remain before a byte
    // is added, so only the low 12 matter, and the mask below drops the rest.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // Left-aligns the leftover bits in a last character. For the byte 0xFF the loop writes "7" and
  // leaves three set bits, which become 11100, that is 28 or "4".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Bytes base64_decode(std::string_view text, Base64Variant variant, Base64Bits bits) {
  const bool strict = bits == Base64Bits::Strict;
  const auto& rev = url_safe(variant) ? kUrlRev : kStdRev;
  std::size_t len = text.size();
  // At most two "=" are removed, so "TQ==" shrinks to length 2. A third one stays in the text and
  // is refused later as misplaced.
  if (padded(variant)) {
    if (len % 4 != 0) bad(fmt::format("length {} is not a multiple of 4", len));
    if (len > 0 && text[len - 1] == '=') --len;
    if (len > 0 && text[len - 1] == '=' && len % 4 == 3) --len;
  }
  // A single leftover character holds 6 bits, too few for a byte. Padded variants cannot get here,
  // since their length was a multiple of 4 before at most two characters were removed.
  if (len % 4 == 1) bad(fmt::format("length {} cannot be base64", text.size()));
  // The position and kind of the first character outside the alphabet.
  auto refuse = [&] {
    for (std::size_t k = 0; k < len; ++k) {
      const char c = text[k];
      if (rev[static_cast<unsigned char>(c)] < 0) {
        if (c == '=') bad(fmt::format("misplaced padding at index {}", k));
        bad(fmt::format("bad character at index {}", k));
      }
    }
  };
  auto at = [&](std::size_t k) { return rev[static_cast<unsigned char>(text[k])]; };
  Bytes out(len / 4 * 3 + 2);
  std::uint8_t* o = out.data();
  std::size_t i = 0;
  // One pass: decode four characters at a time and note whether any was
  // outside the alphabet; only then look for the first one.
  for (; i + 4 <= len; i += 4) {
    const std::int32_t a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    // -1 has every bit set, so the OR of the four values is negative exactly when one of them is
    // -1. This must come before the shifts use the values.
    if ((a | b | c | d) < 0) refuse();
    const auto v = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  // Checks the tail before sextet() casts to unsigned, where a -1 would turn into a huge value and
  // pass unnoticed.
  for (std::size_t k = i; k < len; ++k) {
    if (at(k) < 0) refuse();
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  const std::size_t rest = len - i;
  auto sextet = [&](std::size_t k) { return static_cast<std::uint32_t>(at(k)); };
  if (rest == 2) {
    const std::uint32_t v = (sextet(i) << 18) | (sextet(i + 1) << 12);
    // Two characters carry 12 bits and the byte takes 8. "TR==" gives v = 0x4D1000: the remaining
    // 0x1000 is an error in strict mode, while lenient mode returns 0x4D.
    if (strict && (v & 0xFFFF)) bad(fmt::format("non-zero trailing bits at index {}", i + 1));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
  } else if (rest == 3) {
    const std::uint32_t v = (sextet(i) << 18) | (sextet(i + 1) << 12) | (sextet(i + 2) << 6);
    if (strict && (v & 0xFF)) bad(fmt::format("non-zero trailing bits at index {}", i + 2));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

std::string hex_encode(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

Bytes hex_decode(std::string_view text) {
  // Checked first so that the loop can read digits in pairs without running past the end.
  if (text.size() % 2 != 0) throw Error(fmt::format("invalid hex: odd length {}", text.size()));
  auto nibble = [&](std::size_t i) -> std::uint8_t {
    const char c = text[i];
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw Error(fmt::format("invalid hex: bad character at index {}", i));
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>((nibble(i) << 4) | nibble(i + 1)));
  return out;
}

}  // namespace velmar::base::crypto

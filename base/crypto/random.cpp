/*
 * Supplies random bytes and the text forms made from them, parses UUID text and compares secrets.
 * Random output here comes from fill_random, which either fills the whole span or throws. UUID
 * parsing reports bad text as nullopt instead, choosing the form by length before it reads a
 * digit.
 */
#include "base/crypto/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>

#include "base/crypto/encoding.hpp"
#include "base/crypto/openssl_error.hpp"

namespace velmar::base::crypto {

void fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes its count as an int, so a larger span is filled in several pieces. An empty
    // span makes no call.
    const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) detail::throw_openssl("secure random source failed");
    out = out.subspan(n);
  }
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  fill_random(out);
  return out;
}

std::string random_hex(std::size_t n_bytes) { return hex_encode(random_bytes(n_bytes)); }

std::string uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b);
  // The high four bits are replaced and the low four stay random: 0xAB becomes 0x4B. The next line
  // fixes only the top two bits, so 0xFF becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string h = hex_encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens after the 8th, 12th, 16th and 20th when asked.
std::optional<std::array<std::uint8_t, 16>> read_uuid_digits(std::string_view text, bool hyphens) noexcept {
  std::array<std::uint8_t, 16> out{};
  std::size_t pos = 0;
  for (std::size_t digit = 0; digit < 32; ++digit) {
    if (hyphens && (digit == 8 || digit == 12 || digit == 16 || digit == 20)) {
      if (pos >= text.size() || text[pos] != '-') return std::nullopt;
      ++pos;
    }
    if (pos >= text.size()) return std::nullopt;
    const int v = hex_value(text[pos++]);
    if (v < 0) return std::nullopt;
    // Even digits fill the high half of a byte and odd ones the low half: "4b" stores 0x40, then
    // ORs in 0x0B.
    out[digit / 2] = static_cast<std::uint8_t>(out[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) noexcept {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) return read_uuid_digits(text, false);
  if (text.size() == 36) return read_uuid_digits(text, true);
  // 36 characters plus two braces. The inner text must be hyphenated, so braces around the plain
  // form fail on length.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return read_uuid_digits(text.substr(1, 36), true);
  }
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn)) return read_uuid_digits(text.substr(kUrn.size()), true);
  return std::nullopt;
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  // Returning early reveals only that the lengths differ. The contents go to CRYPTO_memcmp, whose
  // running time does not depend on where they differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmar::base::crypto

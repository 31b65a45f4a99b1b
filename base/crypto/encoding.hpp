// Base64, base32 and hex. Decoding is strict: a character outside the alphabet,
// misplaced or missing padding, or stray bits in the last character is an
// error (velmar::base::Error naming the position); white space is not skipped.
// The lenient Base64 mode differs in the last point only: the unused bits of
// the last character are dropped, whatever they hold.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/bytes.hpp"

namespace velmar::base::crypto {

enum class Base64Variant {
  Standard,       // "+/", padded with "="
  StandardNoPad,  // "+/", no "=" (decoding rejects it)
  UrlSafe,        // "-_", padded with "="
  UrlSafeNoPad,   // "-_", no "=" (JWS, JWT)
};

// Whether the unused low bits of the last character must be zero.
enum class Base64Bits {
  Strict,   // non-zero unused bits are an error
  Lenient,  // they are dropped (keys made by encoders that leave them set)
};

std::string base64_encode(ByteView data, Base64Variant variant = Base64Variant::Standard);
Bytes base64_decode(std::string_view text, Base64Variant variant = Base64Variant::Standard,
                    Base64Bits bits = Base64Bits::Strict);

// RFC 4648 base32 ("A"-"Z", "2"-"7"), most significant bit first, without
// the trailing "=": the last character carries the leftover bits followed
// by zeros. An empty input gives an empty text.
std::string base32_encode(ByteView data);

// Lower-case hex.
std::string hex_encode(ByteView data);
// Upper or lower case; an odd length or a non-hex character is an error.
Bytes hex_decode(std::string_view text);

}  // namespace velmar::base::crypto

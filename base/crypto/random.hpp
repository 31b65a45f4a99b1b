// Secure randomness and comparisons that do not leak timing.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/bytes.hpp"

namespace velmar::base::crypto {

// From the operating system's CSPRNG (OpenSSL RAND_bytes); throws if it fails.
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
// Random lower-case hex of 2*n_bytes characters (file names, nonces).
std::string random_hex(std::size_t n_bytes);

// A random UUID version 4 in its lower-case text form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b).
std::string uuid_v4();

// The 16 bytes of a UUID written in one of its four usual text forms:
// hyphenated (8-4-4-4-12), 32 plain hex digits, the hyphenated form in
// braces, or the hyphenated form after "urn:uuid:" (that prefix in lower
// case). Hex digits of either case; anything else (blanks, a brace or prefix
// around the plain form, a misplaced hyphen) is nullopt. Any version.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text) noexcept;

// Equal contents, in time that depends only on the lengths. Different
// lengths compare unequal.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

}  // namespace velmar::base::crypto

// Secure randomness and comparisons that do not leak timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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

// Equal contents, in time that depends only on the lengths. Different
// lengths compare unequal.
bool constant_time_equal(ByteView a, ByteView b) noexcept;

}  // namespace velmar::base::crypto

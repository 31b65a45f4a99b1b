// Hashes and HMAC (OpenSSL EVP).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/crypto/bytes.hpp"

struct evp_md_ctx_st;

namespace velmar::base::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha1Digest sha1(ByteView data);
Sha256Digest sha256(ByteView data);
// Lower-case hex of SHA-256 (content hashes, SigV4 payload hashes).
std::string sha256_hex(ByteView data);

Sha1Digest hmac_sha1(ByteView key, ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental hashing. Not copyable; finish() ends the hash, and update() or
// finish() after it throws.
class Sha256 final {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(ByteView data);
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

class Sha1 final {
 public:
  Sha1();
  ~Sha1();
  Sha1(Sha1&&) noexcept;
  Sha1& operator=(Sha1&&) noexcept;
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  Sha1& update(ByteView data);
  Sha1Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace velmar::base::crypto

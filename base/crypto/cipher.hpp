// AES in CBC and GCM modes (OpenSSL EVP). The key length picks AES-128,
// AES-192 or AES-256 (16, 24 or 32 bytes); any other length is an error.
#pragma once

#include <array>
#include <cstdint>

#include "base/crypto/bytes.hpp"

namespace velmar::base::crypto {

enum class CbcPadding {
  Pkcs7,  // standard 16-byte block padding, checked on decryption
  None,   // input must be a whole number of blocks; the caller handles padding
};

// `iv` must be 16 bytes. Decryption throws on a wrong length or bad padding.
Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext,
                      CbcPadding padding = CbcPadding::Pkcs7);
Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext,
                      CbcPadding padding = CbcPadding::Pkcs7);

using GcmTag = std::array<std::uint8_t, 16>;

struct GcmSealed {
  Bytes ciphertext;
  GcmTag tag;
};

// `iv` must not be empty (12 bytes is the usual size) and must never repeat
// under one key. Decryption throws "aes-gcm: authentication failed" when
// the tag does not match; no plaintext is returned then.
GcmSealed aes_gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView aad = {});
Bytes aes_gcm_decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView tag,
                      ByteView aad = {});

// The same with the tag appended to the ciphertext (ciphertext || tag).
Bytes aes_gcm_seal(ByteView key, ByteView iv, ByteView plaintext, ByteView aad = {});
Bytes aes_gcm_open(ByteView key, ByteView iv, ByteView sealed, ByteView aad = {});

}  // namespace velmar::base::crypto

/*
 * Pins down AES in CBC and GCM mode with published vectors, round trips and inputs that must be
 * refused. Vectors are written as hex and turned into bytes just before the call, and results go
 * back to hex so that a mismatch prints readable text. Encryption and decryption are each compared
 * with the published value, since a round trip alone would also pass if both directions shared the
 * same mistake. Refusals are expected as Error.
 */
#include "base/crypto/cipher.hpp"

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"

namespace velmar::base::crypto {
namespace {

Bytes h(std::string_view hex) { return hex_decode(hex); }

// NIST SP 800-38A, F.2.1 and F.2.5.
const std::string kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// 16 bytes, one AES block, as CBC requires. The plaintext above is 64 bytes, exactly four blocks.
const std::string kIv = "000102030405060708090a0b0c0d0e0f";

TEST(AesCbc, NistVectorsWithoutPadding) {
  struct Case {
    const char* key;
    const char* cipher;
  };
  // The keys have 16 and 32 bytes: the length alone selects AES-128 or AES-256.
  const std::vector<Case> cases = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    // Padding has to be off: with it the 64 bytes would grow to 80 and no longer equal the
    // published ciphertext.
    EXPECT_EQ(hex_encode(aes_cbc_encrypt(h(c.key), h(kIv), h(kPlain), CbcPadding::None)), c.cipher);
    EXPECT_EQ(hex_encode(aes_cbc_decrypt(h(c.key), h(kIv), h(c.cipher), CbcPadding::None)), kPlain);
  }
}

TEST(AesCbc, Pkcs7PaddingRoundTripsAndIsChecked) {
  const Bytes key = h("2b7e151628aed2a6abf7158809cf4f3c");
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    const std::string msg(n, 'm');
    const Bytes ct = aes_cbc_encrypt(key, h(kIv), msg);
    // For example, 15 bytes give one block of 16, but 16 bytes give 32, because a full block of
    // padding is added.
    EXPECT_EQ(ct.size(), (n / 16 + 1) * 16) << n;  // always at least one byte of padding
    EXPECT_EQ(to_string(aes_cbc_decrypt(key, h(kIv), ct)), msg);
  }
  // The padded NIST plaintext starts with the NIST ciphertext.
  const Bytes padded = aes_cbc_encrypt(key, h(kIv), h(kPlain));
  // 128 hex digits are the 64 message bytes; the padding block behind them is not part of the
  // published vector.
  EXPECT_EQ(hex_encode(padded).substr(0, 128),
            "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
            "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
  // A wrong key almost always fails the padding check instead of returning garbage.
  Bytes wrong = key;
  // One flipped bit is enough. Key, IV and message are fixed, so the outcome is the same in each
  // run and does not depend on luck.
  wrong[0] ^= 1;
  EXPECT_THROW(aes_cbc_decrypt(wrong, h(kIv), aes_cbc_encrypt(key, h(kIv), "hello")), Error);
}

TEST(AesCbc, RejectsBadSizes) {
  // Each call below spoils one thing and keeps the rest valid, so the exception can be put down to
  // that one. The parentheses matter: Bytes(16, 1) is sixteen bytes of value 1, while braces would
  // make a list of two.
  const Bytes key16(16, 1), iv(16, 2);
  EXPECT_THROW(aes_cbc_encrypt(Bytes(15, 1), iv, "x"), Error);        // key length
  EXPECT_THROW(aes_cbc_encrypt(key16, Bytes(12, 2), "x"), Error);     // iv length
  EXPECT_THROW(aes_cbc_encrypt(key16, iv, "x", CbcPadding::None), Error);  // partial block
  EXPECT_THROW(aes_cbc_decrypt(key16, iv, Bytes(17, 0)), Error);      // partial block
  EXPECT_THROW(aes_cbc_decrypt(key16, iv, Bytes{}), Error);           // no padding block
}

TEST(AesGcm, SpecVectors) {
  struct Case {
    const char *key, *iv, *plain, *aad, *cipher, *tag;
  };
  // Test cases 1, 2 and 4 of the GCM submission to NIST.
  const std::vector<Case> cases = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
       "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
       "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
       "5bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    const GcmSealed s = aes_gcm_encrypt(h(c.key), h(c.iv), h(c.plain), h(c.aad));
    EXPECT_EQ(hex_encode(s.ciphertext), c.cipher);
    EXPECT_EQ(hex_encode(s.tag), c.tag);
    EXPECT_EQ(hex_encode(aes_gcm_decrypt(h(c.key), h(c.iv), h(c.cipher), h(c.tag), h(c.aad))), c.plain);
  }
}

TEST(AesGcm, TamperingAnyPartFailsAuthentication) {
  const Bytes key(32, 7), iv(12, 9);
  const Bytes sealed = aes_gcm_seal(key, iv, "attack at dawn", "hdr");
  // The untouched data must open first; otherwise the failures below would prove nothing.
  EXPECT_EQ(to_string(aes_gcm_open(key, iv, sealed, "hdr")), "attack at dawn");

  // True only for an Error with exactly this message. Success or another message gives false, and
  // a different exception type escapes and fails the test. All kinds of tampering must therefore
  // look alike to the caller.
  auto fails = [&](const Bytes& k, const Bytes& v, const Bytes& data, std::string_view aad) {
    try {
      aes_gcm_open(k, v, data, aad);
      return false;
    } catch (const Error& e) {
      return std::string(e.message()) == "aes-gcm: authentication failed";
    }
  };
  // Ciphertext and tag share one buffer, ciphertext first, so the first byte hits the one and the
  // last byte the other.
  Bytes flipped_ct = sealed;
  flipped_ct[0] ^= 0x01;
  Bytes flipped_tag = sealed;
  flipped_tag.back() ^= 0x80;
  Bytes other_iv = iv;
  other_iv[0] ^= 1;
  EXPECT_TRUE(fails(key, iv, flipped_ct, "hdr"));
  EXPECT_TRUE(fails(key, iv, flipped_tag, "hdr"));
  EXPECT_TRUE(fails(key, iv, sealed, "hdX"));
  EXPECT_TRUE(fails(key, other_iv, sealed, "hdr"));
  EXPECT_TRUE(fails(key, iv, Bytes(sealed.begin(), sealed.begin() + 10), "hdr"));  // shorter than a tag
  // Truncated tags are refused outright.
  EXPECT_THROW(aes_gcm_decrypt(key, iv, Bytes(14, 0), Bytes(12, 0)), Error);
}

}  // namespace
}  // namespace velmar::base::crypto

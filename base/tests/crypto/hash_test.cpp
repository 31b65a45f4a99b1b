/*
 * Compares SHA-1, SHA-256 and HMAC with published answers, then holds the incremental hashers to
 * the one-shot results. The incremental objects take any number of updates and a single finish,
 * after which they refuse further use.
 */
#include "base/crypto/hash.hpp"

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"

namespace velmar::base::crypto {
namespace {

// 56 bytes, or 448 bits. With the padding byte and the 8-byte length this makes 65, one more than
// a block of 64, so the hash has to run over two blocks.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(Hash, KnownAnswers) {
  // FIPS 180 examples.
  EXPECT_EQ(hex_encode(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_encode(sha1(k448)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(k448), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Hash, IncrementalMatchesOneShotAcrossSplits) {
  // The first and last split leave one of the two updates empty, which must not change the digest.
  for (std::size_t split : {std::size_t{0}, std::size_t{1}, std::size_t{27}, k448.size()}) {
    Sha256 h;
    h.update(std::string_view(k448).substr(0, split)).update(std::string_view(k448).substr(split));
    EXPECT_EQ(h.finish(), sha256(k448)) << split;
    Sha1 h1;
    h1.update(std::string_view(k448).substr(0, split)).update(std::string_view(k448).substr(split));
    EXPECT_EQ(h1.finish(), sha1(k448)) << split;
  }
  // Finishing without any update is allowed; a second finish or a later update must throw instead
  // of returning a digest of spent state.
  Sha256 h;
  h.finish();
  EXPECT_THROW(h.finish(), Error);
  EXPECT_THROW(h.update("x"), Error);
}

TEST(Hmac, Rfc4231AndRfc2202Vectors) {
  const std::string key0b(20, '\x0b');
  // 131 bytes exceed the 64-byte block of SHA-256.
  const std::string key_long(131, '\xaa');
  EXPECT_EQ(hex_encode(hmac_sha256(key0b, "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hex_encode(hmac_sha256(key_long, "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex_encode(hmac_sha1(key0b, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex_encode(hmac_sha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // The empty key is a valid key, not "no key".
  EXPECT_EQ(hex_encode(hmac_sha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace velmar::base::crypto

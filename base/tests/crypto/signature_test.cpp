#include "base/crypto/signature.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"

namespace velmar::base::crypto {
namespace {

using S = SignatureScheme;

// Generating RSA keys is slow; one per test program is enough.
const PrivateKey& rsa_key() {
  static const PrivateKey k = PrivateKey::generate_rsa(2048);
  return k;
}
const PrivateKey& ec_key() {
  static const PrivateKey k = PrivateKey::generate_ec_p256();
  return k;
}

const PrivateKey& other_rsa_key() {
  static const PrivateKey k = PrivateKey::generate_rsa(2048);
  return k;
}
const PrivateKey& other_ec_key() {
  static const PrivateKey k = PrivateKey::generate_ec_p256();
  return k;
}

Bytes bn_param(const PublicKey& k, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.native(), name, &bn), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

TEST(Signature, SignVerifyRoundTripsAndTamperingFails) {
  struct Case {
    const PrivateKey* key;
    S scheme;
    std::size_t fixed_size;  // 0: variable
  };
  const std::vector<Case> cases = {
      {&rsa_key(), S::RsaPkcs1Sha256, 256},
      {&rsa_key(), S::RsaPkcs1Sha384, 256},
      {&rsa_key(), S::RsaPssSha256, 256},
      {&ec_key(), S::EcdsaSha256Der, 0},
      {&ec_key(), S::EcdsaSha256Raw, 64},
  };
  const std::string msg = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ";
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.scheme));
    const PublicKey pub = c.key->public_key();
    const Bytes sig = c.key->sign(c.scheme, msg);
    if (c.fixed_size) {
      EXPECT_EQ(sig.size(), c.fixed_size);
    }
    EXPECT_TRUE(pub.verify(c.scheme, msg, sig));

    Bytes tampered = sig;
    tampered[tampered.size() / 2] ^= 0x01;
    EXPECT_FALSE(pub.verify(c.scheme, msg, tampered));
    EXPECT_FALSE(pub.verify(c.scheme, msg + "x", sig));
    EXPECT_FALSE(pub.verify(c.scheme, msg, Bytes(sig.begin(), sig.end() - 1)));
    EXPECT_FALSE(pub.verify(c.scheme, msg, Bytes{}));
    // A fresh key of the same type does not accept it.
    const PrivateKey& other = c.key->type() == KeyType::Rsa ? other_rsa_key() : other_ec_key();
    EXPECT_FALSE(other.public_key().verify(c.scheme, msg, sig));
  }
  // PKCS#1 v1.5 is deterministic; PSS and ECDSA are not.
  EXPECT_EQ(rsa_key().sign(S::RsaPkcs1Sha256, msg), rsa_key().sign(S::RsaPkcs1Sha256, msg));
  EXPECT_NE(rsa_key().sign(S::RsaPssSha256, msg), rsa_key().sign(S::RsaPssSha256, msg));
  // The PKCS#1 and PSS encodings are not interchangeable, and neither are the two digests.
  EXPECT_FALSE(rsa_key().public_key().verify(S::RsaPssSha256, msg, rsa_key().sign(S::RsaPkcs1Sha256, msg)));
  EXPECT_FALSE(rsa_key().public_key().verify(S::RsaPkcs1Sha384, msg, rsa_key().sign(S::RsaPkcs1Sha256, msg)));
  EXPECT_FALSE(rsa_key().public_key().verify(S::RsaPkcs1Sha256, msg, rsa_key().sign(S::RsaPkcs1Sha384, msg)));
  EXPECT_NE(rsa_key().sign(S::RsaPkcs1Sha384, msg), rsa_key().sign(S::RsaPkcs1Sha256, msg));
}

TEST(Signature, SchemeMustFitTheKey) {
  EXPECT_THROW(rsa_key().sign(S::EcdsaSha256Raw, "m"), Error);
  EXPECT_THROW(ec_key().sign(S::RsaPkcs1Sha256, "m"), Error);
  EXPECT_THROW(ec_key().public_key().verify(S::RsaPssSha256, "m", Bytes(256, 0)), Error);
}

TEST(Signature, DerAndRawEcdsaAreDistinctEncodings) {
  const PublicKey pub = ec_key().public_key();
  const Bytes der = ec_key().sign(S::EcdsaSha256Der, "m");
  const Bytes raw = ec_key().sign(S::EcdsaSha256Raw, "m");
  EXPECT_EQ(der[0], 0x30);  // DER SEQUENCE
  EXPECT_FALSE(pub.verify(S::EcdsaSha256Raw, "m", der));
  EXPECT_FALSE(pub.verify(S::EcdsaSha256Der, "m", raw));
}

TEST(Signature, PemAndDerKeysRoundTrip) {
  for (const PrivateKey* key : {&rsa_key(), &ec_key()}) {
    const std::string pem = key->to_pem();
    EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    const PrivateKey again = PrivateKey::from_pem(pem);
    const std::string pub_pem = key->public_key().to_pem();
    EXPECT_NE(pub_pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
    const PublicKey pub = PublicKey::from_pem(pub_pem);
    const S scheme = key->type() == KeyType::Rsa ? S::RsaPkcs1Sha256 : S::EcdsaSha256Raw;
    EXPECT_TRUE(pub.verify(scheme, "data", again.sign(scheme, "data")));

    // SubjectPublicKeyInfo DER is the base64 body of the PEM.
    std::string body;
    for (std::size_t pos = pub_pem.find('\n') + 1; pos < pub_pem.size();) {
      const std::size_t eol = pub_pem.find('\n', pos);
      const std::string line = pub_pem.substr(pos, eol - pos);
      if (line.rfind("-----", 0) == 0) break;
      body += line;
      pos = eol + 1;
    }
    const PublicKey from_der = PublicKey::from_der(base64_decode(body));
    EXPECT_TRUE(from_der.verify(scheme, "data", again.sign(scheme, "data")));
  }
}

TEST(Signature, BadKeysGiveErrorsThatDoNotQuoteThem) {
  const std::string planted = "-----BEGIN PRIVATE KEY-----\nU0VDUkVULVBMQU5URUQ=\n-----END PRIVATE KEY-----\n";
  try {
    PrivateKey::from_pem(planted);
    ADD_FAILURE() << "accepted garbage";
  } catch (const Error& e) {
    const std::string all = e.one_line();
    EXPECT_EQ(all.find("U0VDUkVU"), std::string::npos) << all;
  }
  EXPECT_THROW(PublicKey::from_pem("not a key"), Error);
  EXPECT_THROW(PublicKey::from_der(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), Error);
  EXPECT_THROW(PrivateKey::from_pem("-----BEGIN ENCRYPTED PRIVATE KEY-----\nAA==\n-----END ENCRYPTED PRIVATE KEY-----\n"),
               Error);
}

TEST(Signature, JwkComponents) {
  // RSA: n and e as big-endian bytes.
  const PublicKey rsa_pub = rsa_key().public_key();
  const PublicKey rsa_jwk =
      PublicKey::rsa_from_components(bn_param(rsa_pub, OSSL_PKEY_PARAM_RSA_N), bn_param(rsa_pub, OSSL_PKEY_PARAM_RSA_E));
  EXPECT_TRUE(rsa_jwk.verify(S::RsaPkcs1Sha256, "jwt", rsa_key().sign(S::RsaPkcs1Sha256, "jwt")));
  EXPECT_EQ(rsa_jwk.to_pem(), rsa_pub.to_pem());

  // P-256: the uncompressed point 04 || x || y.
  const PublicKey ec_pub = ec_key().public_key();
  std::uint8_t point[65];
  std::size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(ec_pub.native(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len), 1);
  ASSERT_EQ(len, 65u);
  const Bytes x(point + 1, point + 33), y(point + 33, point + 65);
  const PublicKey ec_jwk = PublicKey::ec_p256_from_components(x, y);
  EXPECT_TRUE(ec_jwk.verify(S::EcdsaSha256Raw, "jwt", ec_key().sign(S::EcdsaSha256Raw, "jwt")));

  // A point off the curve, or components of the wrong size, are refused.
  Bytes bad_y = y;
  bad_y[31] ^= 1;
  EXPECT_THROW(PublicKey::ec_p256_from_components(x, bad_y), Error);
  EXPECT_THROW(PublicKey::ec_p256_from_components(Bytes(31, 1), y), Error);
  EXPECT_THROW(PublicKey::rsa_from_components(Bytes{}, Bytes{1, 0, 1}), Error);
}

}  // namespace
}  // namespace velmar::base::crypto

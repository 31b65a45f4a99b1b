// RSA and ECDSA signatures over SHA-256 (RS384 over SHA-384) (OpenSSL EVP). Keys are copyable
// handles to immutable OpenSSL keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/bytes.hpp"

struct evp_pkey_st;

namespace velmar::base::crypto {

enum class SignatureScheme {
  RsaPkcs1Sha256,  // RSASSA-PKCS1-v1_5 (JWS RS256)
  RsaPkcs1Sha384,  // RSASSA-PKCS1-v1_5 with SHA-384 (JWS RS384)
  RsaPssSha256,    // RSASSA-PSS, MGF1-SHA-256, salt of 32 bytes (JWS PS256)
  EcdsaSha256Der,  // ECDSA, signature as DER SEQUENCE { r, s }
  EcdsaSha256Raw,  // ECDSA, signature as r || s, each padded to the curve size (JWS ES256)
};

enum class KeyType { Rsa, Ec };

class PublicKey {
 public:
  // SubjectPublicKeyInfo ("PUBLIC KEY"), PKCS#1 ("RSA PUBLIC KEY") or an X.509
  // certificate ("CERTIFICATE"), whose key is taken.
  static PublicKey from_pem(std::string_view pem);
  // DER SubjectPublicKeyInfo.
  static PublicKey from_der(ByteView der);
  // JWK-style components: big-endian unsigned integers (n and e of an RSA key;
  // x and y of a P-256 point, 32 bytes each).
  static PublicKey rsa_from_components(ByteView modulus, ByteView exponent);
  static PublicKey ec_p256_from_components(ByteView x, ByteView y);

  KeyType type() const;
  std::string to_pem() const;  // SubjectPublicKeyInfo

  // False when the signature does not match (a malformed signature included).
  // Throws when the scheme does not fit the key type.
  bool verify(SignatureScheme scheme, ByteView message, ByteView signature) const;

  evp_pkey_st* native() const noexcept { return key_.get(); }

 private:
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  friend class PrivateKey;
  std::shared_ptr<evp_pkey_st> key_;
};

class PrivateKey {
 public:
  // PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY") or SEC 1 ("EC PRIVATE
  // KEY"); encrypted keys are refused. Error texts never quote the key.
  static PrivateKey from_pem(std::string_view pem);
  // DER PKCS#8 (or the traditional form of the key's type).
  static PrivateKey from_der(ByteView der);
  // Fresh keys (tests, throwaway identities).
  static PrivateKey generate_rsa(int bits = 2048);
  static PrivateKey generate_ec_p256();

  KeyType type() const;
  PublicKey public_key() const;
  // PKCS#8 PEM. It holds the secret key: write it only to private files.
  std::string to_pem() const;

  // Throws when the scheme does not fit the key type.
  Bytes sign(SignatureScheme scheme, ByteView message) const;

  evp_pkey_st* native() const noexcept { return key_.get(); }

 private:
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace velmar::base::crypto

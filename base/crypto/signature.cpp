/*
 * Loads, builds, writes and generates RSA and EC keys, and signs and verifies with them through
 * OpenSSL's EVP interface. Each way of making a key ends in a raw EVP_PKEY that own() puts under
 * shared ownership. Signing and verifying follow the same steps: check that the scheme fits the
 * key, set up a digest context, set the padding, then run the operation. OpenSSL handles ECDSA
 * signatures in DER, so the raw r || s scheme is converted before verifying and after signing.
 */
#include "base/crypto/signature.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "base/crypto/openssl_error.hpp"

namespace velmar::base::crypto {
namespace {

using detail::throw_openssl;

// Takes over the caller's reference; the key is freed with the last handle. If allocating the
// shared state throws, the key is freed as well.
std::shared_ptr<evp_pkey_st> own(EVP_PKEY* k) { return std::shared_ptr<evp_pkey_st>(k, EVP_PKEY_free); }

// These deleters let the functions below throw at any step without leaking the OpenSSL object they
// hold.
struct BioFree { void operator()(BIO* b) const noexcept { BIO_free(b); } };
using Bio = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); } };
struct PkeyCtxFree { void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); } };
struct BnFree { void operator()(BIGNUM* b) const noexcept { BN_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct SigFree { void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); } };
using EcSig = std::unique_ptr<ECDSA_SIG, SigFree>;

// The BIO reads the caller's bytes in place, so `data` must outlive it.
Bio mem_bio(ByteView data) {
  Bio b(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!b) throw_openssl("out of memory");
  return b;
}

// Decodes a key with OpenSSL's decoders. `input` is "PEM" or "DER"; `selection`
// picks public keys or key pairs. No passphrase callback is set, so an
// encrypted key fails rather than prompting.
EVP_PKEY* decode(ByteView data, const char* input, int selection) {
  // The decoder context keeps the address of this variable and stores the key there during
  // OSSL_DECODER_from_data. On failure the function returns null and leaves OpenSSL's errors
  // queued, so that the caller's throw_openssl can report the reason.
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, input, nullptr, nullptr, selection, nullptr, nullptr);
  if (dctx == nullptr) return nullptr;
  const unsigned char* p = data.data();
  std::size_t len = data.size();
  const int ok = OSSL_DECODER_from_data(dctx, &p, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1) {
    EVP_PKEY_free(pkey);
    return nullptr;
  }
  return pkey;
}

KeyType type_of(const EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS: return KeyType::Rsa;
    case EVP_PKEY_EC: return KeyType::Ec;
  }
  throw Error("unsupported key type (only RSA and EC keys are used)");
}

// Throws when scheme and key are of different kinds, in either direction. A scheme not listed here
// counts as ECDSA, so a new RSA scheme must be added to this test.
void check_scheme(const EVP_PKEY* k, SignatureScheme scheme) {
  const KeyType t = type_of(k);
  const bool rsa = scheme == SignatureScheme::RsaPkcs1Sha256 || scheme == SignatureScheme::RsaPkcs1Sha384 ||
                   scheme == SignatureScheme::RsaPssSha256;
  if (rsa != (t == KeyType::Rsa))
    throw Error(rsa ? "an RSA signature scheme needs an RSA key" : "an ECDSA signature scheme needs an EC key");
}

// Every scheme but the SHA-384 one gets SHA-256; a scheme with another digest needs its own case.
const EVP_MD* digest_of(SignatureScheme scheme) {
  return scheme == SignatureScheme::RsaPkcs1Sha384 ? EVP_sha384() : EVP_sha256();
}

// Rounds the key's bits up to whole bytes, the width of r and of s in a raw signature: 256 bits
// give 263 / 8 = 32, and 521 bits give 528 / 8 = 66.
std::size_t ec_field_bytes(const EVP_PKEY* k) {
  return static_cast<std::size_t>(EVP_PKEY_get_bits(k) + 7) / 8;
}

// Must run after the digest context is initialised, which is what supplies `pctx`, and before
// signing or verifying. The other schemes need no settings: PKCS #1 v1.5 is the default for RSA
// keys, and ECDSA has no padding.
void set_padding(EVP_PKEY_CTX* pctx, SignatureScheme scheme, bool verifying) {
  if (scheme != SignatureScheme::RsaPssSha256) return;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 ||
      // Signing uses the digest-sized salt; verifying reads the salt length
      // from the signature, as peers choose it.
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, verifying ? RSA_PSS_SALTLEN_AUTO : RSA_PSS_SALTLEN_DIGEST) != 1)
    throw_openssl("setting up RSA-PSS failed");
}

// r || s (each `n` bytes) to DER; nullopt when the length is wrong.
std::optional<Bytes> raw_to_der(ByteView raw, std::size_t n) {
  // A P-256 signature must be exactly 64 bytes. A wrong length is treated as a bad signature, not
  // as an error, so verify() can return false.
  if (raw.size() != 2 * n) return std::nullopt;
  EcSig sig(ECDSA_SIG_new());
  Bn r(BN_bin2bn(raw.data(), static_cast<int>(n), nullptr));
  Bn s(BN_bin2bn(raw.data() + n, static_cast<int>(n), nullptr));
  // On success the signature object takes ownership of r and s, so they are released only
  // afterwards. Releasing them earlier would leak both if this call failed.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) throw_openssl("out of memory");
  r.release();
  s.release();
  // The first call only measures. The second writes through `p` and moves it forward, which is why
  // it gets a copy of the buffer's address.
  const int len = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (len <= 0) throw_openssl("encoding an ECDSA signature failed");
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  i2d_ECDSA_SIG(sig.get(), &p);
  return der;
}

Bytes der_to_raw(ByteView der, std::size_t n) {
  const unsigned char* p = der.data();
  EcSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) throw_openssl("decoding an ECDSA signature failed");
  Bytes raw(2 * n);
  // DER drops leading zero bytes, so a value may be shorter than the field. The padded form
  // restores them: a 31-byte r is written as one zero byte and then its 31 bytes. A value too
  // large for `n` bytes gives a negative result.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), static_cast<int>(n)) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + n, static_cast<int>(n)) < 0)
    throw_openssl("encoding an ECDSA signature failed");
  return raw;
}

// Runs `write` on a memory BIO and returns what it wrote. `write` must return 1 on success, as
// OpenSSL's PEM writers do.
std::string pem_of(const std::function<int(BIO*)>& write, const char* what) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw_openssl(fmt::format("writing the {} failed", what));
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into the string before the BIO
  // is freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// Builds a public key from the parameters collected in `bld`. It does not free `bld`, even when it
// throws; that stays with the caller, who also owns the returned key.
EVP_PKEY* from_params(const char* type, OSSL_PARAM_BLD* bld, const char* what) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  const bool ok = params != nullptr && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Freed before the result is checked, so that the throw below does not leak it. Null is accepted
  // here.
  OSSL_PARAM_free(params);
  if (!ok) throw_openssl(fmt::format("invalid {} public key", what));
  return pkey;
}

}  // namespace

PublicKey PublicKey::from_pem(std::string_view pem) {
  // A certificate is accepted in place of a bare key. The marker may stand anywhere in the text,
  // so leading lines do not matter.
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    Bio bio = mem_bio(pem);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) throw_openssl("invalid certificate PEM");
    // Returns a reference of its own, so the certificate can be freed at once and the key stays
    // valid.
    EVP_PKEY* k = X509_get_pubkey(cert);
    X509_free(cert);
    if (k == nullptr) throw_openssl("the certificate has no usable public key");
    return PublicKey(own(k));
  }
  EVP_PKEY* k = decode(pem, "PEM", EVP_PKEY_PUBLIC_KEY);
  if (k == nullptr) throw_openssl("invalid public key PEM");
  return PublicKey(own(k));
}

PublicKey PublicKey::from_der(ByteView der) {
  EVP_PKEY* k = decode(der, "DER", EVP_PKEY_PUBLIC_KEY);
  if (k == nullptr) throw_openssl("invalid public key DER");
  return PublicKey(own(k));
}

PublicKey PublicKey::rsa_from_components(ByteView modulus, ByteView exponent) {
  if (modulus.empty() || exponent.empty()) throw Error("invalid RSA public key: empty modulus or exponent");
  // Both numbers are read as unsigned big-endian: the exponent bytes 01 00 01 give 65537. The
  // builder keeps pointers to n and e until from_params converts it, so they must live until then.
  Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!n || !e || bld == nullptr || OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    throw_openssl("out of memory");
  }
  EVP_PKEY* k = nullptr;
  // The builder is a raw pointer and from_params throws on a bad key, so it is freed here on that
  // path and below on the normal one.
  try {
    k = from_params("RSA", bld, "RSA");
  } catch (...) {
    OSSL_PARAM_BLD_free(bld);
    throw;
  }
  OSSL_PARAM_BLD_free(bld);
  return PublicKey(own(k));
}

PublicKey PublicKey::ec_p256_from_components(ByteView x, ByteView y) {
  // The width is fixed: a coordinate whose leading zero bytes were stripped is refused, and the
  // caller must pad it on the left to 32 bytes.
  if (x.size() != 32 || y.size() != 32) throw Error("invalid P-256 public key: x and y must be 32 bytes each");
  // Holds 1 + 32 + 32 = 65 bytes. The builder refers to this buffer without copying it, so it must
  // stay unchanged until from_params has run.
  Bytes point;
  point.reserve(65);
  point.push_back(0x04);  // uncompressed point
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr ||
      OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    OSSL_PARAM_BLD_free(bld);
    throw_openssl("out of memory");
  }
  EVP_PKEY* k = nullptr;
  try {
    k = from_params("EC", bld, "P-256");
  } catch (...) {
    OSSL_PARAM_BLD_free(bld);
    throw;
  }
  OSSL_PARAM_BLD_free(bld);
  // Ownership is taken before the curve check, so a throw there frees the key; `k` is only
  // borrowed from here on.
  auto key = own(k);
  // A point off the curve would make verification meaningless.
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) throw_openssl("invalid P-256 public key: point not on the curve");
  return PublicKey(std::move(key));
}

KeyType PublicKey::type() const { return type_of(key_.get()); }

std::string PublicKey::to_pem() const {
  return pem_of([this](BIO* b) { return PEM_write_bio_PUBKEY(b, key_.get()); }, "public key");
}

// Returns false for a signature that does not match or is malformed, and throws when the scheme
// does not fit the key or the setup fails.
bool PublicKey::verify(SignatureScheme scheme, ByteView message, ByteView signature) const {
  check_scheme(key_.get(), scheme);
  // Owns the converted bytes that `sig` points to. It is declared outside the branch because it
  // must live until EVP_DigestVerify has read them.
  Bytes der_holder;
  ByteView sig = signature;
  if (scheme == SignatureScheme::EcdsaSha256Raw) {
    auto der = raw_to_der(signature, ec_field_bytes(key_.get()));
    if (!der) return false;
    der_holder = std::move(*der);
    sig = der_holder;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Set by EVP_DigestVerifyInit and owned by `ctx`, so it is not freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(scheme), nullptr, key_.get()) != 1)
    throw_openssl("signature verification setup failed");
  set_padding(pctx, scheme, true);
  const int rc = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size());
  // A failed verification leaves entries in the queue, which a later, unrelated throw_openssl
  // would report as its cause.
  detail::clear_openssl_errors();
  // OpenSSL returns 0 for a mismatch and may return a negative value for other failures, so a
  // plain truth test would accept the latter.
  return rc == 1;
}

PrivateKey PrivateKey::from_pem(std::string_view pem) {
  // Looks for the markers of both encrypted forms, PKCS #8 and the older PEM header, so that the
  // caller gets a clear message instead of a general decoding failure.
  if (pem.find("BEGIN ENCRYPTED") != std::string_view::npos ||
      pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos)
    throw Error("encrypted private keys are not supported; give the key unencrypted");
  EVP_PKEY* k = decode(pem, "PEM", EVP_PKEY_KEYPAIR);
  if (k == nullptr) throw_openssl("invalid private key PEM");
  return PrivateKey(own(k));
}

PrivateKey PrivateKey::from_der(ByteView der) {
  EVP_PKEY* k = decode(der, "DER", EVP_PKEY_KEYPAIR);
  if (k == nullptr) throw_openssl("invalid private key DER");
  return PrivateKey(own(k));
}

PrivateKey PrivateKey::generate_rsa(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (k == nullptr) throw_openssl("RSA key generation failed");
  return PrivateKey(own(k));
}

PrivateKey PrivateKey::generate_ec_p256() {
  // The same curve that ec_p256_from_components names "prime256v1".
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) throw_openssl("EC key generation failed");
  return PrivateKey(own(k));
}

KeyType PrivateKey::type() const { return type_of(key_.get()); }

PublicKey PrivateKey::public_key() const {
  // Round-trip through DER so the public handle holds no private material.
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer, which is then freed with OPENSSL_free.
  // Parsing advances its pointer, so it works on the copy `p` and `der` still holds the address to
  // free.
  const int len = i2d_PUBKEY(key_.get(), &der);
  if (len <= 0) throw_openssl("extracting the public key failed");
  const unsigned char* p = der;
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, len);
  OPENSSL_free(der);
  if (k == nullptr) throw_openssl("extracting the public key failed");
  return PublicKey(own(k));
}

std::string PrivateKey::to_pem() const {
  return pem_of(
      [this](BIO* b) { return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr); },
      "private key");
}

Bytes PrivateKey::sign(SignatureScheme scheme, ByteView message) const {
  check_scheme(key_.get(), scheme);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, digest_of(scheme), nullptr, key_.get()) != 1)
    throw_openssl("signing setup failed");
  set_padding(pctx, scheme, false);
  std::size_t len = 0;
  // With a null buffer this only asks for the largest possible size and signs nothing.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1)
    throw_openssl("signing failed");
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    throw_openssl("signing failed");
  // The second call sets `len` to the size really written. An ECDSA signature in DER varies in
  // length: for P-256 the limit is 72 bytes and many are shorter, and the unused tail must not be
  // returned.
  sig.resize(len);
  if (scheme == SignatureScheme::EcdsaSha256Raw) return der_to_raw(sig, ec_field_bytes(key_.get()));
  return sig;
}

}  // namespace velmar::base::crypto

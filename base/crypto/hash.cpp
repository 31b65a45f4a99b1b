/*
 * Computes SHA-1, SHA-256 and HMAC digests through OpenSSL, and holds the error helpers that other
 * OpenSSL code in this namespace uses. One-shot functions go through a template that fixes the
 * digest size. The incremental classes share three helpers to create, feed and finish a context. A
 * null context pointer marks a hash that is finished or moved from, and the helpers turn any
 * further use of it into an Error.
 */
#include "base/crypto/hash.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "base/crypto/encoding.hpp"
#include "base/crypto/openssl_error.hpp"

namespace velmar::base::crypto {

namespace detail {

void clear_openssl_errors() noexcept { ERR_clear_error(); }

// Takes the oldest queued error, then empties the queue. With nothing queued, the Error carries
// the message alone, without a cause.
void throw_openssl(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // OpenSSL may have no reason text for a code; the formatted code in buf then stands in as the
  // cause.
  const char* reason = ERR_reason_error_string(code);
  throw Error(std::string(what), {reason != nullptr ? std::string(reason) : std::string(buf)});
}

}  // namespace detail

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data, const char* name) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // The length test catches a digest whose size does not match N, which would otherwise return a
  // partly filled array.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    detail::throw_openssl(std::string(name) + " failed");
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hmac(const EVP_MD* md, ByteView key, ByteView data, const char* name) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; give it a valid address for the empty key.
  static const std::uint8_t kEmpty = 0;
  const void* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(md, k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) == nullptr ||
      len != N)
    detail::throw_openssl(std::string(name) + " failed");
  return out;
}

// Returns a context the caller must free. Freeing null is allowed, so a failed allocation and a
// failed init share one path.
EVP_MD_CTX* new_ctx(const EVP_MD* md, const char* name) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    detail::throw_openssl(std::string(name) + " init failed");
  }
  return ctx;
}

void update_ctx(EVP_MD_CTX* ctx, ByteView data, const char* name) {
  if (ctx == nullptr) throw Error(std::string(name) + ": update after finish");
  if (EVP_DigestUpdate(ctx, data.data(), data.size()) != 1)
    detail::throw_openssl(std::string(name) + " update failed");
}

// Takes the pointer by reference so that it can be cleared. The context is freed and nulled before
// the result is checked, so even a failed finish leaves the object finished and its destructor has
// nothing left to free.
template <std::size_t N>
std::array<std::uint8_t, N> finish_ctx(EVP_MD_CTX*& ctx, const char* name) {
  if (ctx == nullptr) throw Error(std::string(name) + ": finish called twice");
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  const int ok = EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  ctx = nullptr;
  if (ok != 1 || len != N) detail::throw_openssl(std::string(name) + " finish failed");
  return out;
}

}  // namespace

// Fetched once, as the legacy getter would look it up on every use.
const EVP_MD* fetched_sha1() {
  // Initialised once, also when several threads arrive together. The fetched digest is kept for
  // the life of the process and so is not freed.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return m ? m : EVP_sha1();
  }();
  return md;
}

Sha1Digest sha1(ByteView data) { return digest<20>(fetched_sha1(), data, "sha-1"); }
Sha256Digest sha256(ByteView data) { return digest<32>(EVP_sha256(), data, "sha-256"); }
std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

Sha1Digest hmac_sha1(ByteView key, ByteView data) { return hmac<20>(EVP_sha1(), key, data, "hmac-sha1"); }
Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  return hmac<32>(EVP_sha256(), key, data, "hmac-sha256");
}

Sha256::Sha256() : ctx_(new_ctx(EVP_sha256(), "sha-256")) {}
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
// The source is left with a null context: it can be destroyed or assigned to, but update() and
// finish() on it throw.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // Without this test, a self-move would free the context it is about to keep.
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}
Sha256& Sha256::update(ByteView data) {
  update_ctx(ctx_, data, "sha-256");
  return *this;
}
Sha256Digest Sha256::finish() { return finish_ctx<32>(ctx_, "sha-256"); }

Sha1::Sha1() : ctx_(new_ctx(EVP_sha1(), "sha-1")) {}
Sha1::~Sha1() { EVP_MD_CTX_free(ctx_); }
Sha1::Sha1(Sha1&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Sha1& Sha1::operator=(Sha1&& o) noexcept {
  if (this != &o) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}
Sha1& Sha1::update(ByteView data) {
  update_ctx(ctx_, data, "sha-1");
  return *this;
}
Sha1Digest Sha1::finish() { return finish_ctx<20>(ctx_, "sha-1"); }

}  // namespace velmar::base::crypto

/*
 * Encrypts and decrypts byte strings with AES in CBC and GCM mode through OpenSSL's EVP interface.
 * The key length picks the AES variant, and failures surface as exceptions. Both CBC directions
 * share one routine, while GCM has a function for each, plus a seal and open pair that keeps
 * ciphertext and tag in one string. Each call makes its own cipher context, so no cipher state
 * carries over from one message to the next.
 */
#include "base/crypto/cipher.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include <memory>

#include "base/crypto/openssl_error.hpp"

namespace velmar::base::crypto {
namespace {

// Ties the context to scope, so that it is also freed when one of the many throws below leaves the
// function.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx new_ctx(const char* what) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) detail::throw_openssl(fmt::format("{}: out of memory", what));
  return ctx;
}

// Fetched once: the legacy getters make OpenSSL 3 look the algorithm up on
// every initialisation (locks and name compares, most of a short message's
// cost). Kept for the life of the process.
const EVP_CIPHER* fetched(const char* name) {
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!c) detail::throw_openssl(fmt::format("{}: not available", name));
  return c;
}

// Each length has its own static, so a variant is fetched on first use. Initialisation of a local
// static is thread-safe, and if the fetch throws, the next call tries again.
const EVP_CIPHER* cbc_cipher(std::size_t key_len) {
  switch (key_len) {
    case 16: {
      static const EVP_CIPHER* c = fetched("AES-128-CBC");
      return c;
    }
    case 24: {
      static const EVP_CIPHER* c = fetched("AES-192-CBC");
      return c;
    }
    case 32: {
      static const EVP_CIPHER* c = fetched("AES-256-CBC");
      return c;
    }
  }
  throw Error(fmt::format("aes-cbc: key must be 16, 24 or 32 bytes, not {}", key_len));
}

const EVP_CIPHER* gcm_cipher(std::size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
  }
  throw Error(fmt::format("aes-gcm: key must be 16, 24 or 32 bytes, not {}", key_len));
}

// EVP takes lengths as int. The margin of 32 leaves room for the extra block, so the sum of the
// output lengths still fits an int.
int len_int(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT32_MAX) - 32) throw Error(fmt::format("{}: input too large", what));
  return static_cast<int>(n);
}

// With PKCS#7, encryption always adds 1 to 16 bytes: 20 bytes become 32, and 16 also become 32.
// Without padding the length stays the same.
Bytes cbc(bool encrypt, ByteView key, ByteView iv, ByteView in, CbcPadding padding) {
  const char* what = encrypt ? "aes-cbc encryption" : "aes-cbc decryption";
  const EVP_CIPHER* cipher = cbc_cipher(key.size());
  if (iv.size() != 16) throw Error(fmt::format("{}: iv must be 16 bytes, not {}", what, iv.size()));
  if ((padding == CbcPadding::None || !encrypt) && in.size() % 16 != 0)
    throw Error(fmt::format("{}: input of {} bytes is not a whole number of 16-byte blocks", what, in.size()));
  // Padded ciphertext holds at least one block, even for an empty message. Without padding, empty
  // input is allowed and gives empty output.
  if (!encrypt && padding == CbcPadding::Pkcs7 && in.empty())
    throw Error(fmt::format("{}: empty ciphertext", what));

  Ctx ctx = new_ctx(what);
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    detail::throw_openssl(fmt::format("{} failed", what));
  // Padding is on by default in OpenSSL, so it must be switched off explicitly for
  // CbcPadding::None, before the final call looks at it.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding == CbcPadding::Pkcs7 ? 1 : 0);

  // One spare block covers the padding when encrypting and the room EVP may ask for when
  // decrypting.
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n1, in.data(), len_int(in.size(), what)) != 1)
    detail::throw_openssl(fmt::format("{} failed", what));
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    // OpenSSL's error queue belongs to the thread; entries left behind would show up in a later,
    // unrelated failure.
    detail::clear_openssl_errors();
    // The only way a final block fails to decrypt is bad padding, which is
    // also what a wrong key usually looks like.
    throw Error(fmt::format("{}: bad padding (wrong key or corrupt data)", what));
  }
  // Decrypting 32 bytes that hold a 20-byte message gives n1 = 16 and n2 = 4, so the buffer of 48
  // shrinks to 20.
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

Bytes aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext, CbcPadding padding) {
  return cbc(true, key, iv, plaintext, padding);
}

Bytes aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext, CbcPadding padding) {
  return cbc(false, key, iv, ciphertext, padding);
}

// The caller must never use the same iv twice with one key: GCM loses both its secrecy and its
// authentication when that happens.
GcmSealed aes_gcm_encrypt(ByteView key, ByteView iv, ByteView plaintext, ByteView aad) {
  constexpr const char* what = "aes-gcm encryption";
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (iv.empty()) throw Error("aes-gcm encryption: empty iv");
  Ctx ctx = new_ctx(what);
  // The order is fixed: choose the cipher, set the iv length, then load key and iv. The default
  // length is 12 bytes, and an iv of another size would be misread if loaded before the length is
  // set.
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, len_int(iv.size(), what), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    detail::throw_openssl("aes-gcm encryption failed");
  int n = 0;
  // A null output marks the data as authenticated but not encrypted. It has to go in before any
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), len_int(aad.size(), what)) != 1)
    detail::throw_openssl("aes-gcm encryption failed");
  GcmSealed out;
  out.ciphertext.resize(plaintext.size() + 16);
  int n1 = 0, n2 = 0;
  // The tag can be read only after the final call has completed it.
  if (EVP_EncryptUpdate(ctx.get(), out.ciphertext.data(), &n1, plaintext.data(),
                        len_int(plaintext.size(), what)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.ciphertext.data() + n1, &n2) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.tag.data()) != 1)
    detail::throw_openssl("aes-gcm encryption failed");
  // GCM adds no padding, so this cuts the 16 spare bytes and leaves the ciphertext as long as the
  // plaintext.
  out.ciphertext.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

Bytes aes_gcm_decrypt(ByteView key, ByteView iv, ByteView ciphertext, ByteView tag, ByteView aad) {
  constexpr const char* what = "aes-gcm decryption";
  const EVP_CIPHER* cipher = gcm_cipher(key.size());
  if (iv.empty()) throw Error("aes-gcm decryption: empty iv");
  // A short tag would let forgeries through with far better odds.
  if (tag.size() != 16) throw Error(fmt::format("aes-gcm decryption: tag must be 16 bytes, not {}", tag.size()));
  Ctx ctx = new_ctx(what);
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, len_int(iv.size(), what), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1)
    detail::throw_openssl("aes-gcm decryption failed");
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), len_int(aad.size(), what)) != 1)
    detail::throw_openssl("aes-gcm decryption failed");
  // This buffer holds unverified plaintext until the final call succeeds; on failure the exception
  // discards it, and the caller gets none of it.
  Bytes out(ciphertext.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n1, ciphertext.data(), len_int(ciphertext.size(), what)) != 1)
    detail::throw_openssl("aes-gcm decryption failed");
  // The expected tag must be in place before the final call, which compares it. The const_cast is
  // there because the control function takes a mutable pointer; setting the tag only reads from
  // it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(tag.data())) != 1)
    detail::throw_openssl("aes-gcm decryption failed");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    detail::clear_openssl_errors();
    throw Error("aes-gcm: authentication failed");
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// The layout is ciphertext followed by the 16-byte tag, so 5 bytes of plaintext give 21. The iv is
// not included and must be kept by the caller.
Bytes aes_gcm_seal(ByteView key, ByteView iv, ByteView plaintext, ByteView aad) {
  GcmSealed s = aes_gcm_encrypt(key, iv, plaintext, aad);
  s.ciphertext.insert(s.ciphertext.end(), s.tag.begin(), s.tag.end());
  // A member of a local is not moved implicitly on return, so without std::move the bytes would be
  // copied.
  return std::move(s.ciphertext);
}

Bytes aes_gcm_open(ByteView key, ByteView iv, ByteView sealed, ByteView aad) {
  // Guards the unsigned subtraction below from wrapping. Exactly 16 bytes is valid and means an
  // empty message; shorter input reports the same error as a wrong tag.
  if (sealed.size() < 16) throw Error("aes-gcm: authentication failed");
  const std::size_t n = sealed.size() - 16;
  return aes_gcm_decrypt(key, iv, ByteView(sealed.data(), n), ByteView(sealed.data() + n, 16), aad);
}

}  // namespace velmar::base::crypto

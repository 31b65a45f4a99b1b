/*
 * Checks the signature of a callback and recovers the message from its encrypted body. Decryption
 * is a chain in which each step relies on the one before: key decoding, base64, AES-CBC, padding
 * removal, then the split into a 16-byte prefix, a 4-byte big-endian length, the message and the
 * receiver id. The two operations share no state, and decrypt_message does not look at the
 * signature, so the order of the two calls is up to the caller.
 */
#include "gateway/src/adapters/wecom/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/crypto/cipher.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/wecom/log_detail.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

namespace crypto = base::crypto;

constexpr std::size_t kBlock = 32;  // the scheme's PKCS#7 block

// The view borrows from b and the range is not checked here, so callers must have proved that from
// + len fits and must keep b alive.
std::string_view as_text(const crypto::Bytes& b, std::size_t from, std::size_t len) {
  return std::string_view(reinterpret_cast<const char*>(b.data()) + from, len);
}

crypto::Bytes decode_key(std::string_view encoding_aes_key) {
  crypto::Bytes key;
  try {
    // 43 characters of 6 bits carry 258 bits, two more than 32 bytes need. The added "=" fills the
    // last group of four, and the lenient setting concerns those two spare bits.
    key = crypto::base64_decode(std::string(encoding_aes_key) + "=", crypto::Base64Variant::Standard,
                                crypto::Base64Bits::Lenient);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("encoding_aes_key base64 decode failed: {}", e.message()));
  }
  if (key.size() != 32) throw base::Error(fmt::format("encoding_aes_key must decode to 32 bytes, got {}", key.size()));
  return key;
}

// The plaintext without its padding.
std::size_t unpadded_length(const crypto::Bytes& plain) {
  // An empty buffer maps to 0, which the next test refuses, so back() is not called on nothing.
  // For 64 bytes ending in twelve bytes of value 12, the result is 52.
  const std::size_t p = plain.empty() ? 0 : plain.back();
  if (p == 0 || p > kBlock || p > plain.size()) throw base::Error(fmt::format("invalid wecom padding value: {}", p));
  for (std::size_t i = plain.size() - p; i < plain.size(); ++i) {
    if (plain[i] != p) throw base::Error("invalid PKCS#7 padding: not all padding bytes match");
  }
  return plain.size() - p;
}

}  // namespace

std::string compute_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                              std::string_view encrypt) {
  // Sorting makes the digest independent of argument order: token "b", timestamp "2", nonce "1"
  // and ciphertext "a" are hashed as "12ab".
  std::array<std::string_view, 4> parts{token, timestamp, nonce, encrypt};
  std::sort(parts.begin(), parts.end());
  std::string joined;
  joined.reserve(token.size() + timestamp.size() + nonce.size() + encrypt.size());
  for (auto p : parts) joined += p;
  const auto digest = crypto::sha1(joined);
  return crypto::hex_encode(crypto::ByteView(digest.data(), digest.size()));
}

bool verify_signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                      std::string_view encrypt, std::string_view expected) {
  const std::string computed = compute_signature(token, timestamp, nonce, encrypt);
  VLOG_DEBUG(detail::kTarget, "signature comparison", base::log::kv("computed", computed),
             base::log::kv("expected", expected), base::log::kv("token_len", token.size()),
             base::log::kv("encrypt_len", encrypt.size()));
  return expected.size() == computed.size() && crypto::constant_time_equal(expected, computed);
}

std::string decrypt_message(std::string_view encoding_aes_key, std::string_view ciphertext, std::string_view corp_id) {
  const crypto::Bytes key = decode_key(encoding_aes_key);
  crypto::Bytes data;
  try {
    data = crypto::base64_decode(ciphertext);
  } catch (const base::Error& e) {
    throw base::Error(fmt::format("base64 decode failed: {}", e.message()));
  }
  // CBC works on whole 16-byte blocks, so any other length cannot be a ciphertext.
  if (data.empty() || data.size() % 16 != 0) {
    throw base::Error(fmt::format("ciphertext length {} not a multiple of 16", data.size()));
  }
  // The first 16 key bytes double as the IV. The cipher leaves the padding alone because pads here
  // run up to 32 bytes, more than the 16-byte AES block allows in ordinary PKCS#7; unpadded_length
  // removes them.
  const crypto::Bytes plain = crypto::aes_cbc_decrypt(crypto::ByteView(key.data(), 32), crypto::ByteView(key.data(), 16),
                                                      crypto::ByteView(data.data(), data.size()), crypto::CbcPadding::None);
  const std::size_t len = unpadded_length(plain);
  if (len < 20) throw base::Error("decrypted payload too short");
  const std::uint64_t n = (std::uint64_t{plain[16]} << 24) | (std::uint64_t{plain[17]} << 16) |
                          (std::uint64_t{plain[18]} << 8) | std::uint64_t{plain[19]};
  // 20 + n in 64 bits: a length field of 0xFFFFFFFF cannot wrap.
  if (20 + n > len) throw base::Error("msg_len exceeds payload size");
  // The receiver is whatever follows the message. With len 52 and n 20, the message is bytes 20 to
  // 39 and the receiver the twelve bytes from 40 on.
  const std::string_view receiver = as_text(plain, 20 + n, len - 20 - n);
  if (const auto bad = base::text::utf8_error(receiver)) {
    throw base::Error(fmt::format("corp_id not utf8: {}", bad->describe()));
  }
  if (receiver != corp_id) throw base::Error(fmt::format("corp_id mismatch: expected {}, got {}", corp_id, receiver));
  const std::string_view message = as_text(plain, 20, n);
  if (const auto bad = base::text::utf8_error(message)) {
    throw base::Error(fmt::format("message not utf8: {}", bad->describe()));
  }
  return std::string(message);
}

}  // namespace velmar::gateway::adapters::wecom

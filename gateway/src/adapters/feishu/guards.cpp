/*
 * Checks and decrypts incoming webhook data, and keeps two in-memory tables: keys already seen,
 * and request windows per client. Each table pairs a map by key with a set ordered by instant and
 * key. An instant that changes must change in both under the mutex, since the purge walks the set
 * from its oldest end and erases the map entries it names.
 */
#include "gateway/src/adapters/feishu/guards.hpp"

#include <chrono>
#include <exception>

#include "base/crypto/cipher.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

// Truncates, so 59.9 s counts as 59. The clock is read before the lock is taken, so another thread
// may have stored a later instant; that counts as 0 instead of wrapping to a huge unsigned number.
std::uint64_t whole_seconds(base::time::SteadyTime since, base::time::SteadyTime now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

bool is_header_text(std::string_view value) noexcept {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  return base::crypto::constant_time_equal(a, b);
}

bool verify_signature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                      std::string_view body, std::string_view signature) {
  std::string joined;
  joined.reserve(timestamp.size() + nonce.size() + encrypt_key.size() + body.size());
  joined.append(timestamp).append(nonce).append(encrypt_key).append(body);
  return constant_time_eq(base::crypto::sha256_hex(joined), signature);
}

std::variant<std::string, DecryptError> decrypt_event(std::string_view encrypt_key, std::string_view encrypted) {
  base::crypto::Bytes data;
  try {
    data = base::crypto::base64_decode(encrypted, base::crypto::Base64Variant::Standard);
  } catch (const std::exception& e) {
    return DecryptError{std::string("base64 decode failed: ") + e.what()};
  }
  // The first 16 bytes are the IV. Exactly 16 bytes pass this test and are refused below for
  // having no ciphertext.
  if (data.size() < 16) return DecryptError{"encrypted data too short"};
  const auto key = base::crypto::sha256(encrypt_key);
  const base::crypto::ByteView iv(data.data(), 16);
  const base::crypto::ByteView cipher(data.data() + 16, data.size() - 16);
  if (cipher.size() == 0) return DecryptError{"aes decrypt failed: no ciphertext after the IV"};
  // CBC works on whole 16-byte blocks: 36 bytes of data leave 20 after the IV and are refused
  // here.
  if (cipher.size() % 16 != 0)
    return DecryptError{"aes decrypt failed: ciphertext is not a whole number of 16-byte blocks"};
  base::crypto::Bytes plain;
  try {
    plain = base::crypto::aes_cbc_decrypt(key, iv, cipher, base::crypto::CbcPadding::Pkcs7);
  } catch (const std::exception& e) {
    return DecryptError{std::string("aes decrypt failed: ") + e.what()};
  }
  std::string text(plain.begin(), plain.end());
  if (auto bad = base::text::utf8_error(text)) return DecryptError{"decrypted data not utf8: " + bad->describe()};
  return text;
}

DedupeCache::DedupeCache(std::uint64_t ttl_secs, const base::time::Clock& clock, std::size_t max_entries)
    : ttl_secs_(ttl_secs), max_entries_(max_entries), clock_(&clock) {}

bool DedupeCache::is_duplicate(const std::string& key) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  if (entries_.size() >= max_entries_) {
    // The age index is ordered by instant: every key after the first young
    // one is young too.
    while (!by_age_.empty() && whole_seconds(by_age_.begin()->first, now) >= ttl_secs_) {
      // The map entry goes first, because its key is read from the set node that the next line
      // destroys.
      entries_.erase(by_age_.begin()->second);
      by_age_.erase(by_age_.begin());
    }
  }
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // An expired key may still be in the map, as the purge runs only at the size limit, so age is
    // tested here too. With a TTL of 0 no key is a duplicate.
    if (whole_seconds(it->second, now) < ttl_secs_) return true;
    // The set is searched by the old instant, so this must precede the overwrite of it->second.
    by_age_.erase({it->second, key});
    it->second = now;
  } else {
    entries_.emplace(key, now);
  }
  by_age_.emplace(now, key);
  return false;
}

std::size_t DedupeCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

RateLimiter::RateLimiter(const base::time::Clock& clock) : clock_(&clock) {}

bool RateLimiter::check(const std::string& client) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  if (windows_.size() > kPurgeAbove) {
    while (!by_age_.empty() && whole_seconds(by_age_.begin()->first, now) >= kWindowSecs) {
      windows_.erase(by_age_.begin()->second);
      by_age_.erase(by_age_.begin());
    }
  }
  auto it = windows_.find(client);
  if (it == windows_.end()) {
    // A new window starts at 0 because the call falls through to the increment below, which counts
    // this request.
    it = windows_.emplace(client, Window{0, now}).first;
    by_age_.emplace(now, client);
  }
  auto& w = it->second;
  if (whole_seconds(w.start, now) < kWindowSecs) {
    ++w.count;
    // The 120th request in a window passes and the 121st is refused.
    return w.count > kMaxRequests;
  }
  // Needs the old start, so it comes before w.start changes.
  by_age_.erase({w.start, client});
  // The request that opens the new window is its first.
  w.count = 1;
  w.start = now;
  by_age_.emplace(now, client);
  return false;
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mu_);
  return windows_.size();
}

std::variant<media::CompressedImage, media::ImageError> resize_and_compress(std::string_view bytes) {
  return media::resize_and_compress(bytes, media::GifPolicy::PassEvery);
}

}  // namespace velmar::gateway::adapters::feishu

// The small guards of the Feishu intake: the request signature, the
// constant-time comparison, the decryption of encrypted bodies, the
// de-duplication cache, the per-client rate limiter and the image shrink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/time/clock.hpp"
#include "gateway/src/media/media.hpp"

namespace velmar::gateway::adapters::feishu {

// Whether a header value is readable as text: tab and 0x20 to 0x7E only.
bool is_header_text(std::string_view value) noexcept;

// Equal lengths compared byte by byte without an early exit; different
// lengths are unequal at once.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

// Whether `signature` is the lower-case hex SHA-256 of timestamp, nonce,
// encrypt key and body, concatenated.
bool verify_signature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                      std::string_view body, std::string_view signature);

// The plaintext of an "encrypt" member (AES-256-CBC under the SHA-256 of
// the key, the IV in front, standard Base64), or the error text: "base64
// decode failed: {e}", "encrypted data too short", "aes decrypt failed: {e}",
// "decrypted data not utf8: {e}".
struct DecryptError {
  std::string text;
};
std::variant<std::string, DecryptError> decrypt_event(std::string_view encrypt_key, std::string_view encrypted);

// Keys seen within `ttl_secs` whole seconds. Once it holds `max_entries`
// keys, a call first drops the expired ones, oldest first, stopping at the
// first young one.
class DedupeCache {
 public:
  static constexpr std::size_t kMaxEntries = 10'000;
  DedupeCache(std::uint64_t ttl_secs, const base::time::Clock& clock, std::size_t max_entries = kMaxEntries);
  // True when the key was stored less than `ttl_secs` ago (its instant is
  // kept); else stores it now and answers false.
  bool is_duplicate(const std::string& key);
  std::size_t size() const;

 private:
  using Instant = base::time::SteadyTime;
  mutable std::mutex mu_;
  std::map<std::string, Instant, std::less<>> entries_;
  std::set<std::pair<Instant, std::string>> by_age_;
  std::uint64_t ttl_secs_;
  std::size_t max_entries_;
  const base::time::Clock* clock_;
};

// A fixed window of 60 s with 120 requests per client key; refused requests
// count too. Above 4,096 clients, a call first drops the windows that began
// 60 s or more ago.
class RateLimiter {
 public:
  static constexpr std::uint64_t kWindowSecs = 60;
  static constexpr std::uint64_t kMaxRequests = 120;
  static constexpr std::size_t kPurgeAbove = 4096;
  explicit RateLimiter(const base::time::Clock& clock);
  // True when the client is over its limit.
  bool check(const std::string& client);
  std::size_t size() const;

 private:
  using Instant = base::time::SteadyTime;
  struct Window {
    std::uint64_t count = 0;
    Instant start;
  };
  mutable std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  std::set<std::pair<Instant, std::string>> by_age_;
  const base::time::Clock* clock_;
};

// The shared image routine with every GIF passed on unchanged; blocking,
// run it as an image job.
std::variant<media::CompressedImage, media::ImageError> resize_and_compress(std::string_view bytes);

}  // namespace velmar::gateway::adapters::feishu

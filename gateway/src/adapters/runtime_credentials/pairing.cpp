/*
 * Limits attempts per key in fixed windows, and mints and spends one-time codes that are held only
 * as digests. An attempt passes through admit, which returns a window number; the caller hands
 * that number back to forgive or fail, so that a late outcome cannot change a newer window's
 * counts. Codes go from mint to consume, which removes the entry on the first match. Windows run
 * on the steady clock, while code expiries use the system clock.
 */
#include "gateway/src/adapters/runtime_credentials/pairing.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/time/sleep.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

namespace {

constexpr std::chrono::seconds kDefaultCodeTtl{600};
// 100 years: larger lifetimes are capped (a time point past the clock's
// range could not be formatted).
constexpr std::int64_t kMaxSettingSecs = 3153600000;

// mint and consume both look codes up through this digest, so they must hash the same form: upper
// case, with no space around it.
std::string code_digest(std::string_view code) {
  return base::crypto::sha256_hex(base::crypto::ByteView(code.data(), code.size()));
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::seconds window, std::uint32_t per_client, std::uint32_t overall,
                         const base::time::Clock& clock, Outcomes outcomes)
    : clock_(&clock),
      outcomes_(outcomes),
      window_(window),
      per_client_(per_client),
      overall_(overall),
      window_start_(clock.now_steady()) {}

RateLimiter::Admission RateLimiter::admit(std::string_view key) {
  const auto now = clock_->now_steady();
  Admission a;
  std::lock_guard lock(mu_);
  if (now - window_start_ >= window_) {
    // Collected before the map is cleared, since this is the last point at which the ended
    // window's counts exist.
    for (const auto& [k, c] : per_key_) {
      if (c.allowed != 0 || c.refused != 0) a.ended.emplace_back(k, c.allowed, c.refused);
    }
    window_start_ = now;
    ++window_number_;
    count_ = 0;
    per_key_.clear();
  }
  a.window = window_number_;
  auto it = per_key_.find(key);
  if (it == per_key_.end()) {
    // Past the cap, new keys share the overflow count ("*" is no address).
    const std::string_view entered = per_key_.size() < kMaxKeys ? key : std::string_view("*");
    // With 10000 keys held, a new one is entered as "*", so the map can grow to one entry more
    // than kMaxKeys.
    it = per_key_.try_emplace(std::string(entered)).first;
  }
  Count& c = it->second;
  if (c.allowed >= per_client_) {
    // With a limit of 5, allowed 5 and failed 3 mean two attempts are still open, so the caller is
    // told to wait. Once failed reaches 5 the next attempt is refused.
    if (outcomes_ == Outcomes::FailuresReported && c.failed < per_client_) {
      a.settling = true;
      return a;
    }
    ++c.refused;
    return a;
  }
  a.allowed = true;
  a.first = c.allowed == 0;
  ++c.allowed;
  ++count_;
  // count_ already includes this attempt: with an overall limit of 10, the eleventh is the first
  // to be delayed.
  if (count_ > overall_) a.delay = kSlowdown;
  return a;
}

void RateLimiter::forgive(std::string_view key, std::uint64_t window) {
  std::lock_guard lock(mu_);
  if (window != window_number_) return;
  auto it = per_key_.find(key);
  // A key that arrived past the cap has no entry of its own; its attempt was counted under "*".
  if (it == per_key_.end()) it = per_key_.find(std::string_view("*"));
  if (it == per_key_.end() || it->second.allowed == 0) return;
  --it->second.allowed;
  // Keeps failed at or below allowed: with both at 3, taking one back leaves both at 2.
  it->second.failed = std::min(it->second.failed, it->second.allowed);
  if (count_ > 0) --count_;
  // An entry with nothing counted gives its place back under kMaxKeys. One with refusals stays, so
  // that the window's closing report still has them.
  if (it->second.allowed == 0 && it->second.refused == 0) per_key_.erase(it);
}

void RateLimiter::fail(std::string_view key, std::uint64_t window) {
  std::lock_guard lock(mu_);
  if (window != window_number_) return;
  auto it = per_key_.find(key);
  if (it == per_key_.end()) it = per_key_.find(std::string_view("*"));
  // Each counted attempt can fail once at most, so surplus reports are dropped.
  if (it == per_key_.end() || it->second.failed >= it->second.allowed) return;
  ++it->second.failed;
}

std::size_t RateLimiter::keys_approx() const {
  std::lock_guard lock(mu_);
  return per_key_.size();
}

// The attempt is counted before the sleep, so waiting callers already weigh on the window. The key
// is held by value in the coroutine; the limiter is a reference and has to outlive the wait.
boost::asio::awaitable<RateLimiter::Admission> admit_slowed(RateLimiter& limiter, std::string key) {
  auto admission = limiter.admit(key);
  if (admission.delay.count() > 0) co_await base::time::sleep_for(limiter.clock(), admission.delay);
  co_return admission;
}

// " +90 " gives 90 s; "0", "-5", "1h" and a lone "+" give 600 s; "4000000000" is cut to 3153600000
// s.
std::chrono::seconds pairing_ttl(std::optional<std::string_view> value) noexcept {
  if (!value) return kDefaultCodeTtl;
  std::string_view t = base::text::trim(*value);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return kDefaultCodeTtl;
  for (const char c : t)
    if (c < '0' || c > '9') return kDefaultCodeTtl;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Beyond a signed 64-bit number: not a number in the Part's reading.
    return kDefaultCodeTtl;
  }
  if (negative || n == 0) return kDefaultCodeTtl;
  return std::chrono::seconds(std::min(n, kMaxSettingSecs));
}

PairingCodes PairingCodes::from_env(const base::time::Clock& clock) {
  const auto value = base::text::env_var("VELMAR_RUNTIME_PAIRING_TTL_SECS");
  return PairingCodes(pairing_ttl(value ? std::optional<std::string_view>(*value) : std::nullopt), clock);
}

PairingCodes::PairingCodes(std::chrono::seconds ttl, const base::time::Clock& clock)
    : clock_(&clock), ttl_(ttl), limiter_(std::chrono::seconds(60), 5, 10, clock) {}

std::optional<std::pair<std::string, base::time::SystemTime>> PairingCodes::mint() {
  const auto now = clock_->now_system();
  std::lock_guard lock(mu_);
  // Expired codes are dropped first, so that they don't take up the five places.
  for (auto it = codes_.begin(); it != codes_.end();) {
    it = it->second <= now ? codes_.erase(it) : std::next(it);
  }
  if (codes_.size() >= kMaxActiveCodes) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  base::crypto::fill_random(bytes);
  std::string code = base::crypto::base32_encode(bytes);
  const auto expiry = now + ttl_;
  codes_.emplace(code_digest(code), expiry);
  return std::make_pair(std::move(code), expiry);
}

std::size_t PairingCodes::active() const {
  const auto now = clock_->now_system();
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [digest, expiry] : codes_) {
    if (expiry > now) ++n;
  }
  return n;
}

bool PairingCodes::consume(std::string_view code) {
  std::string normal(base::text::trim(code));
  for (auto& c : normal) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const std::string digest = code_digest(normal);
  std::optional<base::time::SystemTime> expiry;
  {
    std::lock_guard lock(mu_);
    const auto it = codes_.find(digest);
    if (it == codes_.end()) return false;
    expiry = it->second;
    // Erased under the same lock as the lookup, so of two calls with one code only one can
    // succeed. An expired code is removed too.
    codes_.erase(it);
  }
  return *expiry > clock_->now_system();
}

}  // namespace velmar::gateway::adapters::runtime_credentials

// One-time pairing codes and the fixed-window attempt limiter that guards
// their exchange (and, in a second instance, the console's sign-in).
//
// Both are synchronous and thread-safe, each behind its own mutex, which is
// held for one check-and-change and never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

// Attempts per fixed window, per client key and in all. A new window starts
// at the first call after the old one ran out; a refused attempt is not
// counted, and a key is entered only when its attempt is allowed, so the map
// holds at most `overall` keys whatever a flood of new keys does.
class RateLimiter final {
 public:
  RateLimiter(std::chrono::seconds window, std::uint32_t per_client, std::uint32_t overall,
              const base::time::Clock& clock = base::time::real_clock());
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Whether this attempt may go ahead; an allowed one is counted.
  bool allow(std::string_view key);
  // Keys counted in the current window (racy by nature).
  std::size_t keys_approx() const;

 private:
  const base::time::Clock* clock_;
  const std::chrono::steady_clock::duration window_;
  const std::uint32_t per_client_;
  const std::uint32_t overall_;
  mutable std::mutex mu_;
  base::time::SteadyTime window_start_;
  std::uint32_t count_ = 0;
  std::map<std::string, std::uint32_t, std::less<>> per_key_;
};

// The pairing code lifetime: VELMAR_RUNTIME_PAIRING_TTL_SECS trimmed, a
// signed decimal above 0 (capped at 100 years); otherwise 600 s.
std::chrono::seconds pairing_ttl(std::optional<std::string_view> value) noexcept;

inline constexpr std::size_t kMaxActiveCodes = 5;

// Codes live in memory only; the map keys are SHA-256 digests of the codes,
// never the codes themselves.
class PairingCodes final {
 public:
  // Lifetime from the environment; the exchange limiter's window starts now.
  static PairingCodes from_env(const base::time::Clock& clock = base::time::real_clock());
  PairingCodes(std::chrono::seconds ttl, const base::time::Clock& clock = base::time::real_clock());
  PairingCodes(const PairingCodes&) = delete;
  PairingCodes& operator=(const PairingCodes&) = delete;

  // A new code (26 base32 characters) and its expiry; nullopt while five
  // codes are active.
  std::optional<std::pair<std::string, base::time::SystemTime>> mint();
  // Codes whose expiry lies ahead.
  std::size_t active() const;
  // Spends the code (trimmed, ASCII letters upper-cased) whatever its state;
  // true only when it was active.
  bool consume(std::string_view code);
  // The exchange limiter: 60 s, 5 per client, 10 in all.
  RateLimiter& limiter() noexcept { return limiter_; }
  std::chrono::seconds ttl() const noexcept { return ttl_; }

 private:
  const base::time::Clock* clock_;
  std::chrono::seconds ttl_;
  RateLimiter limiter_;
  mutable std::mutex mu_;
  std::map<std::string, base::time::SystemTime, std::less<>> codes_;
};

}  // namespace velmar::gateway::adapters::runtime_credentials

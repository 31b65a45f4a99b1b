// One-time pairing codes and the fixed-window attempt limiter that guards
// their exchange (and, in a second instance, the console's sign-in).
//
// Both are thread-safe, each behind its own mutex, which is held for one
// check-and-change and never across a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::runtime_credentials {

// Attempts per fixed window and client key. A new window starts at the
// first call after the old one ran out. A key past its own count is refused
// (a refused attempt is not counted); past the overall count of all keys
// together every attempt is slowed, never refused, so that a flood from
// other addresses cannot lock out one that has not used its own attempts.
// The map holds at most kMaxKeys keys: in a window that has seen that many,
// the further new keys share one count.
class RateLimiter final {
 public:
  // How an attempt's outcome reaches the limiter.
  enum class Outcomes {
    // Every admitted attempt counts until `forgive` takes it back.
    CountedUntilForgiven,
    // As above, and the caller reports each failure with `fail`: a key whose
    // attempts are used up only by attempts still in flight is told to wait
    // (`settling`) instead of being refused, so attempts that succeed are
    // never refused for arriving together, while failures stay within the
    // key's count.
    FailuresReported,
  };
  // What one attempt may do.
  struct Admission {
    // False once the key has used its attempts in this window.
    bool allowed = false;
    // Not allowed yet, and not refused: the key's count is taken only by
    // attempts whose outcome is not known yet; ask again once they settle.
    bool settling = false;
    // The key's first counted attempt of this window.
    bool first = false;
    // How long to wait before answering: kSlowdown while the window's
    // attempts of all keys are past the overall count, else zero.
    std::chrono::milliseconds delay{0};
    // The window the attempt was counted in (for `forgive`).
    std::uint64_t window = 0;
    // When this call began a new window: each key of the window that ended
    // with its counted and its refused attempts (keys with neither left out).
    std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>> ended;
  };
  static constexpr std::chrono::milliseconds kSlowdown{1000};
  static constexpr std::size_t kMaxKeys = 10000;

  RateLimiter(std::chrono::seconds window, std::uint32_t per_client, std::uint32_t overall,
              const base::time::Clock& clock = base::time::real_clock(),
              Outcomes outcomes = Outcomes::CountedUntilForgiven);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Counts the attempt when the key may go ahead.
  Admission admit(std::string_view key);
  // Takes back one attempt the key had counted in `window` (an attempt that
  // turned out not to count); nothing once that window has ended.
  void forgive(std::string_view key, std::uint64_t window);
  // Marks one attempt the key had counted in `window` as failed (with
  // `Outcomes::FailuresReported`); nothing once that window has ended.
  void fail(std::string_view key, std::uint64_t window);
  // Keys counted in the current window (racy by nature).
  std::size_t keys_approx() const;
  // The clock the windows and the slowdown run on.
  const base::time::Clock& clock() const noexcept { return *clock_; }

 private:
  struct Count {
    std::uint32_t allowed = 0;
    std::uint32_t refused = 0;
    std::uint32_t failed = 0;  // of `allowed`, with reported failures
  };
  const base::time::Clock* clock_;
  const Outcomes outcomes_;
  const std::chrono::steady_clock::duration window_;
  const std::uint32_t per_client_;
  const std::uint32_t overall_;
  mutable std::mutex mu_;
  base::time::SteadyTime window_start_;
  std::uint64_t window_number_ = 0;
  std::uint32_t count_ = 0;
  std::map<std::string, Count, std::less<>> per_key_;
};

// `admit`, then the slowdown it asks for (on the limiter's clock).
boost::asio::awaitable<RateLimiter::Admission> admit_slowed(RateLimiter& limiter, std::string key);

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
  // The exchange limiter: 60 s, 5 per client, slowed past 10 in all.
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

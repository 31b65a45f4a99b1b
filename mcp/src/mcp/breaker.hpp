// The circuit breaker of each MCP server: three consecutive failures open
// it for 60 s, then one trial attempt at a time is let through, and a
// success closes it again. Thread-safe: one blocking mutex, held for one
// map operation and never across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time/clock.hpp"

namespace velmar::mcp::mcp {

struct BreakerDecision {
  enum class Kind { Allow, Probe, Open };
  Kind kind = Kind::Allow;
  // Whole seconds left, at least 1, for Open.
  std::uint64_t retry_after_secs = 0;

  friend bool operator==(const BreakerDecision&, const BreakerDecision&) = default;
};

class ServerBreaker final {
 public:
  static constexpr std::uint32_t kThreshold = 3;
  static constexpr std::chrono::seconds kOpenWindow{60};
  static constexpr std::chrono::seconds kTrialWindow{60};

  // The clock must outlive the breaker.
  explicit ServerBreaker(const base::time::Clock& clock = base::time::real_clock());

  // Allow while closed; Open with the seconds left while open; Probe for the
  // one trial once the window has passed (and Open with 1 to others while
  // that trial is under way, for at most 60 s).
  BreakerDecision check(std::string_view server);
  // Counts a failure; the third in a row opens the breaker, and a failed
  // trial reopens it. A failure while open does not move the window.
  void record_failure(std::string_view server);
  // Forgets the server: closed, no failures.
  void record_success(std::string_view server);
  // Open or half-open: at least three failures since the last success.
  bool is_tripped(std::string_view server) const;

 private:
  struct State {
    std::uint32_t consecutive_failures = 0;
    std::optional<base::time::SteadyTime> opened_at;
    std::optional<base::time::SteadyTime> probe_started_at;
  };
  const base::time::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, State, std::less<>> states_;
};

}  // namespace velmar::mcp::mcp

/*
 * Decides for each server whether a call may go ahead, from its run of failures and steady-clock
 * times. Callers ask check first and report the result with record_failure or record_success,
 * which also ends a trial. A server without a failure since its last success has no entry.
 */
#include "mcp/src/mcp/breaker.hpp"

#include <limits>

namespace velmar::mcp::mcp {

ServerBreaker::ServerBreaker(const base::time::Clock& clock) : clock_(&clock) {}

BreakerDecision ServerBreaker::check(std::string_view server) {
  using Kind = BreakerDecision::Kind;
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  auto it = states_.find(server);
  if (it == states_.end() || it->second.consecutive_failures < kThreshold || !it->second.opened_at) {
    return {Kind::Allow, 0};
  }
  State& st = it->second;
  // The time was read before the lock was taken, so another thread may have stored a later
  // opened_at. The clamp keeps elapsed from going negative.
  const auto elapsed = std::max(now - *st.opened_at, base::time::SteadyTime::duration::zero());
  if (elapsed < kOpenWindow) {
    // Truncates: after 12.3 s, 47.7 s remain and 47 is reported. After 59.5 s the result is 0 and
    // is raised to 1.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(kOpenWindow - elapsed).count();
    return {Kind::Open, static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1))};
  }
  // A trial whose result never arrives stops blocking after kTrialWindow, and the next caller gets
  // a new one.
  if (st.probe_started_at && now - *st.probe_started_at < kTrialWindow) return {Kind::Open, 1};
  st.probe_started_at = now;
  return {Kind::Probe, 0};
}

void ServerBreaker::record_failure(std::string_view server) {
  const auto now = clock_->now_steady();
  std::lock_guard lock(mu_);
  auto it = states_.find(server);
  if (it == states_.end()) it = states_.emplace(std::string(server), State{}).first;
  State& st = it->second;
  const bool trial = st.probe_started_at.has_value();
  st.probe_started_at.reset();
  if (st.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) ++st.consecutive_failures;
  // A late failure from a call begun before the opening has no trial set, so it only raises the
  // count.
  if (st.consecutive_failures >= kThreshold && (trial || !st.opened_at)) st.opened_at = now;
}

void ServerBreaker::record_success(std::string_view server) {
  std::lock_guard lock(mu_);
  if (auto it = states_.find(server); it != states_.end()) states_.erase(it);
}

bool ServerBreaker::is_tripped(std::string_view server) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(server);
  return it != states_.end() && it->second.consecutive_failures >= kThreshold && it->second.opened_at.has_value();
}

}  // namespace velmar::mcp::mcp

// What one agent session is doing right now and since when, shared by the
// connection, its reader and standard-error tasks, the prompt turn and the
// pool. Every field is atomic or behind a short lock of its own, so it is read
// without the connection's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/src/acp/session_state.hpp"

namespace velmar::core::acp {

// A relayed agent permission request shows as "agent_relay" this long.
inline constexpr std::uint64_t kRelayWindowMs = 120'000;

class SessionActivity final {
 public:
  using Clock = std::function<std::uint64_t()>;

  // Whole milliseconds on the monotonic clock since a process-wide instant
  // fixed at first use.
  static std::uint64_t now_ms();

  // `clock` replaces now_ms (tests set marks in the past with it).
  explicit SessionActivity(Clock clock = {});
  SessionActivity(const SessionActivity&) = delete;
  SessionActivity& operator=(const SessionActivity&) = delete;

  SessionState& state() noexcept { return state_; }
  const SessionState& state() const noexcept { return state_; }

  void touch();
  std::chrono::milliseconds age() const;
  bool in_flight() const noexcept { return in_flight_.load(); }
  // yes: empties the stderr tail, operation "prompt"; no: operation "none",
  // the prompt permission wait cleared.
  void set_in_flight(bool flag);

  void begin_prompt_permission_wait();
  void end_prompt_permission_wait();
  std::optional<std::chrono::milliseconds> prompt_permission_wait_age() const;
  void begin_agent_permission_wait();
  void end_agent_permission_wait();
  void mark_agent_relay();

  // {"phase": .., "phaseElapsedMs": ..}
  boost::json::object wait_phase() const;

  void mark_connection_ended();
  bool connection_ended() const noexcept { return connection_ended_.load(); }

  std::optional<std::string> process_death() const;
  // One line of the agent's standard error (control characters removed).
  void note_stderr(std::string_view line);
  // Several lines at once, oldest first: the same outcome as noting each in
  // turn, but the lines the tail could not keep anyway (older than the
  // newest kept entries that fill it) are never examined.
  void note_stderr_lines(std::span<const std::string> lines);
  // The kept entries, oldest first, joined by "\n"; nullopt when empty.
  std::optional<std::string> stderr_tail() const;

  // The standard-error task ended (remembered for later waiters).
  void signal_stderr_closed();
  // Waits until signal_stderr_closed() or `limit` passed.
  boost::asio::awaitable<void> wait_stderr_closed(std::chrono::milliseconds limit);

  std::uint64_t now() const { return clock_ ? clock_() : now_ms(); }
  std::uint64_t last_activity_ms() const noexcept { return last_activity_ms_.load(); }
  // 0 when not set.
  std::uint64_t agent_relay_at_ms() const noexcept { return agent_relay_at_ms_.load(); }
  std::uint64_t agent_permission_wait_since_ms() const noexcept { return agent_permission_wait_since_ms_.load(); }

 private:
  std::uint64_t mark() const { return std::max<std::uint64_t>(now(), 1); }

  Clock clock_;
  std::atomic<bool> stderr_closed_{false};
  SessionState state_;
  mutable std::mutex tail_mu_;
  std::deque<std::string> tail_;
  std::size_t tail_bytes_ = 0;
  std::atomic<std::uint64_t> last_activity_ms_;
  std::atomic<std::uint64_t> prompt_permission_wait_since_ms_{0};
  std::atomic<std::uint64_t> agent_relay_at_ms_{0};
  std::atomic<std::uint64_t> agent_permission_wait_since_ms_{0};
  mutable std::mutex death_mu_;
  std::optional<std::string> process_death_;
  std::atomic<bool> connection_ended_{false};
  std::atomic<bool> in_flight_{false};
};

}  // namespace velmar::core::acp

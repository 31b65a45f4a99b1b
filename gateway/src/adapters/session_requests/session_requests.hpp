// The blocking requests ("waits") that ACP sessions hold open for a person's
// decision, in memory: per session a map of waits with a six-hour life, and
// the set of sessions whose registrations are refused until opened again.
// Keyed by the session's channel id; one instance per process, shared.
//
// Clients reach the waits through `handle`; the prompt path and the
// runtime-state readers use the other operations. Each operation holds the
// waits lock for its whole run and takes the closed-set lock inside it;
// nothing waits while a lock is held. An index ordered by expiry sits beside
// the waits, so removing the expired ones touches only those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::session_requests {

inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxSessionsWithWaits = 4096;
inline constexpr std::size_t kMaxWaitsPerSession = 256;
inline constexpr std::uint64_t kWaitLifeMs = 21600000;
inline constexpr std::size_t kMaxDecisionBytes = 1048576;

// Milliseconds since the Unix epoch on `clock`'s wall clock; 0 before it.
std::uint64_t now_ms(const base::time::Clock& clock);

class SessionRequests final {
 public:
  SessionRequests();
  explicit SessionRequests(const base::time::Clock& clock);
  SessionRequests(const SessionRequests&) = delete;
  SessionRequests& operator=(const SessionRequests&) = delete;

  // A client's operation on the session's waits ("operation", "userId" and
  // the operation's own members: "register", "list", "read", "resolve" or
  // "expire"): the result, or the text the endpoint answers with -32602.
  // Removes every expired wait of every session first (a "register" for a
  // closed session is refused before that).
  std::variant<boost::json::object, std::string> handle(std::string_view session, const boost::json::object& params);

  // Lets the session register waits again.
  void open(std::string_view session);
  // Closes the session for registrations and decides each undecided wait as
  // cancelled; decided waits keep their decision.
  void cancel_pending(std::string_view session);
  // The descriptors of the session's undecided waits (expired ones removed first).
  std::vector<boost::json::value> pending(std::string_view session);
  bool is_closed(std::string_view session) const;

  // Stores an undecided wait as "register" does, without its checks.
  void insert_wait(std::string_view session, std::string wait_id, boost::json::object wait);

 private:
  struct Record {
    boost::json::object wait;
    boost::json::value decision;  // null while undecided
    std::uint64_t expires_at = 0;
  };
  using Waits = std::map<std::string, Record, std::less<>>;
  using Sessions = std::map<std::string, Waits, std::less<>>;
  // (expiresAt, session key, wait id), viewing the keys of `waits_`.
  using Expiry = std::tuple<std::uint64_t, std::string_view, std::string_view>;

  // All under `waits_mu_`. A session whose last wait goes is removed with
  // it, so every session in `waits_` holds waits.
  void sweep_locked(std::uint64_t now);
  // False when the session had only expired waits and is gone.
  bool drop_expired_locked(Sessions::iterator session, std::uint64_t now);
  Waits::iterator erase_locked(Sessions::iterator session, Waits::iterator wait);
  void store_locked(Sessions::iterator session, std::string wait_id, boost::json::object wait, std::uint64_t now);
  std::variant<boost::json::object, std::string> handle_locked(std::string_view session, std::string_view operation,
                                                              std::string_view user,
                                                              const boost::json::object& params);

  const base::time::Clock* clock_;
  mutable std::mutex waits_mu_;
  Sessions waits_;
  std::set<Expiry> expiry_;
  mutable std::mutex closed_mu_;
  std::set<std::string, std::less<>> closed_;
};

}  // namespace velmar::gateway::adapters::session_requests

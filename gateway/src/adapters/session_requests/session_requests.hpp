// The blocking requests ("waits") that ACP sessions hold open for a person's
// decision, in memory: per session a map of waits with a six-hour life, and
// the set of sessions whose registrations are refused until opened again.
// Keyed by the session's channel id; one instance per process, shared.
//
// The registration and resolution operations come with the request method;
// what the prompt path and the runtime-state readers need is here. Each
// operation holds the waits lock for its whole run and takes the closed-set
// lock inside it; nothing waits while a lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::session_requests {

inline constexpr std::size_t kMaxIdBytes = 128;
// What `handle` answers while the client operations are not built.
inline constexpr std::string_view kRequestsUnavailable = "session requests are not available in this build";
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

  // A client's operation on the session's waits ("operation" and its own
  // members): the result, or the text the endpoint answers with -32602. Not
  // built yet: every call fails with kRequestsUnavailable.
  std::variant<boost::json::object, std::string> handle(std::string_view session, const boost::json::object& params);

  // Lets the session register waits again.
  void open(std::string_view session);
  // Closes the session for registrations and decides each undecided wait as
  // cancelled; decided waits keep their decision.
  void cancel_pending(std::string_view session);
  // The descriptors of the session's undecided waits (expired ones removed first).
  std::vector<boost::json::value> pending(std::string_view session);
  bool is_closed(std::string_view session) const;

  // Stores an undecided wait as registration does ({"decision": null,
  // "expiresAt", "wait"}); the request method brings registration's checks.
  void insert_wait(std::string_view session, std::string wait_id, boost::json::object wait);

 private:
  void drop_expired_locked(std::map<std::string, boost::json::object, std::less<>>& waits, std::uint64_t now);

  const base::time::Clock* clock_;
  mutable std::mutex waits_mu_;
  std::map<std::string, std::map<std::string, boost::json::object, std::less<>>, std::less<>> waits_;
  mutable std::mutex closed_mu_;
  std::set<std::string, std::less<>> closed_;
};

}  // namespace velmar::gateway::adapters::session_requests

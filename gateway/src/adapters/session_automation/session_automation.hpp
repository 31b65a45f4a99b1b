// Session automation: for sessions whose client granted the runtime
// authority, the record of background work the agent left running and of
// the continuation prompts owed to it. Keyed by the session's channel id;
// one instance per process, shared.
//
// Here: the map and its record, what the prompt path needs (`dispatch`, the
// cancels) and what the runtime-state readers read. Watching the agent's
// updates and sending continuation prompts come later: `observe_runtime_reply`
// does nothing yet, so no continuation is ever due.
//
// Lock order: this mutex before the locks of the session operations, the
// session requests and the reply-sink registry, which the actions given to
// `dispatch` and `cancel_with` take. Never held across a wait.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velmar::gateway::lib {
struct AppState;
}
namespace velmar::gateway::schema {
struct GatewayReply;
}

namespace velmar::gateway::adapters::session_automation {

// What the endpoint keeps for a session under authority: its declared MCP
// servers and its session _meta, as given with the latest such prompt.
struct Context {
  std::vector<boost::json::value> mcp_servers;
  std::optional<boost::json::value> session_meta;
};

// An agent update that reached the client: the session's channel id and the
// event id of the turn it answers.
struct AcceptedReply {
  std::string channel_id;
  std::string turn_id;
};

class SessionAutomation final {
 public:
  SessionAutomation() = default;
  SessionAutomation(const SessionAutomation&) = delete;
  SessionAutomation& operator=(const SessionAutomation&) = delete;

  // The session has a record with a context.
  bool enabled(std::string_view session) const;
  // {"blockedOn", "error", "pending", "running"}; without a record
  // {"error": null, "pending": [], "running": false}.
  boost::json::object snapshot(std::string_view session) const;
  // Sets why a due continuation waits, when `generation` is still current.
  void blocked_on(std::string_view session, std::uint64_t generation, std::optional<std::string> reason);
  // A changed epoch resets the record's background work (with an error
  // text when items were pending); the new epoch is kept.
  void observe_provider_epoch(std::string_view session, std::optional<std::string> epoch);
  // The client cancelled: background work forgotten, generation + 1.
  void cancel(std::string_view session);

  // `cancel`, then `action()` under the same lock (also without a record).
  template <class F>
  auto cancel_with(std::string_view session, F&& action) -> decltype(action()) {
    std::lock_guard lock(mu_);
    cancel_locked(session);
    return action();
  }

  // The whole call under the lock. With a resume generation the record must
  // hold it and have a continuation scheduled ("Runtime continuation
  // cancelled"); then `action` runs (its error text is returned, the record
  // untouched); on success a context records itself and the event id.
  using DispatchAction = std::function<std::optional<std::string>()>;
  std::optional<std::string> dispatch(std::string_view session, std::optional<std::uint64_t> resume_generation,
                                      std::optional<Context> context, std::string_view event_id,
                                      const DispatchAction& action);

  std::optional<std::uint64_t> generation(std::string_view session) const;

 private:
  struct Automation {
    std::optional<Context> context;
    std::optional<std::string> blocked_on;
    std::optional<std::string> provider_epoch;
    std::optional<std::string> error;
    std::map<std::string, std::pair<std::string, std::optional<std::string>>> tasks;
    std::set<std::string> pending;
    std::set<std::string> seen;
    std::set<std::string> events;
    std::uint64_t generation = 0;
    bool scheduled = false;
    bool running = false;
    bool cancelled = false;
  };

  void cancel_locked(std::string_view session);

  mutable std::mutex mu_;
  std::map<std::string, Automation, std::less<>> entries_;
};

// Lets automation see an agent update that reached the client (the reply
// and the session and turn it belongs to). Does nothing yet.
void observe_runtime_reply(const lib::AppState& state, const schema::GatewayReply& reply,
                           const AcceptedReply& accepted);

}  // namespace velmar::gateway::adapters::session_automation

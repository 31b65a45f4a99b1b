// What the broker knows about one agent session, kept as one published JSON
// object: normalised state, the broker's operation, provider details, running
// tool calls and background tasks, the plan step and the agent's commands.
// Every real change bumps "revision"; "epoch" is new per agent process.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace velmar::core::acp {

// Terminal output kept per tool call: the last this many bytes, cut on a
// character boundary, with "outputTruncated": true once anything was dropped.
inline constexpr std::size_t kTerminalOutputCap = 256 * 1024;

// Thread-safe; every operation holds one short blocking lock and never suspends.
class SessionState final {
 public:
  SessionState();
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // A copy of the whole object, members sorted by name at every level.
  boost::json::value snapshot() const;
  std::string epoch() const;
  std::uint64_t revision() const;

  // "state" and "providerState" := word; "interrupted" also ends unstarted
  // tools, sets "operation" "none" and "planStep" null.
  void set(std::string_view word);
  // The broker's operation: "none", "prompt" or "cancelling".
  void operation(std::string_view op);
  // After a session was opened: "unknown" becomes "idle".
  void initialized();

  // Folds one message's params ({"sessionId", "update"}) into the object.
  void observe(const boost::json::value* params);
  // observe, then stamps tool-call and task updates in params' "update"."_meta"
  // with the owning entry's token, the epoch and whether it is a background tool.
  void observe_and_stamp(boost::json::value* params);

 private:
  bool observe_locked(const boost::json::object& update);

  mutable std::mutex mu_;
  boost::json::object obj_;
};

// Deep copy with object members sorted by name at every level.
boost::json::value sorted_copy(const boost::json::value& v);

}  // namespace velmar::core::acp

// What the endpoint calls of runtime terminals, which this build does not
// contain yet. Each keeps the signature of the real operation and does
// nothing, so the connection already calls it at the right places.
#pragma once

namespace velmar::gateway::adapters::acp_server {

namespace runtime_terminal {
// Whether runtime terminals are enabled: never in this build.
inline bool enabled() noexcept { return false; }
}  // namespace runtime_terminal

// One connection's terminals, by terminal id; released with the connection.
// Empty in this build.
class Terminals final {
 public:
  static Terminals create() { return Terminals(); }
};

}  // namespace velmar::gateway::adapters::acp_server

// What the endpoint calls of the runtime operations that this build does not
// contain yet: runtime terminals, sign-in attempts and jobs, and the runtime
// snapshot of a session. Each keeps the signature of the real operation and
// does nothing, so the connection already calls it at the right places.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace velmar::gateway::adapters::acp_server {

struct AcpEndpoint;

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

namespace runtime_login {
// Stops the sign-in attempt this connection started; none exist in this build.
inline void cancel_for_connection(std::string_view /*connection_id*/) noexcept {}
}  // namespace runtime_login

namespace runtime_job {
// Cancels the runtime jobs this connection started; none exist in this build.
inline void cancel_for_connection(std::string_view /*connection_id*/) noexcept {}
}  // namespace runtime_job

// The runtime snapshot of a session, or nothing: always nothing in this build.
inline boost::asio::awaitable<std::optional<boost::json::object>> read_runtime_snapshot(
    const AcpEndpoint& /*state*/, std::string_view /*channel_id*/) {
  co_return std::nullopt;
}

}  // namespace velmar::gateway::adapters::acp_server

// The runtime snapshot of one session: what the pool reports for it, with
// the broker's own operation state, the automation record and the pending
// requests added, projected into the form clients are shown. Reading it
// also reopens or cancels the session's pending requests as the pool's
// state says.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace velmar::gateway::lib {
struct AppState;
}

namespace velmar::gateway::adapters::acp_server {

// Nothing without the state's session_state_hook, or when the projection
// gives nothing. Holds no lock of its own; a failing hook fails the call.
boost::asio::awaitable<std::optional<boost::json::object>> read_runtime_snapshot(const lib::AppState& state,
                                                                                std::string channel_id);

}  // namespace velmar::gateway::adapters::acp_server

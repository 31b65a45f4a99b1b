// The "/acp" endpoint as the unified server starts it: its step of the
// gateway state's set-up (the settings, the reply sinks and a tunnel
// registry), its mount, and the reply writer the unified adapter hands
// "acp" replies to.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/src/lib/registration.hpp"

namespace velmar::base::http {
class Router;
}

namespace velmar::gateway::adapters::acp_server {

struct AcpEndpoint;

// The shipped registration: `acp_from_env`, the settings hook, `mount_acp`
// and the reply writer.
lib::AcpRegistration acp_registration();

// When VELMAR_ACP_ENABLED is on: the settings, a reply-sink registry and a
// tunnel registry (start-up puts the process's shared one in its place).
void acp_from_env(lib::AppState& state);

// "/acp" on `router` unless the listen address needs a key that is not set
// (the refusal text is returned then). Logs the warnings of a mount that
// serves without encryption, without a key, with the frame trace on, or
// with client-chosen MCP servers allowed.
std::optional<std::string> mount_acp(base::http::Router& router, const lib::RouteInputs& in);

// What the endpoint reads of a built gateway state.
std::shared_ptr<AcpEndpoint> endpoint_of(std::shared_ptr<const lib::AppState> state);

}  // namespace velmar::gateway::adapters::acp_server

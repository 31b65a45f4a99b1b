// The "initialize" handshake: the client's parameters checked, the agent's
// answer built, and the flags the connection adds to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "gateway/src/adapters/acp_schema/records.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace json = boost::json;

// The answer: -32602 for params that do not read or for version 0, else the
// agent's capabilities (HTTP MCP servers advertised as `mcp_servers_enabled`).
// Reads VELMAR_BUILD_SHA and VELMAR_ADAPTER_VERSION.
acp_schema::JsonRpcResponse handle_initialize(acp_schema::RequestId id, const std::optional<json::value>& params,
                                              bool mcp_servers_enabled);

// What the running gateway adds to a successful answer's
// agentCapabilities._meta.
struct InitializeFlags {
  bool runtime_terminal = false;
  bool session_config = false;      // the state has pool_config_tx
  bool credential_refresh = false;  // the state has credentials_hook
  bool session_authority = false;   // the state has session_state_hook
  std::vector<std::string> runtime_jobs;  // added only when not empty
};
void add_connection_flags(acp_schema::JsonRpcResponse& response, const InitializeFlags& flags);

// Whether the params ask for session snapshots: the boolean true at
// /clientCapabilities/_meta/velmar-ext~1sessionSnapshots.
bool wants_session_snapshots(const std::optional<json::value>& params);

}  // namespace velmar::gateway::adapters::acp_server

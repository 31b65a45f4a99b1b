// How the gateway intake reaches the MCP tunnels of ACP clients, and the
// facade's session tokens, without depending on the gateway code. The
// implementations live with the gateway; both must be safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "core/src/acp/session_tokens.hpp"

namespace velmar::core::acp_mcp {

class AcpMcpTunnel {
 public:
  virtual ~AcpMcpTunnel() = default;
  // Sends one MCP request to a server an ACP client attached to the session
  // and waits for its answer. `server_id` is required when several servers
  // are attached. Throws base::Error on failure.
  virtual boost::asio::awaitable<boost::json::value> call(std::string session_id, std::optional<std::string> server_id,
                                                          std::string method, boost::json::value params) = 0;
  // The tunnel id registered for the session under the declared name.
  virtual std::optional<std::string> resolve_by_name(const std::string& session_id, const std::string& name) = 0;
  // Names of the servers attached to the session, sorted, without duplicates.
  virtual std::vector<std::string> attached_server_names(const std::string& session_id) = 0;
};

// Declared beside the pool, which mints and revokes the tokens.
using acp::SessionTokenRegistrar;

}  // namespace velmar::core::acp_mcp

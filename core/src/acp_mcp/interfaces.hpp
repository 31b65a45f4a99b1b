// How the pool and the gateway intake reach the MCP tunnels of ACP clients and
// the facade's session tokens without depending on the gateway code. The
// implementations live with the gateway; both must be safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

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

class SessionTokenRegistrar {
 public:
  virtual ~SessionTokenRegistrar() = default;
  // A new bearer token the facade accepts for the session; earlier ones stay valid.
  virtual std::string mint(const std::string& session_id) = 0;
  // The token is refused from now on; an unknown token is ignored.
  virtual void revoke(const std::string& token) = 0;
};

}  // namespace velmar::core::acp_mcp

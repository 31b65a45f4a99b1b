// How the pool reaches the MCP facade's session tokens without depending on
// the gateway code (or on acp_mcp, which sits on this module). The
// implementation lives with the gateway and must be safe for concurrent use;
// acp_mcp names it `acp_mcp::SessionTokenRegistrar`.
#pragma once

#include <string>

namespace velmar::core::acp {

class SessionTokenRegistrar {
 public:
  virtual ~SessionTokenRegistrar() = default;
  // A new bearer token the facade accepts for the session; earlier ones stay valid.
  virtual std::string mint(const std::string& session_id) = 0;
  // The token is refused from now on; an unknown token is ignored.
  virtual void revoke(const std::string& token) = 0;
};

}  // namespace velmar::core::acp

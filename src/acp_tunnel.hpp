// RootAcpTunnel: the process's one AcpMcpTunnel, over the tunnel directory
// that the "/acp" connections register their tunnels in. It sends MCP
// requests to servers ACP clients attached to their sessions, holding no
// lock of its own while a request is in flight.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/acp_mcp/interfaces.hpp"
#include "gateway/src/lib/acp_registries.hpp"

namespace velmar::app {

// How long one MCP request waits for the client when [mcp] does not say.
inline constexpr std::uint64_t kDefaultTunnelTimeoutSecs = 170;

class RootAcpTunnel final : public core::acp_mcp::AcpMcpTunnel {
 public:
  RootAcpTunnel(std::shared_ptr<const gateway::lib::TunnelDirectory> directory, std::uint64_t timeout_secs);

  // `session_id` is the channel id ("acp_" + UUID); a missing or empty
  // server id lets the session's only tunnel answer. A null `params` sends
  // none. Throws base::Error with the failure text: the choice texts name the
  // session only by its tag; the tunnel's own texts pass through unchanged.
  boost::asio::awaitable<boost::json::value> call(std::string session_id, std::optional<std::string> server_id,
                                                  std::string method, boost::json::value params) override;
  std::optional<std::string> resolve_by_name(const std::string& session_id, const std::string& name) override;
  std::vector<std::string> attached_server_names(const std::string& session_id) override;

  std::uint64_t timeout_secs() const noexcept { return timeout_secs_; }

 private:
  std::shared_ptr<const gateway::lib::TunnelDirectory> directory_;
  std::uint64_t timeout_secs_;
};

}  // namespace velmar::app

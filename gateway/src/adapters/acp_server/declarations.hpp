// The MCP servers a client declares in session/new and session/resume:
// "acp" ones, which the endpoint tunnels over the connection, and "http"
// ones, which the agent dials itself when the pass-through is switched on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace velmar::gateway::adapters::acp_server {

namespace json = boost::json;

inline constexpr std::size_t kMaxAcpServers = 8;
inline constexpr std::size_t kMaxHttpServers = 8;

struct AcpMcpServer {
  std::string id;
  std::string name;
  bool operator==(const AcpMcpServer&) const = default;
};

// The "mcpServers" elements of type exactly "acp" with a string "id" and
// "name", in order; anything else is skipped.
std::vector<AcpMcpServer> parse_acp_mcp_servers(const std::optional<json::value>& params);

// The first declaration of each id kept; more than 8 left is refused with
// "Too many type:acp servers declared (N, max 8)".
std::variant<std::vector<AcpMcpServer>, std::string> accept_acp_servers(std::vector<AcpMcpServer> servers);

// The first 8 "mcpServers" elements of type exactly "http", copied whole.
std::vector<json::value> parse_http_mcp_servers(const std::optional<json::value>& params);
// The same rule over an array itself.
std::vector<json::value> http_mcp_servers_of(const json::array& servers);

}  // namespace velmar::gateway::adapters::acp_server

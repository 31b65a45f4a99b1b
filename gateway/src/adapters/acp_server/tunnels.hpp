// MCP-over-ACP tunnels: the MCP servers an "/acp" client declares with type
// "acp" are opened over its own connection ("mcp/connect", then the inner
// MCP handshake over "mcp/message"), registered with last-attach-wins, and
// retired ("mcp/disconnect") when they are no longer wanted.
//
// The registry's lock is held for one scan, insertion or removal; every
// exchange with the client happens outside it, retirements in detached
// tasks that hold only the handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/task_set.hpp"
#include "gateway/src/adapters/acp_server/declarations.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"

namespace velmar::gateway::adapters::acp_server {

// Tunnels one connection may hold at once, open or being set up.
inline constexpr std::size_t kMaxEstablishing = 64;
inline constexpr std::string_view kInnerProtocolVersion = "2025-06-18";

struct TunnelTimings {
  std::chrono::milliseconds request{std::chrono::seconds(30)};     // "mcp/connect" and the handshake
  std::chrono::milliseconds disconnect{std::chrono::seconds(5)};  // each "mcp/disconnect"
};

// What an establishment takes from its connection.
struct TunnelOwner {
  std::string acp_connection_id;
  std::uint64_t connection_generation = 0;
  ClientRequestHandle client;
  std::shared_ptr<std::atomic<bool>> closed;
};

// "mcp/disconnect" {"connectionId"}; any answer, an error one included, is
// success. The failure text of the request otherwise.
boost::asio::awaitable<std::optional<std::string>> mcp_disconnect(const ClientRequestHandle& client,
                                                                  std::string connection_id,
                                                                  std::chrono::milliseconds timeout);

// "mcp/connect" {"acpId"}: the client's connection id, or the failure text.
boost::asio::awaitable<std::variant<McpConnectResult, std::string>> mcp_connect(const ClientRequestHandle& client,
                                                                           const std::string& acp_id,
                                                                           std::chrono::milliseconds timeout);

// One "mcp/message" request over connection `connection_id`: the answer's
// result, or the failure text ("remote error: " + its error included).
boost::asio::awaitable<std::variant<json::value, std::string>> mcp_message_request(
    const ClientRequestHandle& client, const std::string& connection_id, std::string method,
    std::optional<json::value> params, std::chrono::milliseconds timeout);

// "initialize" with the version check, then "notifications/initialized";
// none on success, else the failure text.
boost::asio::awaitable<std::optional<std::string>> inner_mcp_handshake(const ClientRequestHandle& client,
                                                                       const std::string& connection_id,
                                                                       std::chrono::milliseconds timeout);

// Opens, handshakes and registers one declared server; none on success
// (registered or stood down), else the failure text.
boost::asio::awaitable<std::optional<std::string>> establish_and_register_tunnel(
    AcpMcpServer server, std::string channel_id, std::shared_ptr<TunnelRegistry> registry, TunnelOwner owner,
    TunnelTimings timings);

// Starts one establishment per declaration in `tasks`, dropping the
// declarations beyond the connection's limit (its open tunnels and the
// establishments running) with one warning.
void spawn_acp_tunnels(const std::vector<AcpMcpServer>& servers, const std::string& channel_id,
                       std::shared_ptr<TunnelRegistry> registry, const TunnelOwner& owner, base::async::TaskSet& tasks,
                       TunnelTimings timings);

// On session/resume with an "mcpServers" array: takes out the channel's
// tunnels whose ids are not among `declared` and that a connection no newer
// than `connection_generation` attached, and retires them. Returns how many.
std::size_t withdraw_declarations(TunnelRegistry& registry, const std::string& channel_id,
                                  const std::vector<AcpMcpServer>& declared, std::uint64_t connection_generation,
                                  boost::asio::any_io_executor ex, TunnelTimings timings);

// At start-up: warns when the facade's tunnel time-out cannot take effect
// because the prompt turn's idle limit ends first.
void warn_if_tunnel_timeout_is_ineffective(std::uint64_t configured_secs);
// The same against a given idle limit in seconds.
void warn_if_tunnel_timeout_is_ineffective(std::uint64_t configured_secs, std::uint64_t idle_secs);

}  // namespace velmar::gateway::adapters::acp_server

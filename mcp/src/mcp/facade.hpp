// The VLM MCP facade: one loopback MCP server offering two tools,
// search_capabilities and execute_capability, over the configured MCP
// servers (through the meta-tool layer) and the capability sources the
// calling agent session may use. The bearer token of a request only selects
// that session; the trust boundary is the host (and the accept filter, which
// serves this user's connections only).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "mcp/src/mcp/capability_source.hpp"
#include "mcp/src/mcp/runtime.hpp"
#include "mcp/src/mcp/session_tokens.hpp"
#include "mcp/src/protocol/http_service.hpp"
#include "mcp/src/protocol/server.hpp"

namespace velmar::mcp::mcp {

using Sources = std::vector<std::shared_ptr<CapabilitySource>>;
using SharedSources = std::shared_ptr<const Sources>;

extern const std::string_view kFacadeInstructions;
// The facade's two tool records, search first.
boost::json::array facade_tools();

// One tool of a configured server as the facade offers it. The record stays
// in the runtime's shared tool list.
struct Capability {
  std::string name;      // the facade name
  std::string provider;  // the server's configured name
  ToolList list;
  const boost::json::object* tool = nullptr;
};

// The capabilities of every configured server (one server after the other,
// in name order) and an entry per server that could not be listed.
struct CollectedCapabilities {
  std::vector<Capability> capabilities;
  boost::json::array unavailable;
};
boost::asio::awaitable<CollectedCapabilities> collect_capabilities(const McpRuntimeManager& runtime);

// Whether a capability's name or description holds the query, in any case.
bool matches_query(std::string_view name, const std::optional<std::string_view>& description, std::string_view query);
// A tool result with one text item, the value as compact sorted JSON.
boost::json::object text_result(const boost::json::value& value, bool is_error);
// A tool result for an error: its whole chain, redacted, with isError.
boost::json::object error_result(const base::Error& error);
// The session key as the audit events show it.
std::string redact_channel(std::string_view key);

// The handler of one MCP session; copies share everything.
class McpFacade final : public protocol::ServerHandler {
 public:
  McpFacade(McpRuntimeManager manager, SharedSources sources, SessionTokens tokens);

  protocol::ServerInfo get_info() const override;
  boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value params,
                                                            protocol::RequestContext context) override;

  boost::json::object list_tools() const;
  // Throws protocol::RpcError for a tool the facade does not offer.
  boost::asio::awaitable<boost::json::object> call_tool(std::string name, boost::json::object arguments,
                                                        std::optional<SessionCtx> session) const;
  boost::asio::awaitable<boost::json::object> search_capabilities(const std::optional<SessionCtx>& session,
                                                                  const boost::json::object& arguments) const;
  boost::asio::awaitable<boost::json::object> execute_capability(const std::optional<SessionCtx>& session,
                                                                 boost::json::object arguments) const;
  Sources visible_sources(const std::optional<SessionCtx>& session) const;

 private:
  boost::asio::awaitable<boost::json::object> execute_source(const std::optional<SessionCtx>& session,
                                                             const std::string& name, boost::json::value arguments) const;

  McpRuntimeManager manager_;
  SharedSources sources_;
  SessionTokens tokens_;
};

// The numeric loopback address to listen on. Throws base::Error.
base::net::ListenAddress require_loopback(std::string_view listen);

// The facade's routes ("/mcp" and below) and the service that holds its
// MCP sessions, which end with it.
struct FacadeRoutes {
  base::http::Router router;
  std::shared_ptr<protocol::McpHttpService> service;
};
FacadeRoutes build_router(boost::asio::any_io_executor executor, McpRuntimeManager manager, Sources sources,
                          SessionTokens tokens, std::string listen_host);

// Runs the facade until the task is cancelled (then the runtime is shut
// down and the cancellation goes on) or its server cannot start. `home` is
// the first mcp.json layer's and the auth file's home. Throws base::Error.
boost::asio::awaitable<void> serve_http_with(std::string listen, Sources sources, SessionTokens tokens,
                                             std::optional<std::filesystem::path> home, RuntimeOptions options);

}  // namespace velmar::mcp::mcp

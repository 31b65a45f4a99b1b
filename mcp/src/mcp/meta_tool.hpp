// The meta-tool layer over the configured MCP servers: listing a server's
// tools (through the runtime's cache), calling one, summarising one, and the
// dispatcher of the `mcp` meta tool's six actions. Stateless: connections,
// statuses, caches and breakers are the runtime's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "mcp/src/mcp/runtime.hpp"
#include "mcp/src/protocol/client.hpp"

namespace velmar::mcp::mcp {

// A listing that goes on past this is taken for one that never ends.
inline constexpr int kMaxToolPages = 100;
inline constexpr std::size_t kMaxToolsPerServer = 10'000;

// The server's tools after its tool filter, from the cache or listed now
// (and then cached). Throws base::Error.
boost::asio::awaitable<ToolList> fetch_tools(const McpRuntimeManager& runtime, std::string server);

// What a downstream tools/call gave: the result as received and its isError.
struct CallOutcome {
  boost::json::value value;
  std::optional<bool> is_error;
};

// Calls one tool of a server; `arguments` is any JSON value (null for
// none). Throws base::Error.
boost::asio::awaitable<CallOutcome> call_tool(const McpRuntimeManager& runtime, std::string server, std::string tool,
                                              boost::json::value arguments);

// The short description of a tool that list_tools and describe_tool show.
boost::json::object tool_summary(const boost::json::object& tool);

// Checks a call's arguments against a tool's inputSchema (an empty schema
// accepts anything). Throws base::Error with every failure, or with the
// dialect message when no validator can be built from the schema.
void validate_args(const boost::json::object& input_schema, const boost::json::object& arguments);

// Throws base::Error when the server's initialize result has no tools capability.
void ensure_tools_capability(const protocol::ClientSession& peer, std::string_view server);

// A failed request as an authorization challenge: none when it is not one,
// else the scope the challenge names (none when it names none).
std::optional<std::optional<std::string>> auth_challenge_scope(const std::exception& error);

// What a caller is told when a server wants a (new) login.
base::Error needs_reauth_error(std::string_view server, const std::optional<std::string>& scope);

// The SHA-256 of the compact sorted form of a call's arguments, in hex.
std::string args_sha256(const boost::json::value& arguments);

// The actions of the meta tool.
namespace action {
struct Help {};
struct ListServers {};
struct ListTools {
  std::string server;
};
struct DescribeTool {
  std::string server;
  std::string tool;
};
struct Call {
  std::string server;
  std::string tool;
  boost::json::value args;  // null when the caller has none
};
struct Status {
  std::optional<std::string> server;
};
}  // namespace action
using Action = std::variant<action::Help, action::ListServers, action::ListTools, action::DescribeTool, action::Call,
                            action::Status>;

// The meta tool's help text.
extern const std::string_view kMetaToolHelp;

// An action's answer; only a call sets the flag. Throws base::Error.
struct DispatchAnswer {
  boost::json::value value;
  std::optional<bool> is_error;
};
boost::asio::awaitable<DispatchAnswer> dispatch(const McpRuntimeManager& runtime, Action action);

}  // namespace velmar::mcp::mcp

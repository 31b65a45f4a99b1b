// AcpTunnelSource: the facade's capability source "velmar-browser", which
// offers the tools of the MCP servers ACP clients attached to their sessions.
// It lists from the tool listings it has stored, discovers servers in the
// background, gives each tool a name unique within its session, and routes a
// call back to the server that currently holds that name. FacadeRegistrar
// mints and revokes the facade's session tokens for the pool.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/src/acp_mcp/interfaces.hpp"
#include "mcp/src/mcp/capability_source.hpp"
#include "mcp/src/mcp/session_tokens.hpp"

namespace velmar::app {

// One server's last successful tool listing: the declared server id it was
// taken from and the tools as the server published them.
struct Discovered {
  std::string server_id;
  std::vector<boost::json::object> tools;

  friend bool operator==(const Discovered&, const Discovered&) = default;
};

// One exposed tool: its description under the exposed name, the declared
// server name, and the tool's own published name.
struct CatalogEntry {
  boost::json::object tool;
  std::string exposed_name;
  std::string server_name;
  std::string tool_name;
};

// Which of the servers publishing `tool_name` keeps the bare name: the one
// named by the part before the tool name's first "." when that part is a
// publisher, else the smallest name by bytes. `publishers` is not empty.
std::string keeper(std::string_view tool_name, const std::vector<std::string>& publishers);

// The exposed tools of one session's listings (by server name), in entry
// order: servers by name, each server's tools by published name.
std::vector<CatalogEntry> catalog(const std::map<std::string, Discovered>& listings);

// Sessions whose listings are kept; one more drops the least recently used.
inline constexpr std::size_t kListingSessionCap = 1024;

class AcpTunnelSource final : public mcp::mcp::CapabilitySource {
 public:
  explicit AcpTunnelSource(std::shared_ptr<core::acp_mcp::AcpMcpTunnel> tunnel);
  // `session_cap`: the listing cap (tests lower it).
  AcpTunnelSource(std::shared_ptr<core::acp_mcp::AcpMcpTunnel> tunnel, std::size_t session_cap);

  std::string provider() const override { return "velmar-browser"; }
  // Answers from the stored listings and starts, on the current runtime, one
  // discovery per attached server that has no current listing.
  std::vector<boost::json::object> tools(const std::optional<mcp::mcp::SessionCtx>& session) override;
  // Throws only without a session; every other failure is an error result.
  boost::asio::awaitable<mcp::mcp::ToolOutcome> call(std::optional<mcp::mcp::SessionCtx> session, std::string name,
                                                     boost::json::object arguments) override;
  bool requires_session() const override { return true; }

  // The session's stored listings, by server name.
  std::map<std::string, Discovered> discovered(std::string_view channel_id) const;

  // {"content": [{"text": text, "type": "text"}], "isError": true}, flagged as an error.
  static mcp::mcp::ToolOutcome error_result(std::string_view text);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The pool's SessionTokenRegistrar over the facade's token table.
class FacadeRegistrar final : public core::acp_mcp::SessionTokenRegistrar {
 public:
  explicit FacadeRegistrar(mcp::mcp::SessionTokens tokens) : tokens_(std::move(tokens)) {}
  std::string mint(const std::string& session_id) override { return tokens_.mint(session_id); }
  void revoke(const std::string& token) override { tokens_.revoke_token(token); }

 private:
  mcp::mcp::SessionTokens tokens_;
};

}  // namespace velmar::app

// How the facade reaches the tools it offers on behalf of others, some of
// which belong to one agent session only. Sources are shared, read-only
// objects used by many facade requests at once: every operation must be safe
// from several tasks at the same time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/src/mcp/session_tokens.hpp"

namespace velmar::mcp::mcp {

// What a tool call came back with: the MCP tool result as received, and
// whether it reports a failure of the tool.
struct ToolOutcome {
  boost::json::value value;
  bool is_error = false;

  friend bool operator==(const ToolOutcome&, const ToolOutcome&) = default;
};

class CapabilitySource {
 public:
  virtual ~CapabilitySource() = default;

  // The fixed label shown as the provider of each capability.
  virtual std::string provider() const = 0;
  // The MCP tool descriptions the session may see, computed at once
  // (never waiting on another party); empty when there are none.
  virtual std::vector<boost::json::object> tools(const std::optional<SessionCtx>& session) = 0;
  // Runs the tool named as `tools` listed it. Throws base::Error when the
  // call cannot be made at all; the facade shows its text after redaction.
  virtual boost::asio::awaitable<ToolOutcome> call(std::optional<SessionCtx> session, std::string name,
                                                   boost::json::object arguments) = 0;
  // When true the facade leaves the source out of a request without a
  // valid session token.
  virtual bool requires_session() const = 0;
};

}  // namespace velmar::mcp::mcp

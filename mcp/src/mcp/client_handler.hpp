// What the broker answers an MCP server as its client: only the roots
// capability is offered; sampling and elicitation are refused; the
// server's log lines are logged without their data; a changed tool list
// drops the server's cached tools.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mcp/src/mcp/runtime.hpp"
#include "mcp/src/protocol/client.hpp"

namespace velmar::mcp::mcp {

class VelmarClientHandler final : public protocol::ClientHandler {
 public:
  VelmarClientHandler(std::string name, std::shared_ptr<ToolsCache> tools_cache,
                      std::shared_ptr<const std::vector<Root>> roots);

  // Protocol version "2025-11-25", capabilities exactly {"roots": {}}, and
  // the client's name "velmar" with the program's version.
  boost::json::object get_info() override;
  boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value params,
                                                            protocol::PeerContext peer) override;
  void on_logging_message(const protocol::LoggingMessage& message, const protocol::PeerContext& peer) override;
  void on_tool_list_changed(const protocol::PeerContext& peer) override;

 private:
  std::string name_;
  std::shared_ptr<ToolsCache> tools_cache_;
  std::shared_ptr<const std::vector<Root>> roots_;
};

}  // namespace velmar::mcp::mcp

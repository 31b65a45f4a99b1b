// The server role of MCP: the initialize answer and its version
// negotiation, ping, and the routing of the tool requests to a handler, over
// any transport. The Streamable HTTP service (http_service.hpp) makes one
// ServerSession per MCP session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/src/protocol/session.hpp"

namespace velmar::mcp::protocol {

// What a server answers to initialize, besides the negotiated version.
struct ServerInfo {
  std::string name;
  std::string version;
  // The "capabilities" member as sent ({"tools": {}} for a tools server).
  boost::json::object capabilities;
  std::optional<std::string> instructions;
};

// The version a server answers to a client that asks for `requested`: the
// same when it is "2025-11-25", "2025-06-18" or "2025-03-26", else "2025-11-25".
std::string_view negotiate_protocol_version(std::string_view requested) noexcept;
// Whether a server speaks `version` (an MCP-Protocol-Version header's value).
bool server_supports_protocol_version(std::string_view version) noexcept;

// The server's side of what the client asks. One object per MCP session,
// called from the session's tasks, several at once.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual ServerInfo get_info() const = 0;
  // "tools/list" and "tools/call" (its params already checked: an object
  // with a string "name" and, when present, an object "arguments"). Throw
  // RpcError for an error answer. Cancelled (operation_aborted) when the
  // client cancels the request or the session ends.
  virtual boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value params,
                                                                    RequestContext context) = 0;
};

// A running server session: the library answers initialize (recording the
// client's information), ping (with {}) and every method a tools server does
// not offer (-32601); tools/call whose params are not as above gets -32602;
// the tool requests go to the handler; notifications other than
// notifications/cancelled are ignored.
class ServerSession final {
 public:
  static std::shared_ptr<ServerSession> start(boost::asio::any_io_executor ex, std::unique_ptr<Transport> transport,
                                              std::shared_ptr<ServerHandler> handler);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // The client's "clientInfo" as its initialize gave it (null before).
  boost::json::value client_info() const;
  Session& session() noexcept { return *session_; }
  // Ends the session without waiting (its tasks are cancelled).
  void abort() noexcept { session_->abort(); }

  struct Dispatch;

 private:
  ServerSession() = default;
  std::shared_ptr<Dispatch> dispatch_;
  std::shared_ptr<Session> session_;
};

}  // namespace velmar::mcp::protocol

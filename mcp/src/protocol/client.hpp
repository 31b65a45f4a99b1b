// The client role of MCP: the initialize handshake over a transport, the
// requests a client sends, and the handler that answers what the server
// asks of the client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/src/protocol/logging_level.hpp"
#include "mcp/src/protocol/session.hpp"

namespace velmar::mcp::protocol {

// The protocol version a client asks for.
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";

// What a server's initialize answer told the client, for the handler.
struct PeerContext {
  // "serverInfo"."name", empty when the server gave none.
  std::string server_name;
};

// A server's "notifications/message".
struct LoggingMessage {
  std::optional<LoggingLevel> level;  // none for a level MCP does not know
  std::string level_text;
  std::optional<std::string> logger;
  boost::json::value data;
};

// The client's side of what the server sends. Called from the session's
// tasks, several at once.
class ClientHandler {
 public:
  virtual ~ClientHandler() = default;
  // The initialize request's parameters.
  virtual boost::json::object get_info() = 0;
  // One request of the server; throw RpcError to refuse it.
  virtual boost::asio::awaitable<boost::json::value> handle_request(std::string method, boost::json::value params,
                                                                    PeerContext peer) = 0;
  virtual void on_logging_message(const LoggingMessage& message, const PeerContext& peer) = 0;
  virtual void on_tool_list_changed(const PeerContext& peer) = 0;
};

// A running client session: the server has answered initialize and been
// told the client is initialized.
class ClientSession final {
 public:
  // Runs the handshake over `transport`, bounded by `limit` from the
  // transport's start to the initialized notification. Throws base::Error:
  // the initialize request's error, "unsupported protocol version {v}", or
  // "timed out after {n}s".
  static boost::asio::awaitable<std::shared_ptr<ClientSession>> connect(boost::asio::any_io_executor ex,
                                                                        std::unique_ptr<Transport> transport,
                                                                        std::shared_ptr<ClientHandler> handler,
                                                                        std::chrono::milliseconds limit);
  ~ClientSession();

  boost::asio::awaitable<boost::json::value> request(std::string method, boost::json::value params,
                                                     std::chrono::milliseconds timeout);
  // Throws RequestError; UnexpectedResponse when the answer is not the empty result.
  boost::asio::awaitable<void> set_logging_level(LoggingLevel level, std::chrono::milliseconds timeout);
  // The server's answer to ping, whatever it is (the caller judges it).
  boost::asio::awaitable<boost::json::value> ping(std::chrono::milliseconds timeout);

  // The server's initialize result.
  const boost::json::object& initialize_result() const noexcept { return initialize_result_; }
  const std::string& protocol_version() const noexcept { return protocol_version_; }
  const PeerContext& peer() const noexcept;

  // Ends the session in order (see Session::close).
  boost::asio::awaitable<void> close();
  bool closed() const { return session_->closed(); }
  Session& session() noexcept { return *session_; }

  struct Dispatch;

 private:
  ClientSession() = default;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Dispatch> dispatch_;
  boost::json::object initialize_result_;
  std::string protocol_version_;
};

}  // namespace velmar::mcp::protocol

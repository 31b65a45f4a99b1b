// WebSocket connections, client and server side alike (Beast underneath, kept
// out of this header).
//
// A WebSocket may be split into a sending and a receiving half, usable at the
// same time from two coroutines on any executor: every operation runs on the
// connection's own strand. Sends from several coroutines are queued one after
// another; receive must have one caller at a time.
//
// Timeouts: with a non-zero idle timeout the connection sends a ping after half
// of it without traffic and is dropped (receive throws Timeout) when the peer
// stays silent for the whole of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/net/keepalive.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velmar::base::http {

namespace detail {
class WsCore;
}

enum class WsKind { Text, Binary };

struct WsMessage {
  WsKind kind = WsKind::Text;
  std::string data;
  bool is_text() const noexcept { return kind == WsKind::Text; }
};

// The code and reason of a close frame. A received close frame without a
// payload reads as code 0 with an empty reason.
struct WsClose {
  std::uint16_t code = 1000;  // normal closure
  std::string reason;
};

// Asks WsSender::close for a close frame without code or reason (an empty
// payload), as some peers expect.
struct WsCloseWithoutCode {};

class WebSocketError : public Error {
 public:
  enum class Kind {
    Connect,    // the TCP connection could not be made
    Tls,        // TLS handshake or certificate check failed
    Handshake,  // the upgrade was refused (status() holds the HTTP status, 0 when none)
    Timeout,    // connect, handshake or idle deadline passed
    TooLarge,   // a message over the size limit
    Protocol,   // a frame the protocol does not allow (bad UTF-8 in text, ...)
    Closed,     // sending on a connection that has ended
    Other,
  };
  WebSocketError(Kind kind, std::string message, std::vector<std::string> causes = {}, int status = 0)
      : Error(std::move(message), std::move(causes)), kind_(kind), status_(status) {}
  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }

 private:
  Kind kind_;
  int status_;
};

struct WebSocketOptions {
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Zero: no idle deadline (and no keep-alive pings).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(300)};
  // Called on the connection's strand, during a receive, for every pong.
  std::function<void(std::string_view payload)> on_pong;
  // Called the same way for every ping the peer sends (the pong answering it
  // is sent by the connection itself).
  std::function<void(std::string_view payload)> on_ping;
};

// The sending half.
class WsSender {
 public:
  WsSender() = default;
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);
  // No default arguments here or below: g++ 12 destroys such temporaries
  // twice when the call is the operand of co_await.
  boost::asio::awaitable<void> ping();
  boost::asio::awaitable<void> ping(std::string payload);
  // Sends a close frame (1000 by default) and waits for the peer's (the
  // receiving half, when one is reading, sees the end). Closing an ended
  // connection does nothing.
  boost::asio::awaitable<void> close();
  boost::asio::awaitable<void> close(WsClose close);
  boost::asio::awaitable<void> close(WsCloseWithoutCode);
  // Drops the TCP connection on the strand without a close frame; a pending
  // receive then ends (nullopt) and later sends fail. Returns at once.
  void abort();

 private:
  friend class WebSocket;
  explicit WsSender(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WsCore> core_;
};

// The receiving half.
class WsReceiver {
 public:
  WsReceiver() = default;
  // The next whole message; nullopt when the connection has ended (close_reason
  // tells whether the peer closed in order). Throws WebSocketError (Timeout,
  // TooLarge, Protocol, Other).
  boost::asio::awaitable<std::optional<WsMessage>> receive();
  // The peer's close frame, once one was received.
  std::optional<WsClose> close_reason() const;

 private:
  friend class WebSocket;
  explicit WsReceiver(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WsCore> core_;
};

class WebSocket {
 public:
  WebSocket() = default;
  explicit WebSocket(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}

  boost::asio::awaitable<void> send_text(std::string text) { return sender().send_text(std::move(text)); }
  boost::asio::awaitable<void> send_binary(std::string bytes) { return sender().send_binary(std::move(bytes)); }
  boost::asio::awaitable<void> ping() { return sender().ping(); }
  boost::asio::awaitable<void> ping(std::string payload) { return sender().ping(std::move(payload)); }
  boost::asio::awaitable<void> close() { return sender().close(); }
  boost::asio::awaitable<void> close(WsClose close) { return sender().close(std::move(close)); }
  boost::asio::awaitable<std::optional<WsMessage>> receive() { return receiver().receive(); }
  std::optional<WsClose> close_reason() const { return receiver().close_reason(); }
  // See WsSender::abort: no close frame, the TCP connection ends at once.
  void abort() const { sender().abort(); }

  // The subprotocol agreed in the handshake, if any.
  std::optional<std::string> subprotocol() const;
  // The status and headers of the handshake response (client side).
  const std::vector<Header>& handshake_headers() const;

  // Both halves share the connection; it lives while either half does.
  std::pair<WsSender, WsReceiver> split() const { return {sender(), receiver()}; }
  WsSender sender() const { return WsSender(core_); }
  WsReceiver receiver() const { return WsReceiver(core_); }
  explicit operator bool() const noexcept { return core_ != nullptr; }

 private:
  std::shared_ptr<detail::WsCore> core_;
};

// A client's upgrade request: a ws:// or wss:// URL and extra headers, sent in
// this order after the ones the protocol needs (Host, Upgrade, Connection,
// Sec-WebSocket-Key, Sec-WebSocket-Version).
struct UpgradeRequest {
  std::string url;
  std::vector<Header> headers;
};

struct WebSocketClientOptions {
  // Required for wss:// (see base/net/tls.hpp); the peer's name is checked
  // against the URL's host.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};  // name lookup and TCP connect
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};  // TLS and upgrade, each
  // Zero: none. Otherwise the whole attempt (name lookup, TCP, TLS and
  // upgrade together) ends with a Timeout error once this has passed; each
  // step still keeps its own limit above.
  std::chrono::milliseconds attempt_timeout{0};
  // TCP keep-alive on the connection's socket.
  std::optional<net::TcpKeepAlive> tcp_keepalive;
  WebSocketOptions websocket;
};

// Connects and upgrades. Throws WebSocketError; the URL in its text is redacted.
boost::asio::awaitable<WebSocket> connect_websocket(boost::asio::any_io_executor executor, UpgradeRequest request,
                                                    WebSocketClientOptions options);
// With the default options (ws:// only, no TLS context).
boost::asio::awaitable<WebSocket> connect_websocket(boost::asio::any_io_executor executor, UpgradeRequest request);

}  // namespace velmar::base::http

// Internals shared by the WebSocket client and the HTTP server's upgrade
// routes: one connection core per stream type (plain TCP or TLS), behind a
// virtual interface so that the public header stays free of Beast.
// Include only from .cpp files of base/http.
#pragma once

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/http/websocket.hpp"

namespace velmar::base::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Maps a Beast/Asio failure to a WebSocketError with `what` as its message.
WebSocketError ws_error(const boost::system::error_code& ec, std::string what);
// Whether the error only means that the connection is gone.
bool is_connection_end(const boost::system::error_code& ec);

class WsCore : public std::enable_shared_from_this<WsCore> {
 public:
  explicit WsCore(asio::any_io_executor strand) : strand_(std::move(strand)), gate_(strand_) {
    gate_.expires_at(asio::steady_timer::time_point::max());
  }
  virtual ~WsCore() = default;
  WsCore(const WsCore&) = delete;
  WsCore& operator=(const WsCore&) = delete;

  const asio::any_io_executor& strand() const noexcept { return strand_; }

  // These run on the strand only (the public classes hop there first).
  virtual asio::awaitable<void> write(WsKind kind, std::string data) = 0;
  virtual asio::awaitable<void> ping(std::string payload) = 0;
  virtual asio::awaitable<void> close(WsClose close) = 0;
  virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
  // Closes the socket without a close frame.
  virtual void abort() = 0;

  // One sender at a time; the others wait here (on the strand).
  asio::awaitable<void> acquire_send() {
    while (sending_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    sending_ = true;
  }
  void release_send() {
    sending_ = false;
    gate_.cancel();
  }

  std::optional<WsClose> close_reason() const {
    std::lock_guard lock(mutex_);
    return close_reason_;
  }
  void set_close_reason(WsClose close) {
    std::lock_guard lock(mutex_);
    close_reason_ = std::move(close);
  }

  std::optional<std::string> subprotocol;
  std::vector<Header> handshake_headers;

 private:
  asio::any_io_executor strand_;
  asio::steady_timer gate_;
  bool sending_ = false;
  mutable std::mutex mutex_;
  std::optional<WsClose> close_reason_;
};

template <class Next>
class WsCoreT final : public WsCore {
 public:
  WsCoreT(Next&& next, const WebSocketOptions& options, std::chrono::milliseconds handshake_timeout)
      : WsCore(next.get_executor()), ws_(std::move(next)) {
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket layer keeps its own deadlines
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshake_timeout;
    if (options.idle_timeout.count() > 0) {
      t.idle_timeout = options.idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_.set_option(t);
    ws_.read_message_max(options.max_message_bytes);
    ws_.control_callback([on_pong = options.on_pong, on_ping = options.on_ping](websocket::frame_type kind,
                                                                                 beast::string_view payload) {
      const std::string_view p(payload.data(), payload.size());
      if (kind == websocket::frame_type::pong && on_pong) on_pong(p);
      if (kind == websocket::frame_type::ping && on_ping) on_ping(p);
    });
  }

  websocket::stream<Next>& stream() noexcept { return ws_; }

  asio::awaitable<void> write(WsKind kind, std::string data) override {
    if (ended_) throw WebSocketError(WebSocketError::Kind::Closed, "the WebSocket connection has ended");
    ws_.text(kind == WsKind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) throw ws_error(ec, "WebSocket send failed");
  }

  asio::awaitable<void> ping(std::string payload) override {
    if (payload.size() > 125) {
      throw WebSocketError(WebSocketError::Kind::Protocol, "a WebSocket ping payload is limited to 125 bytes");
    }
    if (ended_) throw WebSocketError(WebSocketError::Kind::Closed, "the WebSocket connection has ended");
    const websocket::ping_data data(payload.c_str(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, asio::as_tuple(asio::use_awaitable));
    if (ec) throw ws_error(ec, "WebSocket ping failed");
  }

  asio::awaitable<void> close(WsClose close) override {
    if (ended_ || !ws_.is_open()) co_return;
    const websocket::close_reason reason(static_cast<websocket::close_code>(close.code), close.reason);
    auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    if (ec && !is_connection_end(ec) && ec != websocket::error::closed) throw ws_error(ec, "WebSocket close failed");
    ended_ = true;
  }

  void abort() override {
    aborted_ = true;
    ended_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  asio::awaitable<std::optional<WsMessage>> read() override {
    if (ended_) co_return std::nullopt;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec && aborted_) co_return std::nullopt;
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      set_close_reason(WsClose{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())});
      ended_ = true;
      co_return std::nullopt;
    }
    if (ec && is_connection_end(ec)) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (ec) {
      ended_ = true;
      throw ws_error(ec, "WebSocket receive failed");
    }
    WsMessage message;
    message.kind = ws_.got_text() ? WsKind::Text : WsKind::Binary;
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

 private:
  websocket::stream<Next> ws_;
  bool ended_ = false;
  bool aborted_ = false;
};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Server side: completes the upgrade of a parsed request on `next` (the
// caller has checked that it is a valid upgrade) and returns the connection.
// Nullopt when the client went away during the switch.
template <class Next>
asio::awaitable<std::shared_ptr<WsCore>> accept_websocket(Next&& next, const bhttp::request<bhttp::string_body>& req,
                                                          std::optional<std::string> subprotocol,
                                                          const WebSocketOptions& options,
                                                          std::chrono::milliseconds handshake_timeout) {
  auto core = std::make_shared<WsCoreT<std::decay_t<Next>>>(std::move(next), options, handshake_timeout);
  core->stream().set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (subprotocol) res.set(bhttp::field::sec_websocket_protocol, *subprotocol);
  }));
  auto [ec] = co_await core->stream().async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  core->subprotocol = std::move(subprotocol);
  co_return core;
}

}  // namespace velmar::base::http::detail

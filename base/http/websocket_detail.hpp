// Internals shared by the WebSocket client and the HTTP server's upgrade
// routes: the connection core behind a virtual interface, so that the public
// header stays free of Beast. The one implementation, over detail::Stream
// (plain TCP or TLS), is compiled in websocket.cpp only.
// Include only from .cpp files of base/http.
#pragma once

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/http/stream_detail.hpp"
#include "base/http/websocket.hpp"

namespace velmar::base::http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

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
  // Closes the socket and nothing else (the server's stop).
  virtual void close_transport() = 0;

  // One sender at a time; the others wait here (on the strand).
  asio::awaitable<void> acquire_send() {
    while (sending_) {
      ++send_waiters_;
      co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
      --send_waiters_;
    }
    sending_ = true;
  }
  // The gate's timer is touched only when a sender waits: one sender alone
  // (the usual writer loop) pays nothing per message.
  void release_send() {
    sending_ = false;
    if (send_waiters_ != 0) gate_.cancel();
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
  std::size_t send_waiters_ = 0;
  mutable std::mutex mutex_;
  std::optional<WsClose> close_reason_;
};

// Server side: completes the upgrade of a parsed request on `stream` (the
// caller has checked that it is a valid upgrade) and returns the connection.
// Null when the client went away during the switch.
asio::awaitable<std::shared_ptr<WsCore>> accept_websocket(Stream stream, const bhttp::request<bhttp::string_body>& req,
                                                          std::optional<std::string> subprotocol,
                                                          const WebSocketOptions& options,
                                                          std::chrono::milliseconds handshake_timeout);

}  // namespace velmar::base::http::detail

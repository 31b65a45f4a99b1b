/*
 * Runs WebSocket connections for client and server over one stream type that is either plain TCP
 * or TLS. WsSender and WsReceiver hold a shared core, and their coroutine operations go through
 * on_strand, so that the Beast stream and the end-of-connection flags are touched on the
 * connection's strand. Sends, pings and closes also take a turn in send_guarded, while a receive
 * runs beside them without one. A client connection passes through parse_target, resolve, the TCP
 * connect, TLS if the scheme asks for it, and upgrade, each network step limited by AttemptClock.
 * A server connection enters through accept_websocket with an upgrade request that has already
 * been read.
 */
#include "base/http/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/http/strand_call_detail.hpp"
#include "base/http/websocket_detail.hpp"
#include "base/log/redact.hpp"
#include "base/net/tls.hpp"

namespace velmar::base::http {

namespace detail {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// The ways a peer or the network ends a connection without a close frame; stream_truncated is TLS
// cut off without its own shutdown message. operation_aborted is left out on purpose: it comes
// from a local cancel, and read tells that case apart by aborted_.
bool is_connection_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == asio::error::not_connected ||
         ec == asio::ssl::error::stream_truncated;
}

// Sorts a Beast or Asio error into the kind that callers branch on; the error's own text goes
// along as the cause. Codes that match no branch stay Other.
WebSocketError ws_error(const boost::system::error_code& ec, std::string what) {
  using Kind = WebSocketError::Kind;
  Kind kind = Kind::Other;
  if (ec == beast::error::timeout) {
    kind = Kind::Timeout;
  } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    kind = Kind::TooLarge;
  } else if (ec == websocket::error::closed) {
    kind = Kind::Closed;
  } else if (ec == websocket::condition::protocol_violation) {
    // protocol_violation is a condition, not a single code: comparing with it matches a whole
    // group of frame errors, such as a bad opcode or a masked frame from a server.
    kind = Kind::Protocol;
  } else if (is_connection_end(ec) || ec == asio::error::operation_aborted) {
    // A write still pending when abort closes the socket may finish with operation_aborted, so the
    // sender sees Closed, the same kind as for a send started afterwards.
    kind = Kind::Closed;
  }
  return WebSocketError(kind, std::move(what), {ec.message()});
}

// The one WebSocket connection, over either transport.
class WsConn final : public WsCore {
 public:
  // The base is initialised before ws_, so the executor is read from `next` before the stream is
  // moved away.
  WsConn(Stream&& next, const WebSocketOptions& options, std::chrono::milliseconds handshake_timeout)
      : WsCore(next.get_executor()), ws_(std::move(next)) {
    ws_.next_layer().expires_never();  // the WebSocket layer keeps its own deadlines
    websocket::stream_base::timeout t{};
    t.handshake_timeout = handshake_timeout;
    // Zero and negative values both switch the idle deadline off, and the pings with it.
    if (options.idle_timeout.count() > 0) {
      t.idle_timeout = options.idle_timeout;
      t.keep_alive_pings = true;
    } else {
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
    }
    ws_.set_option(t);
    ws_.read_message_max(options.max_message_bytes);
    // The callback owns copies of the two functions, so `options` need not outlive the
    // constructor. Beast calls it from within a read, and for close frames too, which match
    // neither test. The payload view is valid only during the call, so a handler that keeps the
    // bytes must copy them.
    ws_.control_callback([on_pong = options.on_pong, on_ping = options.on_ping](websocket::frame_type kind,
                                                                                 beast::string_view payload) {
      const std::string_view p(payload.data(), payload.size());
      if (kind == websocket::frame_type::pong && on_pong) on_pong(p);
      if (kind == websocket::frame_type::ping && on_ping) on_ping(p);
    });
  }

  websocket::stream<Stream>& stream() noexcept { return ws_; }

  // `data` is taken by value so that the bytes stay in this coroutine's frame until async_write
  // completes. Beast allows one write at a time, which the turn taken in send_guarded ensures.
  asio::awaitable<void> write(WsKind kind, std::string data) override {
    // Tested after the caller got its turn, so a send that was queued while the connection ended
    // fails here instead of reaching the stream.
    if (ended_) throw WebSocketError(WebSocketError::Kind::Closed, "the WebSocket connection has ended");
    // Text or binary is a setting of the stream, not an argument of the write, so it is set anew
    // before each message.
    ws_.text(kind == WsKind::Text);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) throw ws_error(ec, "WebSocket send failed");
  }

  asio::awaitable<void> ping(std::string payload) override {
    // Control frames carry at most 125 bytes, and ping_data has that fixed capacity, so the size
    // is checked before it is built. 125 bytes pass and 126 throw.
    if (payload.size() > 125) {
      throw WebSocketError(WebSocketError::Kind::Protocol, "a WebSocket ping payload is limited to 125 bytes");
    }
    if (ended_) throw WebSocketError(WebSocketError::Kind::Closed, "the WebSocket connection has ended");
    const websocket::ping_data data(payload.c_str(), payload.size());
    auto [ec] = co_await ws_.async_ping(data, asio::as_tuple(asio::use_awaitable));
    if (ec) throw ws_error(ec, "WebSocket ping failed");
  }

  asio::awaitable<void> close(WsClose close) override {
    // Makes a second close harmless, as well as a close after the peer's close frame or after
    // abort.
    if (ended_ || !ws_.is_open()) co_return;
    const websocket::close_reason reason(static_cast<websocket::close_code>(close.code), close.reason);
    auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
    // async_close also waits for the peer's answer. If the peer drops the connection instead, or
    // the close was already completed, the goal is reached and no error is reported.
    if (ec && !is_connection_end(ec) && ec != websocket::error::closed) throw ws_error(ec, "WebSocket close failed");
    ended_ = true;
  }

  // Takes no send turn, so it also cuts off a write that is in progress. aborted_ is set before
  // the socket closes, so that a pending read finds it when it completes with an error.
  void abort() override {
    aborted_ = true;
    ended_ = true;
    ws_.next_layer().shutdown_and_close();
  }

  void close_transport() override { ws_.next_layer().close(); }

  // Returns one whole message, or nullopt at the end. Each path that finds the end sets ended_, or
  // abort has set it already, so later calls return nullopt without touching the stream.
  asio::awaitable<std::optional<WsMessage>> read() override {
    if (ended_) co_return std::nullopt;
    // Read straight into the message's text: no copy afterwards.
    WsMessage message;
    // The dynamic buffer only refers to message.data and grows it, so `message` must stay in place
    // until the read completes.
    auto buffer = asio::dynamic_buffer(message.data);
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    // Must come first: a read cut off by abort can fail with operation_aborted, which
    // is_connection_end does not cover, and would otherwise be thrown as an error. A message that
    // had arrived completely has no error and is still delivered.
    if (ec && aborted_) co_return std::nullopt;
    if (ec == websocket::error::closed) {
      const auto& r = ws_.reason();
      // The text is copied because ws_.reason() refers to storage inside the stream.
      set_close_reason(WsClose{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())});
      ended_ = true;
      co_return std::nullopt;
    }
    // The end without a close frame: no reason is stored, which is how the caller can tell it from
    // an orderly close.
    if (ec && is_connection_end(ec)) {
      ended_ = true;
      co_return std::nullopt;
    }
    if (ec) {
      // Timeouts, oversized messages and protocol errors are thrown once; the next read returns
      // nullopt and the next write throws Closed.
      ended_ = true;
      throw ws_error(ec, "WebSocket receive failed");
    }
    message.kind = ws_.got_text() ? WsKind::Text : WsKind::Binary;
    co_return message;
  }

 private:
  websocket::stream<Stream> ws_;
  // Plain flags without a lock: reads and writes of them rely on the strand that on_strand and
  // WsSender::abort put the calls on.
  bool ended_ = false;
  bool aborted_ = false;
};

// Answers the upgrade request `req`. A failed handshake yields nullptr rather than an exception,
// so the caller must test the result.
asio::awaitable<std::shared_ptr<WsCore>> accept_websocket(Stream stream, const bhttp::request<bhttp::string_body>& req,
                                                          std::optional<std::string> subprotocol,
                                                          const WebSocketOptions& options,
                                                          std::chrono::milliseconds handshake_timeout) {
  auto core = std::make_shared<WsConn>(std::move(stream), options, handshake_timeout);
  // Set before async_accept, which runs the decorator on the response it builds. The lambda keeps
  // its own copy of `subprotocol`, since the original is moved into the core below.
  core->stream().set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
    res.erase(bhttp::field::server);
    if (subprotocol) res.set(bhttp::field::sec_websocket_protocol, *subprotocol);
  }));
  auto [ec] = co_await core->stream().async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  core->subprotocol = std::move(subprotocol);
  co_return core;
}

}  // namespace detail

namespace {

using detail::WsCore;
namespace asio = boost::asio;

// The send and receive functions that call this are not coroutines, so a default-constructed half
// throws at the call itself, not at co_await. The returned copy keeps the connection alive even if
// the half is destroyed before the operation ends.
std::shared_ptr<WsCore> require(const std::shared_ptr<WsCore>& core) {
  if (!core) throw WebSocketError(WebSocketError::Kind::Closed, "the WebSocket is not connected");
  return core;
}

// Whether every step of a coroutine on `here` runs inside `strand`: it is the
// strand, or a strand over it (a task set's task on the connection's strand),
// whose handlers all run through the inner one.
bool steps_inside(const asio::any_io_executor& here, const asio::any_io_executor& strand) {
  if (here == strand) return true;
  // target() gives null for an executor of another type. Only one level of nesting is recognised;
  // deeper ones take the relay, which costs more but still runs on the strand.
  const auto* outer = here.target<asio::strand<asio::any_io_executor>>();
  return outer != nullptr && outer->get_inner_executor() == strand;
}

// Runs `body` on the connection's strand, whichever executor the caller is on.
// A caller already inside the strand (the server's connection tasks) runs it
// in its own frame: no coroutine is spawned and no relay is made per
// operation. Its cancellation, if any, is then emitted inside the strand, as
// every canceller of a task on a strand does (the relay exists for callers
// elsewhere).
template <class T, class F>
asio::awaitable<T> on_strand(std::shared_ptr<WsCore> core, F body) {
  const auto& strand = core->strand();
  const auto here = co_await asio::this_coro::executor;
  if (steps_inside(here, strand)) co_return co_await body(std::move(core));
  co_return co_await detail::call_on_strand(strand, body(std::move(core)));
}

// Waits for the send turn and then runs one operation: `op` 0 writes, 1 pings, anything else
// closes. Arguments that the operation does not use are ignored. They are by-value parameters, so
// they live in this frame and not in the lambda that called it.
asio::awaitable<void> send_guarded(std::shared_ptr<WsCore> core, int op, WsKind kind, std::string data, WsClose close) {
  co_await core->acquire_send();
  // Built only once the turn is held, so a wait that throws releases nothing. Its destructor
  // passes the turn on after success and after an exception alike; `core`, a parameter, outlives
  // this local.
  struct Release {
    WsCore* c;
    ~Release() { c->release_send(); }
  } release{core.get()};
  switch (op) {
    case 0: co_await core->write(kind, std::move(data)); break;
    case 1: co_await core->ping(std::move(data)); break;
    default: co_await core->close(std::move(close)); break;
  }
}

}  // namespace

// Without a connection this does nothing, whereas the sends throw. The posted handler holds its
// own reference, so the caller may drop the sender straight away.
void WsSender::abort() {
  if (!core_) return;
  asio::post(core_->strand(), [core = core_] { core->abort(); });
}

asio::awaitable<void> WsSender::send_text(std::string text) {
  return on_strand<void>(require(core_), [text = std::move(text)](std::shared_ptr<WsCore> c) mutable {
    return send_guarded(std::move(c), 0, WsKind::Text, std::move(text), {});
  });
}

asio::awaitable<void> WsSender::send_binary(std::string bytes) {
  return on_strand<void>(require(core_), [bytes = std::move(bytes)](std::shared_ptr<WsCore> c) mutable {
    return send_guarded(std::move(c), 0, WsKind::Binary, std::move(bytes), {});
  });
}

asio::awaitable<void> WsSender::ping(std::string payload) {
  return on_strand<void>(require(core_), [payload = std::move(payload)](std::shared_ptr<WsCore> c) mutable {
    return send_guarded(std::move(c), 1, WsKind::Binary, std::move(payload), {});
  });
}

asio::awaitable<void> WsSender::ping() { return ping(std::string()); }
asio::awaitable<void> WsSender::close() { return close(WsClose()); }

// Beast writes no payload for the code "none", which is 0.
asio::awaitable<void> WsSender::close(WsCloseWithoutCode) { return close(WsClose{0, {}}); }

asio::awaitable<void> WsSender::close(WsClose close) {
  return on_strand<void>(require(core_), [close = std::move(close)](std::shared_ptr<WsCore> c) mutable {
    return send_guarded(std::move(c), 2, WsKind::Binary, {}, std::move(close));
  });
}

asio::awaitable<std::optional<WsMessage>> WsReceiver::receive() {
  // This lambda is itself a coroutine and so captures nothing: captures would live in the lambda
  // object, while the parameter `c` is kept in the coroutine's frame.
  return on_strand<std::optional<WsMessage>>(require(core_), [](std::shared_ptr<WsCore> c) -> asio::awaitable<std::optional<WsMessage>> {
    co_return co_await c->read();
  });
}

std::optional<WsClose> WsReceiver::close_reason() const { return core_ ? core_->close_reason() : std::nullopt; }

// accept_websocket and upgrade fill this in before they hand the core out, so it is read without
// going to the strand.
std::optional<std::string> WebSocket::subprotocol() const { return core_ ? core_->subprotocol : std::nullopt; }

// Returns a reference into the core, valid while something holds the connection. The static empty
// list gives an unconnected WebSocket something lasting to refer to.
const std::vector<Header>& WebSocket::handshake_headers() const {
  static const std::vector<Header> none;
  return core_ ? core_->handshake_headers : none;
}

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// The URL split up by use: `host` and `port` go to the resolver, and `host` also to the TLS setup;
// `host_header` and `path_and_query` go into the upgrade request.
struct Target {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;
  std::string path_and_query;
};

Target parse_target(const std::string& url, const std::string& shown) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) throw WebSocketError(WebSocketError::Kind::Other, fmt::format("invalid WebSocket URL {}", shown));
  Target t;
  const auto scheme = parsed->scheme_id();
  if (scheme == boost::urls::scheme::ws) {
    t.secure = false;
  } else if (scheme == boost::urls::scheme::wss) {
    t.secure = true;
  } else {
    throw WebSocketError(WebSocketError::Kind::Other, fmt::format("not a ws:// or wss:// URL: {}", shown));
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    throw WebSocketError(WebSocketError::Kind::Other, fmt::format("the WebSocket URL has no host: {}", shown));
  }
  const bool v6 = parsed->host_type() == boost::urls::host_type::ipv6;
  t.host = v6 ? parsed->host_address() : std::string(parsed->encoded_host());
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.secure ? "443" : "80");
  const std::string host_text = v6 ? "[" + t.host + "]" : t.host;
  const bool default_port = !parsed->has_port() || (t.secure ? t.port == "443" : t.port == "80");
  t.host_header = default_port ? host_text : host_text + ":" + t.port;
  t.path_and_query = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path_and_query += "?" + std::string(parsed->encoded_query());
  return t;
}

asio::awaitable<tcp::resolver::results_type> resolve(const Target& t, std::chrono::milliseconds timeout,
                                                     const std::string& shown) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  // The operator || takes the first side that succeeds and cancels the other. as_tuple turns a
  // failed lookup into an ordinary result; as an exception it would not count as success, and the
  // wait would go on until the timer fired.
  auto result = co_await (resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() == 1) {
    throw WebSocketError(WebSocketError::Kind::Timeout, fmt::format("timed out resolving {}", shown));
  }
  auto [ec, results] = std::get<0>(std::move(result));
  if (ec) throw WebSocketError(WebSocketError::Kind::Connect, fmt::format("cannot resolve {}", shown), {ec.message()});
  co_return results;
}

// Performs the HTTP upgrade on a connected stream and wraps the core for the caller. `t` and
// `request` are references into the frame of connect_impl, which awaits this call.
asio::awaitable<WebSocket> upgrade(std::shared_ptr<detail::WsConn> core, const Target& t,
                                   const UpgradeRequest& request, const std::string& shown) {
  auto& ws = core->stream();
  std::vector<Header> extra = request.headers;
  ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    // The default User-Agent goes before the extra headers are added, so one supplied by the
    // caller survives. insert, unlike set, keeps repeated names as separate fields.
    req.erase(bhttp::field::user_agent);
    for (const auto& h : extra) req.insert(h.name, h.value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, t.host_header, t.path_and_query, asio::as_tuple(asio::use_awaitable));
  // Only this error means that the server answered with a status other than 101; `res` then holds
  // that answer, for example 401, and the status is passed on. Other failures go through ws_error
  // and carry status 0.
  if (ec == websocket::error::upgrade_declined) {
    const int status = static_cast<int>(res.result_int());
    throw WebSocketError(WebSocketError::Kind::Handshake,
                         fmt::format("the WebSocket upgrade to {} was refused with status {}", shown, status), {},
                         status);
  }
  if (ec) throw detail::ws_error(ec, fmt::format("WebSocket handshake with {} failed", shown));
  for (const auto& field : res) {
    core->handshake_headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  }
  if (auto it = res.find(bhttp::field::sec_websocket_protocol); it != res.end()) {
    core->subprotocol = std::string(it->value());
  }
  co_return WebSocket(core);
}

// What is left of the whole attempt for a step with its own `limit`.
class AttemptClock {
 public:
  explicit AttemptClock(std::chrono::milliseconds total)
      : bounded_(total.count() > 0), deadline_(std::chrono::steady_clock::now() + total) {}
  std::chrono::milliseconds limit(std::chrono::milliseconds step, const std::string& shown) const {
    if (!bounded_) return step;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a whole millisecond counts as nothing left, and the
    // step is not started.
    if (left.count() <= 0) {
      throw WebSocketError(WebSocketError::Kind::Timeout, fmt::format("timed out connecting to {}", shown));
    }
    return std::min(step, left);
  }

 private:
  bool bounded_;
  std::chrono::steady_clock::time_point deadline_;
};

// Runs on `strand` from start to end, and the socket is created on it, so the finished connection
// stays there.
asio::awaitable<WebSocket> connect_impl(asio::any_io_executor strand, UpgradeRequest request,
                                        WebSocketClientOptions options) {
  const std::string shown = log::redact_url(request.url);
  const Target t = parse_target(request.url, shown);
  // Checked before the name lookup, so a missing context fails without any network traffic.
  if (t.secure && !options.tls) {
    throw WebSocketError(WebSocketError::Kind::Tls, fmt::format("a TLS context is needed for {}", shown));
  }
  const AttemptClock attempt(options.attempt_timeout);
  auto results = co_await resolve(t, attempt.limit(options.connect_timeout, shown), shown);

  beast::tcp_stream tcp_stream(strand);
  // One deadline for the whole async_connect, which tries the resolved addresses in turn. It is
  // computed afresh, so the lookup and the connect may each use up to connect_timeout. The
  // deadline stays on the stream until expires_after replaces it for TLS or the WsConn constructor
  // clears it.
  tcp_stream.expires_after(attempt.limit(options.connect_timeout, shown));
  auto [cec, ep] = co_await tcp_stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec == beast::error::timeout) {
    throw WebSocketError(WebSocketError::Kind::Timeout, fmt::format("timed out connecting to {}", shown));
  }
  if (cec) throw WebSocketError(WebSocketError::Kind::Connect, fmt::format("cannot connect to {}", shown), {cec.message()});
  if (options.tcp_keepalive) net::set_tcp_keepalive(tcp_stream.socket().native_handle(), *options.tcp_keepalive);
  // As the server does: with Nagle's algorithm on, a small frame written while
  // an earlier one is unacknowledged waits for the peer's delayed ACK.
  boost::system::error_code nodelay_ignored;
  // A failure is ignored because the option affects only latency.
  tcp_stream.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ignored);

  if (!t.secure) {
    auto core = std::make_shared<detail::WsConn>(detail::Stream::plain(std::move(tcp_stream)), options.websocket,
                                                 attempt.limit(options.handshake_timeout, shown));
    co_return co_await upgrade(core, t, request, shown);
  }

  auto tls = detail::Stream::tls(std::move(tcp_stream), *options.tls);
  // Must precede the handshake, which works with the settings made on the SSL object. The host is
  // passed without brackets, also for IPv6.
  net::prepare_client(tls.native_ssl(), t.host);
  tls.expires_after(attempt.limit(options.handshake_timeout, shown));
  auto hec = co_await tls.handshake(false);
  if (hec) {
    if (hec == beast::error::timeout) {
      throw WebSocketError(WebSocketError::Kind::Timeout, fmt::format("timed out in the TLS handshake with {}", shown));
    }
    // A certificate problem says more than the general handshake error, so it is preferred as the
    // cause; when there is none, the text is empty and the error's own message is used.
    std::string detail = net::verify_failure(tls.native_ssl());
    throw WebSocketError(WebSocketError::Kind::Tls, fmt::format("TLS handshake with {} failed", shown),
                         {detail.empty() ? hec.message() : detail});
  }
  // The upgrade gets a new handshake_timeout after TLS has used its own, still cut to what is left
  // of the attempt. From here the WebSocket layer's timeouts apply.
  auto core = std::make_shared<detail::WsConn>(std::move(tls), options.websocket,
                                               attempt.limit(options.handshake_timeout, shown));
  co_return co_await upgrade(core, t, request, shown);
}

}  // namespace

asio::awaitable<WebSocket> connect_websocket(asio::any_io_executor executor, UpgradeRequest request,
                                             WebSocketClientOptions options) {
  // The socket lives on a strand of `executor`; the caller's coroutine may be anywhere.
  auto strand = asio::make_strand(executor);
  co_return co_await detail::call_on_strand(strand, connect_impl(strand, std::move(request), std::move(options)));
}

}  // namespace velmar::base::http

namespace velmar::base::http {

// The temporary options are moved into the coroutine's own parameter, so they need not last until
// the result is awaited.
boost::asio::awaitable<WebSocket> connect_websocket(boost::asio::any_io_executor executor, UpgradeRequest request) {
  return connect_websocket(std::move(executor), std::move(request), WebSocketClientOptions());
}

}  // namespace velmar::base::http

#include "gateway/src/adapters/feishu/ws.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "base/async/backoff.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/keepalive.hpp"
#include "base/net/tls.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/feishu/event_types.hpp"
#include "gateway/src/adapters/feishu/guards.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"
#include "gateway/src/adapters/feishu/ws_frame.hpp"

namespace velmar::gateway::adapters::feishu {

namespace asio = boost::asio;
namespace http = base::http;

namespace ws_impl {
namespace {

using base::log::kv;
using detail::kTarget;

// The address's query carries the connection's keys: only scheme, host,
// port and path are logged.
std::string address_for_log(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "<invalid url>";
  std::string out = std::string(u->scheme()) + "://" + std::string(u->encoded_host());
  if (u->has_port()) out += ":" + std::string(u->port());
  out += std::string(u->encoded_path());
  return out;
}

std::int64_t code_of(const boost::json::object& o) {
  const auto* c = o.if_contains("code");
  if (c && c->is_int64()) return c->get_int64();
  if (c && c->is_uint64() && c->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(c->get_uint64());
  }
  return -1;
}


// The connection's sending side, shared by the read loop and the shutdown
// watcher. The read loop holds `send_lock` from a message's arrival until its
// acknowledgement has gone out, so a shutdown takes effect between messages
// and never overtakes an acknowledgement.
struct Connection {
  http::WsSender tx;
  base::async::AsyncMutex send_lock;
  base::async::Watch<bool> ended{false};  // true once the read loop is over
  // Set under send_lock before the shutdown's Close goes out; a pending read
  // then ends as operation_aborted, which is the end, not a read error.
  std::atomic<bool> closing{false};
};

asio::awaitable<bool> ended_within(base::async::WatchReceiver<bool>& ended, std::chrono::milliseconds limit) {
  if (ended.get()) co_return true;
  try {
    co_await base::async::with_timeout(ended.changed(), limit);
  } catch (const base::async::TimeoutError&) {
  }
  co_return ended.get();
}

// Waits for the shutdown watch to change (or its sender to go away), then
// sends a Close without code or reason once no message is being handled,
// gives the peer `grace` to close, and drops the connection. The reader is
// ended by the connection's end, never by cancellation.
asio::awaitable<void> close_on_shutdown(std::shared_ptr<Connection> c, base::async::WatchReceiver<bool>& shutdown,
                                        base::async::WatchReceiver<bool> ended, std::chrono::milliseconds grace) {
  using asio::experimental::awaitable_operators::operator||;
  {
    auto stop = shutdown.changed();
    auto over = ended.changed();
    auto first = co_await (std::move(stop) || std::move(over));
    if (first.index() == 1) co_return;
  }
  auto guard = co_await c->send_lock.lock();
  if (ended.get()) co_return;
  c->closing = true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  try {
    const http::WsCloseWithoutCode bare;
    auto op = c->tx.close(bare);
    co_await base::async::with_timeout(std::move(op), grace);
  } catch (const std::exception&) {
    // A failed or unanswered Close changes nothing: the drop below ends it.
  }
  guard.unlock();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!co_await ended_within(ended, std::max(left, std::chrono::milliseconds(0)))) c->tx.abort();
}

// Sends one acknowledgement; false when it could not go out in time (the
// connection is then dropped). A failed send is ignored.
asio::awaitable<bool> send_ack(Connection& c, const WsFrame& frame, std::chrono::milliseconds limit) {
  try {
    auto op = c.tx.send_binary(encode_ws_frame(ack_frame(frame)));
    co_await base::async::with_timeout(std::move(op), limit);
  } catch (const base::async::TimeoutError&) {
    co_return false;
  } catch (const std::exception&) {
  }
  co_return true;
}

// One binary message; false when the connection must go.
asio::awaitable<bool> on_binary(Connection& c, const WsHooks& hooks, const WsLoopSettings& s, std::string bytes) {
  WsFrame frame;
  try {
    frame = decode_ws_frame(bytes);
  } catch (const FrameDecodeError& e) {
    VLOG_DEBUG(kTarget, "feishu ws protobuf decode failed", kv("err", e.what()), kv("len", bytes.size()));
    co_return true;
  }
  // Control frames are neither handled nor answered.
  if (frame.method != kDataFrameMethod) co_return true;
  if (frame.payload && base::text::is_valid_utf8(*frame.payload)) {
    std::string payload = *frame.payload;
    co_await hooks.on_payload(std::move(payload));
  }
  co_return co_await send_ack(c, frame, s.ack_timeout);
}

// Reads until the connection ends: nullopt for a clean end, else the error.
asio::awaitable<std::optional<std::string>> read_loop(Connection& c, http::WsReceiver rx, const WsHooks& hooks,
                                                      const WsLoopSettings& s) {
  for (;;) {
    std::optional<http::WsMessage> m;
    try {
      m = co_await rx.receive();
    } catch (const std::exception& e) {
      if (c.closing) co_return std::nullopt;
      co_return "websocket error: " + base::error_from(e).one_line();
    }
    if (!m) co_return std::nullopt;
    auto guard = co_await c.send_lock.lock();
    // The Close has gone out: what arrives now can no longer be acknowledged.
    if (c.closing) co_return std::nullopt;
    if (m->is_text()) {
      co_await hooks.on_payload(std::move(m->data));
      continue;
    }
    const bool keep = co_await on_binary(c, hooks, s, std::move(m->data));
    if (!keep) {
      c.tx.abort();
      co_return "websocket error: acknowledgement not sent within " + std::to_string(s.ack_timeout.count()) + " ms";
    }
  }
}

asio::awaitable<std::optional<std::string>> serve(http::WebSocket ws, const WsHooks& hooks, const WsLoopSettings& s,
                                                  base::async::WatchReceiver<bool>& shutdown) {
  auto [tx, rx] = ws.split();
  auto c = std::make_shared<Connection>();
  c->tx = tx;
  auto ex = co_await asio::this_coro::executor;
  base::async::TaskSet watcher(ex);
  watcher.spawn(close_on_shutdown(c, shutdown, c->ended.subscribe(), s.close_grace), "feishu websocket shutdown watch");
  auto result = co_await read_loop(*c, rx, hooks, s);
  c->ended.send(true);
  co_await watcher.join();
  co_return result;
}

http::WebSocketClientOptions connect_options(const WsLoopSettings& s) {
  http::WebSocketClientOptions o;
  o.tls = s.tls;
  o.attempt_timeout = s.attempt_timeout;
  o.tcp_keepalive = base::net::TcpKeepAlive{};
  // No keep-alive messages of the client's own: a dead peer is found by TCP
  // keep-alive.
  o.websocket.idle_timeout = std::chrono::milliseconds(0);
  return o;
}

std::int64_t whole_seconds(std::chrono::milliseconds d) { return d.count() / 1000; }

}  // namespace
}  // namespace ws_impl

asio::awaitable<std::string> get_ws_endpoint(const FeishuAdapter& adapter, std::string api_base, std::string app_id,
                                             Secret app_secret) {
  auto req = adapter.request("POST", api_base + "/callback/ws/endpoint");
  boost::json::object body;
  body["AppID"] = app_id;
  body["AppSecret"] = app_secret.expose();
  req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  req.body = boost::json::serialize(body);
  const auto limit = adapter.timings().answer_limit;
  const http::BodyCap cap{limit, http::CapMode::KeepCount};
  auto resp = co_await adapter.http_client().fetch(std::move(req), cap);
  if (resp.truncated) throw base::Error("response body larger than " + std::to_string(limit) + " bytes");
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 64;
  const auto v = boost::json::parse(resp.body, ec, {}, opts);
  if (ec) throw base::Error("feishu ws endpoint: response is not JSON: " + ec.message());
  static const boost::json::object empty;
  const auto& o = v.is_object() ? v.get_object() : empty;
  const std::int64_t code = ws_impl::code_of(o);
  if (code != 0) {
    const auto* m = o.if_contains("msg");
    const std::string msg = m && m->is_string() ? std::string(m->get_string()) : std::string("unknown");
    throw base::Error("feishu ws endpoint error: code=" + std::to_string(code) + " msg=" + msg);
  }
  const auto* data = o.if_contains("data");
  const auto* url = data && data->is_object() ? data->get_object().if_contains("URL") : nullptr;
  if (!url || !url->is_string()) throw base::Error("feishu ws endpoint: missing URL");
  co_return std::string(url->get_string());
}

asio::awaitable<void> ws_connect_loop(const WsHooks& hooks, const WsLoopSettings& settings,
                                      base::async::WatchReceiver<bool>& shutdown) {
  co_await hooks.before_connect();
  const std::string url = co_await hooks.endpoint();
  VLOG_INFO(detail::kTarget, "feishu websocket connecting", base::log::kv("url", ws_impl::address_for_log(url)));
  http::UpgradeRequest req;
  req.url = url;
  auto options = ws_impl::connect_options(settings);
  auto ex = co_await asio::this_coro::executor;
  auto ws = co_await http::connect_websocket(ex, std::move(req), std::move(options));
  VLOG_INFO(detail::kTarget, "feishu websocket connected");
  const auto error = co_await ws_impl::serve(std::move(ws), hooks, settings, shutdown);
  if (error) throw base::Error(*error);
}

asio::awaitable<void> run_websocket(WsHooks hooks, WsLoopSettings settings, base::async::WatchReceiver<bool> shutdown) {
  auto delay = settings.first_delay;
  for (;;) {
    std::optional<std::string> error;
    try {
      co_await ws_connect_loop(hooks, settings, shutdown);
    } catch (const std::exception& e) {
      error = base::error_from(e).one_line();
    }
    if (shutdown.get()) {
      VLOG_INFO(detail::kTarget, "feishu websocket shutting down");
      co_return;
    }
    if (error) {
      VLOG_ERROR(detail::kTarget, "feishu websocket error, reconnecting...", base::log::kv("err", *error),
                 base::log::kv("backoff", ws_impl::whole_seconds(delay)));
      delay = std::min(delay * 2, settings.max_delay);
    } else {
      VLOG_INFO(detail::kTarget, "feishu websocket disconnected, reconnecting...");
      delay = settings.first_delay;
    }
    const bool stopped =
        co_await base::async::sleep_or_stop(*settings.clock, delay, shutdown, base::async::IfStopClosed::Stop);
    if (stopped) co_return;
  }
}

}  // namespace velmar::gateway::adapters::feishu

/*
 * Keeps one WebSocket connection to the gateway alive until shutdown, with a back-off between
 * attempts. run_gateway_adapter connects and hands the socket to serve_connection, where three
 * coroutines share the work: reader_loop moves frames into a channel, the serving loop parses
 * them, gives responses to waiting adapter calls and queues the rest, and event_worker handles the
 * queue in order. Events stay off the serving loop because handling one may wait for a response
 * that only this loop can deliver. The shutdown watch and its flag watch_open are shared by
 * successive connections.
 */
#include "core/src/gateway/client.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <random>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/async/backoff.hpp"
#include "base/async/bounded_channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/tls.hpp"
#include "base/text/uri.hpp"
#include "base/time/sleep.hpp"
#include "core/src/gateway/adapter.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/gateway/intake.hpp"
#include "core/src/media/media_ops.hpp"

namespace velmar::core::gateway {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using base::log::kv;
using namespace asio::experimental::awaitable_operators;

// One item of the reader's channel of one frame.
struct Frame {
  // Closed as the default lets a bare Frame{} stand for a released channel in next_frame.
  enum Kind { Text, Closed, Error } kind = Closed;
  std::string data;  // the text, or the stream error
};
using FrameChannel = base::async::BoundedChannel<Frame>;

// Reads frames until the connection ends; binary, ping and pong frames are
// dropped here. It is never cancelled: releasing the connection ends it.
asio::awaitable<void> reader_loop(base::http::WsReceiver rx, std::shared_ptr<FrameChannel> out) {
  for (;;) {
    Frame f;
    try {
      auto m = co_await rx.receive();
      if (!m) {
        f.kind = Frame::Closed;
      } else if (!m->is_text()) {
        continue;
      } else {
        f.kind = Frame::Text;
        f.data = std::move(m->data);
      }
    } catch (const std::exception& e) {
      f.kind = Frame::Error;
      f.data = e.what();
    }
    const bool last = f.kind != Frame::Text;
    try {
      co_await out->send(std::move(f));
    } catch (const std::exception&) {
      co_return;  // the connection was released
    }
    if (last) co_return;
  }
}

// The event worker's queue (frames already parsed once).
struct WorkItem {
  std::optional<bj::value> value;
  std::string error;  // the parse error, when value is empty
  // The size of the raw frame, not of the parsed value; it is what the queue's byte limit counts.
  std::size_t bytes = 0;
};

// Carries parsed frames from the serving loop to the event worker. The mutex guards the items, the
// byte count and the flags and is never held across a co_await; the two watches only wake the
// other side, which then looks at the state again under the lock.
struct EventQueue {
  std::mutex mu;
  std::deque<WorkItem> items;
  std::size_t bytes = 0;
  bool closed = false;
  bool stop = false;  // shutdown: drop what is left
  std::size_t dropped = 0;
  base::async::Watch<std::uint64_t> added{0};
  base::async::Watch<std::uint64_t> taken{0};
  std::uint64_t added_n = 0, taken_n = 0;

  bool fits(std::size_t n) {
    std::lock_guard lock(mu);
    // An empty queue takes a frame of any size; otherwise one larger than kMaxQueuedBytes would
    // wait for ever. With items queued, both limits apply: a frame that brings the total to
    // exactly the byte limit still fits, and the count must be below its limit.
    return items.empty() || (items.size() < kMaxQueuedFrames && bytes + n <= kMaxQueuedBytes);
  }
  void push(WorkItem item) {
    {
      std::lock_guard lock(mu);
      bytes += item.bytes;
      items.push_back(std::move(item));
      ++added_n;
    }
    added.send(added_n);
  }
  // With drop_rest the worker still takes out what is queued but only counts it; without it
  // everything left is handled first.
  void close(bool drop_rest) {
    {
      std::lock_guard lock(mu);
      closed = true;
      if (drop_rest) stop = true;
    }
    // The worker does not read the number; the send only wakes it from its wait on an empty queue,
    // so that it sees closed.
    added.send(~std::uint64_t{0});
  }
};

// The race of two waits: when both are ready the coin picks; a closed watch
// whose value is false is no longer raced.
class Racer {
 public:
  explicit Racer(std::function<bool()> coin) : coin_(std::move(coin)) {}
  bool coin() { return coin_(); }

 private:
  std::function<bool()> coin_;
};

// Says only that the watch woke or its sender is gone. The value can still be false, so whoever
// receives this must read shutdown.get() itself.
struct ShutdownSeen {};

// The back-off's next wait in whole seconds, for the log lines.
std::int64_t seconds_of(const base::async::Backoff& backoff) {
  // duration_cast cuts off the fraction, so a delay of 1500 ms is logged as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(backoff.delay()).count();
}

// Polls both sources once in the order the coin gives, then waits for whichever comes first. With
// a fixed order, a busy connection could be served before a pending shutdown again and again.
asio::awaitable<std::variant<Frame, ShutdownSeen>> next_frame(FrameChannel& frames,
                                                              base::async::WatchReceiver<bool>& shutdown,
                                                              bool& watch_open, Racer& racer) {
  using Result = std::variant<Frame, ShutdownSeen>;
  const bool frame_first = racer.coin();
  for (int i = 0; i < 2; ++i) {
    // Coin true: the first pass polls the frame, the second the watch. Coin false: (true == false)
    // makes the first pass the watch and the second the frame.
    const bool poll_frame = (i == 0) == frame_first;
    if (poll_frame) {
      if (auto f = frames.try_receive()) co_return Result(std::move(*f));
    } else if (watch_open && shutdown.has_changed()) {
      co_await shutdown.changed();  // marks it seen, at once
      co_return Result(ShutdownSeen{});
    }
  }
  // A watch without a sender can bring nothing new, and racing it would end at once each time, so
  // only the frame is awaited.
  if (!watch_open) {
    auto f = co_await frames.receive();
    if (!f) co_return Result(Frame{});
    co_return Result(std::move(*f));
  }
  // The operator cancels the losing wait. Frames are therefore raced through the channel: a
  // cancelled receive touches only the channel and leaves the socket read in reader_loop running.
  auto either = frames.receive() || shutdown.changed();
  auto r = co_await std::move(either);
  if (r.index() == 0) {
    auto f = std::get<0>(std::move(r));
    if (!f) co_return Result(Frame{});
    co_return Result(std::move(*f));
  }
  if (!std::get<1>(r)) watch_open = false;  // the sender is gone; the value stays false
  co_return Result(ShutdownSeen{});
}

// Waits for room in the worker's queue; false when shutdown was requested meanwhile.
asio::awaitable<bool> wait_for_room(EventQueue& q, std::size_t n, base::async::WatchReceiver<std::uint64_t>& taken,
                                    base::async::WatchReceiver<bool>& shutdown, bool& watch_open, Racer& racer) {
  // A taken signal says that something left the queue, not that n bytes fit now, so the test is
  // repeated after each wake-up. The result stays true until the push, because the serving loop is
  // the only producer and the worker only removes.
  while (!q.fits(n)) {
    const bool room_first = racer.coin();
    if (!room_first && watch_open && shutdown.has_changed()) {
      if (shutdown.get()) co_return false;
      continue;
    }
    if (!watch_open) {
      co_await taken.changed();
      continue;
    }
    auto either = taken.changed() || shutdown.changed();
    auto r = co_await std::move(either);
    if (r.index() == 1) {
      if (!std::get<1>(r)) {
        watch_open = false;
        continue;
      }
      if (shutdown.get()) co_return false;
    }
  }
  co_return true;
}

// Handles queued events strictly one after another, which keeps their order of arrival, and ends
// when the queue is closed and empty. An event that cannot be read, belongs to another platform or
// fails in handling is logged and dropped; the connection goes on.
asio::awaitable<void> event_worker(std::shared_ptr<const IntakeEnv> env, std::shared_ptr<EventQueue> q,
                                   std::string platform) {
  auto added = q->added.subscribe();
  for (;;) {
    std::optional<WorkItem> item;
    bool stop = false;
    {
      std::lock_guard lock(q->mu);
      if (!q->items.empty()) {
        item = std::move(q->items.front());
        q->items.pop_front();
        q->bytes -= item->bytes;
        ++q->taken_n;
        // Read under the same lock as the removal, so an item is either handled or counted as
        // dropped, also when close() comes in between.
        stop = q->stop;
      } else if (q->closed) {
        co_return;
      }
    }
    if (!item) {
      co_await added.changed();
      continue;
    }
    q->taken.send(q->taken_n);
    if (stop) {
      std::lock_guard lock(q->mu);
      ++q->dropped;
      continue;
    }
    if (!item->value) {
      VLOG_WARN(kLogTarget, "invalid gateway event", kv("error", item->error));
      continue;
    }
    GatewayEvent event;
    std::string error;
    try {
      event = read_gateway_event(*item->value);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      VLOG_WARN(kLogTarget, "invalid gateway event", kv("error", error));
      continue;
    }
    // One connection serves exactly the configured platform.
    if (event.platform != platform) {
      VLOG_WARN(kLogTarget, "gateway event for another platform dropped", kv("platform", event.platform),
                kv("expected", platform));
      continue;
    }
    try {
      co_await run_gateway_intake(*env, std::move(event));
    } catch (const std::exception& e) {
      VLOG_WARN(kLogTarget, "gateway event handling failed", kv("error", std::string(e.what())));
    }
  }
}

// A response with the exact schema; nullopt for everything else.
std::optional<GatewayResponse> as_response(const bj::value& v) {
  const bj::object* o = v.if_object();
  // A cheap test on the keys before the full read. A frame that fails any step here is not lost
  // but goes to the event queue, where the worker reads it as an event.
  if (!o || !o->contains("request_id") || !o->contains("success")) return std::nullopt;
  try {
    GatewayResponse r = read_gateway_response(v);
    if (r.schema != kResponseSchema) return std::nullopt;
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct Connection {
  base::http::WsSender tx;
  std::shared_ptr<FrameChannel> frames;
};

// One live connection, read until it ends or shutdown is requested. True
// when the task must end (shutdown seen while reading).
asio::awaitable<bool> serve_connection(base::http::WebSocket ws, const GatewayParams& params, bool streaming,
                                       base::async::WatchReceiver<bool>& shutdown, bool& watch_open,
                                       const std::shared_ptr<dispatch::Dispatcher>& dispatcher,
                                       const std::shared_ptr<const adapter::AdapterRouter>& router,
                                       const GatewayClientOptions& options, Racer& racer) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = ws.split();
  auto writer = std::make_shared<GatewayWriter>(websocket_sink(tx));
  auto pending = std::make_shared<PendingMap>();
  // Filled by position, so a new field in GatewayAdapterSettings must not shift these four.
  // streaming is the value already limited to what the platform supports, not params.streaming.
  GatewayAdapterSettings settings{params.platform, streaming, params.streaming_placeholder,
                                  params.telegram_rich_messages};
  auto adapter = std::make_shared<GatewayAdapter>(std::move(settings), writer, pending, options.timings);

  base::async::TaskSet tasks(ex);
  auto env = std::make_shared<IntakeEnv>();
  env->mode = IntakeMode::Remote;
  env->router = router;
  env->dispatcher = dispatcher;
  env->adapter = adapter;
  env->filter.bot_username = params.bot_username;
  env->filter.trusted_bot_ids.insert(params.trusted_bot_ids.begin(), params.trusted_bot_ids.end());
  env->filter.allow_bot_messages = params.allow_bot_messages;
  env->attachments.mode = IntakeMode::Remote;
  env->attachments.stt = params.stt;
  env->attachments.media = options.media;
  env->attachments.filestore = params.filestore;
  env->writer = writer;
  env->tasks = &tasks;
  env->timings = options.timings;
  env->clock = options.clock;

  // One slot only: while the serving loop is busy the reader soon blocks on its send, so unread
  // frames stay in the transport instead of piling up here.
  auto frames = std::make_shared<FrameChannel>(1);
  base::async::spawn(ex, reader_loop(rx, frames), "gateway reader");
  auto queue = std::make_shared<EventQueue>();
  auto taken = queue->taken.subscribe();
  base::async::TaskSet worker(ex);
  worker.spawn(event_worker(env, queue, params.platform), "gateway event worker");

  bool shutting = false;
  for (;;) {
    auto next = co_await next_frame(*frames, shutdown, watch_open, racer);
    if (std::holds_alternative<ShutdownSeen>(next)) {
      if (shutdown.get()) {
        shutting = true;
        break;
      }
      continue;
    }
    Frame f = std::get<Frame>(std::move(next));
    if (f.kind == Frame::Closed) {
      VLOG_WARN(kLogTarget, "gateway WebSocket closed, will reconnect");
      break;
    }
    if (f.kind == Frame::Error) {
      VLOG_ERROR(kLogTarget, "gateway WebSocket error, will reconnect", kv("error", f.data));
      break;
    }
    WorkItem item;
    item.bytes = f.data.size();
    try {
      item.value = parse_gateway_json(f.data);
    } catch (const std::exception& e) {
      item.error = e.what();
    }
    if (item.value) {
      if (auto resp = as_response(*item.value)) {
        co_await route_response(pending, std::move(*resp));
        continue;
      }
    }
    // The wait for room can be long, and only the parsed value is needed from here on.
    f.data.clear();
    f.data.shrink_to_fit();
    const bool room = co_await wait_for_room(*queue, item.bytes, taken, shutdown, watch_open, racer);
    if (!room) {
      shutting = true;
      break;
    }
    queue->push(std::move(item));
  }

  if (shutting) {
    queue->close(true);
    // The worker is joined before the task set, since it may still start tasks there through
    // env->tasks until it has ended.
    co_await worker.join();
    std::size_t dropped;
    {
      std::lock_guard lock(queue->mu);
      dropped = queue->dropped;
    }
    if (dropped > 0) VLOG_WARN(kLogTarget, "gateway events dropped at shutdown", kv("count", dropped));
    VLOG_INFO(kLogTarget,
              fmt::format("gateway adapter shutting down, waiting for {} in-flight tasks", tasks.size_approx()));
  } else {
    // Everything accepted is handled before the drain.
    queue->close(false);
    co_await worker.join();
  }
  // No frame is routed any more, so a reply still awaited here ends by its own time limit; the
  // pending map is closed only when the tasks are done.
  co_await tasks.join();
  co_await close_pending(pending);
  // Release the connection: no close frame, the reader ends.
  frames->close();
  tx.abort();
  co_return shutting;
}

}  // namespace

// The file store is not part of these configs, so it is not set here; serve_connection takes it
// from the params and passes it on.
GatewayParams GatewayParams::from_config(const config::GatewayConfig& g, const config::SttConfig& stt) {
  GatewayParams p;
  p.url = g.url;
  p.platform = g.platform;
  p.token = g.token;
  p.bot_username = g.bot_username;
  p.trusted_bot_ids = g.trusted_bot_ids;
  p.allow_bot_messages = g.allow_bot_messages;
  p.streaming = g.streaming;
  p.streaming_placeholder = g.streaming_placeholder;
  p.telegram_rich_messages = g.telegram_rich_messages;
  p.stt = stt;
  return p;
}

std::string build_connection_url(std::string_view url, const std::optional<std::string>& token) {
  // Only a missing token leaves the URL as it is; an empty one still adds "token=".
  if (!token) return std::string(url);
  const std::string param = "token=" + base::text::uri_encode(*token, false);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    std::string out(url);
    out += url.find('?') == std::string_view::npos ? "?" : "&";
    out += param;
    return out;
  }
  std::string_view base = url;
  // A query placed after "#" would belong to the fragment, so the fragment and its "#" are cut
  // first. With token abc, a URL ending in /ws?x=1#top then ends in /ws?x=1&token=abc, and one
  // ending in /ws in /ws?token=abc.
  if (parsed->has_fragment()) base = url.substr(0, url.size() - parsed->encoded_fragment().size() - 1);
  std::string out(base);
  out += parsed->has_query() ? "&" : "?";
  out += param;
  return out;
}

// Serves only a warning, so an unparsable URL counts as no. Loopback means an IPv4 literal
// starting with 127., the IPv6 loopback in two spellings, or localhost in any letter case; other
// names are not resolved.
bool is_plain_ws_to_remote_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::ws) return false;
  const auto type = parsed->host_type();
  if (type == boost::urls::host_type::ipv4) {
    return !parsed->encoded_host().starts_with("127.");
  }
  if (type == boost::urls::host_type::ipv6) {
    const std::string a = parsed->host_address();
    return a != "::1" && a != "0:0:0:0:0:0:0:1";
  }
  std::string host = parsed->host();
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  return host != "localhost";
}

asio::awaitable<void> run_gateway_adapter(GatewayParams params, base::async::WatchReceiver<bool> shutdown,
                                          std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                          std::shared_ptr<const adapter::AdapterRouter> router) {
  co_await run_gateway_adapter(std::move(params), std::move(shutdown), std::move(dispatcher), std::move(router),
                               GatewayClientOptions());
}

asio::awaitable<void> run_gateway_adapter(GatewayParams params, base::async::WatchReceiver<bool> shutdown,
                                          std::shared_ptr<dispatch::Dispatcher> dispatcher,
                                          std::shared_ptr<const adapter::AdapterRouter> router,
                                          GatewayClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  if (!options.coin) {
    auto rng = std::make_shared<std::mt19937>(std::random_device{}());
    options.coin = [rng] { return std::bernoulli_distribution(0.5)(*rng); };
  }
  Racer racer(options.coin);
  if (!options.media) options.media = media::default_media_ops();

  // Once, before the first connection: the streaming mode the platform
  // allows, the token's warnings, the URL to connect to and the one to log.
  bool streaming = params.streaming;
  if (streaming && !platform_supports_streaming(params.platform)) {
    VLOG_WARN(kLogTarget,
              "streaming is enabled but this platform cannot edit messages; forcing send-once mode to avoid duplicate "
              "messages",
              kv("platform", params.platform));
    streaming = false;
  }
  std::optional<std::string> token;
  if (params.token) token = params.token->expose();
  if (!token) {
    VLOG_WARN(kLogTarget, "gateway.token not set — WebSocket connection is NOT authenticated");
  } else if (!token->empty() && is_plain_ws_to_remote_host(params.url)) {
    VLOG_WARN(kLogTarget, "gateway.token is sent over unencrypted ws:// to a host that is not loopback — use wss://");
  }
  const std::string connection_url = build_connection_url(params.url, token);
  token.reset();
  // connection_url now contains the token, so the logs use this one, which is built from the
  // configured URL instead.
  const std::string shown_url = base::log::redact_url(params.url);
  std::shared_ptr<asio::ssl::context> tls = options.tls;
  base::async::Backoff backoff(options.timings.backoff_initial, options.timings.backoff_max);
  // Kept outside the loop: a watch whose sender is gone stays closed for later connections too.
  bool watch_open = true;

  // One connection at a time until shutdown, with the back-off between them.
  for (;;) {
    if (shutdown.get()) {
      VLOG_INFO(kLogTarget, "gateway adapter shutting down");
      co_return;
    }
    VLOG_INFO(kLogTarget, "connecting to custom gateway", kv("url", shown_url));
    base::http::WebSocket ws;
    std::string err;
    try {
      // Created at the first wss connection and reused after that. Inside the try, a failure to
      // build it is logged and retried like a failed connect.
      if (!tls && connection_url.starts_with("wss:")) tls = base::net::make_client_tls_context();
      base::http::UpgradeRequest req;
      req.url = connection_url;
      base::http::WebSocketClientOptions wo;
      wo.tls = tls;
      wo.connect_timeout = options.timings.connect_deadline;
      wo.handshake_timeout = options.timings.connect_deadline;
      wo.attempt_timeout = options.timings.connect_deadline;
      // No WebSocket pings: a vanished gateway is found by TCP keep-alive.
      wo.tcp_keepalive = base::net::TcpKeepAlive{};
      wo.websocket.max_message_bytes = kMaxFrameBytes;
      wo.websocket.idle_timeout = std::chrono::milliseconds(0);
      ws = co_await base::http::connect_websocket(ex, std::move(req), std::move(wo));
    } catch (const base::http::WebSocketError& e) {
      err = e.kind() == base::http::WebSocketError::Kind::Timeout
                ? fmt::format("connect timed out after {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(options.timings.connect_deadline).count())
                : std::string(e.what());
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!ws) {
      VLOG_ERROR(kLogTarget, "gateway connection failed, retrying", kv("err", err), kv("backoff", seconds_of(backoff)));
      const bool stop = co_await backoff.wait(*options.clock, shutdown, base::async::IfStopClosed::SleepOut);
      if (stop) co_return;
      continue;
    }
    VLOG_INFO(kLogTarget, "connected to gateway");
    // Reset on connecting, so the wait after a dropped connection starts again from the initial
    // delay.
    backoff.reset();
    const bool shut = co_await serve_connection(std::move(ws), params, streaming, shutdown, watch_open, dispatcher,
                                                router, options, racer);
    if (shut) co_return;
    VLOG_WARN(kLogTarget, "reconnecting to gateway", kv("backoff", seconds_of(backoff)));
    // The wait also follows a connection that worked, so a gateway that accepts and closes at once
    // is not flooded with attempts.
    const bool stop = co_await backoff.wait(*options.clock, shutdown, base::async::IfStopClosed::SleepOut);
    if (stop) co_return;
  }
}

}  // namespace velmar::core::gateway

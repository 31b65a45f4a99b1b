/*
 * Keeps a Slack Socket Mode connection open and feeds its events to the routing. run_slack_adapter
 * fetches a URL, connects, hands the socket to run_connection and, unless told to stop, waits for
 * the back-off and begins again. Within a connection one task reads frames and passes them through
 * a bounded channel to the loop, which does the sending: acks, pings and Close. Events are
 * acknowledged first, then queued for a single routing task, so slow routing does not delay the
 * ack. The queue and the recently seen event ids outlive a connection, so an event delivered again
 * after a reconnect is still recognised.
 */
#include "core/src/slack/socket_mode.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <unordered_map>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>

#include "base/async/backoff.hpp"
#include "base/async/bounded_channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/http/websocket.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/net/tls.hpp"
#include "base/time/sleep.hpp"
#include "core/src/slack/json_util.hpp"
#include "core/src/slack/routing.hpp"

namespace velmar::core::slack {

namespace asio = boost::asio;
namespace json = boost::json;
namespace http = base::http;
using base::log::kv;


// Keeps only scheme, host and path. The query must stay out of the log, because a Socket Mode URL
// carries the connection's credentials there.
std::string socket_url_for_log(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "<invalid url>";
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host()) + std::string(u->encoded_path());
}

// The serializer adds the quotes and escapes the id, so an id containing a quote still yields
// valid JSON: a"b becomes "a\"b".
std::string ack_frame(std::string_view envelope_id) {
  return "{\"envelope_id\":" + json::serialize(json::string(envelope_id)) + "}";
}

namespace {

using Clock = base::time::Clock;
using SteadyTime = base::time::SteadyTime;

// The instant the last frame (or read error, ping or pong) arrived.
struct Activity {
  explicit Activity(const Clock& c) : clock(&c), last(c.now_steady().time_since_epoch().count()) {}
  void touch() { last.store(clock->now_steady().time_since_epoch().count()); }
  SteadyTime at() const { return SteadyTime(SteadyTime::duration(last.load())); }
  const Clock* clock;
  // Atomic because the reader and the ping and pong callbacks write it while run_connection reads
  // it.
  std::atomic<SteadyTime::rep> last;
};

// End means receive() returned no message, and only then is closed_by_server set; error is filled
// only for Error. The loop gets at most one End or Error, as the reader stops after it.
struct ReadEvent {
  enum class Kind { Frame, End, Error } kind = Kind::End;
  http::WsMessage message;
  bool closed_by_server = false;
  std::string error;
};
using Frames = base::async::BoundedChannel<ReadEvent>;
using Envelopes = base::async::BoundedChannel<json::value>;

// The one owner of receive(). It ends with the connection, never by
// cancellation, and stops handing on once the loop closed `out`.
asio::awaitable<void> read_frames(http::WsReceiver rx, std::shared_ptr<Frames> out, std::shared_ptr<Activity> act,
                                  std::shared_ptr<base::async::Oneshot<bool>> ended) {
  // The destructor gives the signal on every way out of the coroutine, so run_connection's wait
  // for the reader does not depend on which return was taken.
  struct Ended {
    base::async::Oneshot<bool>& o;
    ~Ended() { (void)o.send(true); }
  } signal{*ended};
  for (;;) {
    ReadEvent ev;
    try {
      auto m = co_await rx.receive();
      act->touch();
      if (m) {
        ev.kind = ReadEvent::Kind::Frame;
        ev.message = std::move(*m);
      } else {
        ev.closed_by_server = rx.close_reason().has_value();
      }
    } catch (const std::exception& e) {
      act->touch();
      ev.kind = ReadEvent::Kind::Error;
      ev.error = e.what();
    }
    const bool last = ev.kind != ReadEvent::Kind::Frame;
    try {
      // When the channel is full this waits, and no further frame is read until the loop takes
      // one.
      co_await out->send(std::move(ev));
    } catch (...) {
      co_return;
    }
    // End and Error are handed on before the reader stops, so that the loop learns why the
    // connection ended.
    if (last) co_return;
  }
}

enum class SendOutcome { Sent, Failed, TimedOut };

struct SendResult {
  SendOutcome outcome = SendOutcome::Sent;
  std::string error;
};

// Turns the result of a send into a value, so callers can log a timeout and a failure differently
// and still co_await afterwards. error is set only for Failed.
asio::awaitable<SendResult> bounded(asio::awaitable<void> op, std::chrono::milliseconds limit) {
  SendResult r;
  try {
    co_await base::async::with_timeout(std::move(op), limit);
  } catch (const base::async::TimeoutError&) {
    r.outcome = SendOutcome::TimedOut;
  } catch (const std::exception& e) {
    r.outcome = SendOutcome::Failed;
    r.error = e.what();
  }
  co_return r;
}

// Events API ids routed in the last ten minutes, at most kDedupIds of them.
class RecentEvents {
 public:
  bool seen(const std::string& id, SteadyTime now) const {
    auto it = at_.find(id);
    // Checks the age itself, because expired entries stay in the map until the next add.
    return it != at_.end() && now - it->second < kDedupWindow;
  }
  void add(std::string id, SteadyTime now) {
    // Drops entries from the oldest end until there is room for one more and the front is within
    // the window. This needs add to be called with times that do not go backwards.
    while (!order_.empty() && (order_.size() >= kDedupIds || now - order_.front().second >= kDedupWindow)) {
      auto it = at_.find(order_.front().first);
      // An id added twice has two entries in order_ but only the later time in at_. After adds at
      // 0 s and 5 s, removing the 0 s entry must leave the map's 5 s in place.
      if (it != at_.end() && it->second == order_.front().second) at_.erase(it);
      order_.pop_front();
    }
    // Written before the next line moves id away.
    at_[id] = now;
    order_.emplace_back(std::move(id), now);
  }

 private:
  std::unordered_map<std::string, SteadyTime> at_;
  std::deque<std::pair<std::string, SteadyTime>> order_;
};

// The back-off's next wait in whole seconds, for the log lines.
std::int64_t seconds_of(const base::async::Backoff& backoff) {
  return std::chrono::duration_cast<std::chrono::seconds>(backoff.delay()).count();
}

// State that lasts across connections. The references point into run_slack_adapter's frame, which
// awaits every run_connection and so outlives their use.
struct Loop {
  SlackRunInputs& in;
  SocketModeOptions& opt;
  SlackAdapter& slack;
  std::shared_ptr<Envelopes> queue;
  RecentEvents recent;
  const Clock& clock() const { return slack.clock(); }
};

// Reconnect sends run_slack_adapter into its back-off and a new connection; Stop ends its loop.
enum class ConnEnd { Reconnect, Stop };
enum class Ready { Frame, Tick, Shutdown };

// Acknowledges, queues or ignores one Text frame; false when the connection
// must go.
asio::awaitable<bool> on_text(Loop& loop, http::WsSender& tx, const std::string& text) {
  json::value env;
  try {
    base::json::StrictOptions o;
    o.max_depth = 128;
    env = base::json::parse_strict(text, o);
  } catch (const std::exception&) {
    co_return true;  // not JSON: skipped without a trace
  }
  const auto* id = detail::str(env, "envelope_id");
  const std::string type = detail::str_or(env, "type", "");
  std::optional<std::string> event_id;
  bool duplicate = false;
  if (type == "events_api") {
    if (const auto* payload = detail::field(env, "payload")) {
      if (const auto* e = detail::str(*payload, "event_id")) event_id = std::string(*e);
    }
    // Determined before the queue check, because a duplicate needs no room and is acknowledged
    // even when the queue is full.
    duplicate = event_id && loop.recent.seen(*event_id, loop.clock().now_steady());
    // Has to come before the ack: Slack does not redeliver an envelope once it is acknowledged.
    if (!duplicate && loop.queue->len() >= loop.queue->capacity()) {
      // Left unacknowledged, so Slack delivers it again.
      VLOG_WARN(kLogTarget, "Slack event queue full; envelope left unacknowledged for redelivery",
                kv("envelope_id", id ? std::string(*id) : std::string()));
      co_return true;
    }
  }
  // Any envelope with an id is acknowledged, including types that are then ignored. A frame
  // without one skips the ack and goes on.
  if (id) {
    std::string ack = ack_frame(*id);
    auto op = tx.send_text(std::move(ack));
    const auto r = co_await bounded(std::move(op), loop.opt.timings.send_limit);
    if (r.outcome == SendOutcome::TimedOut) {
      VLOG_WARN(kLogTarget, "Slack Socket Mode envelope ack timed out, reconnecting",
                kv("timeout", loop.opt.timings.send_limit.count() / 1000));
      // The event is neither recorded nor queued at this point, so its redelivery on the next
      // connection counts as new.
      co_return false;
    }
    if (r.outcome == SendOutcome::Failed) {
      VLOG_WARN(kLogTarget, "Slack Socket Mode envelope ack failed, reconnecting", kv("error", r.error));
      co_return false;
    }
  }
  if (type == "events_api") {
    // The ack has gone out by now, which stops further redelivery; only the routing is skipped.
    if (duplicate) {
      VLOG_DEBUG(kLogTarget, "duplicate Slack event, ignoring", kv("event_id", *event_id));
      co_return true;
    }
    // Recorded only after a successful ack. Doing it earlier would make the redelivery after a
    // failed ack look like a duplicate, and the event would be lost.
    if (event_id) loop.recent.add(*event_id, loop.clock().now_steady());
    (void)loop.queue->try_send(std::move(env));  // room was seen above; the loop is the only producer
  } else if (type == "interactive" || type == "slash_commands") {
    VLOG_DEBUG(kLogTarget, "ignoring Slack envelope type (not supported on this adapter)", kv("envelope_type", type));
  }
  co_return true;
}

asio::awaitable<bool> reader_ends_within(base::async::Oneshot<bool>& ended, std::chrono::milliseconds limit) {
  try {
    co_await base::async::with_timeout(ended.receive(), limit);
    co_return true;
  } catch (const base::async::TimeoutError&) {
    co_return false;
  }
}

// Runs one connection until it fails or shutdown is signalled, then makes sure the reader has
// ended before returning. The result is Stop only for shutdown; all other ways out leave it at
// Reconnect.
asio::awaitable<ConnEnd> run_connection(Loop& loop, http::WebSocket ws, std::shared_ptr<Activity> act) {
  using namespace asio::experimental::awaitable_operators;
  const auto& t = loop.opt.timings;
  auto [tx, rx] = ws.split();
  auto frames = std::make_shared<Frames>(16);
  auto reader_ended = std::make_shared<base::async::Oneshot<bool>>();
  base::async::spawn(co_await asio::this_coro::executor, read_frames(rx, frames, act, reader_ended),
                     "slack socket reader");
  // Due at once, so the first ping goes out right after connecting.
  SteadyTime next_tick = loop.clock().now_steady();
  act->touch();
  bool reader_done = false;
  ConnEnd end = ConnEnd::Reconnect;

  for (;;) {
    // Events ready now are taken in a random order, so none starves.
    std::vector<Ready> ready;
    if (frames->len() > 0) ready.push_back(Ready::Frame);
    if (loop.clock().now_steady() >= next_tick) ready.push_back(Ready::Tick);
    if (loop.in.shutdown.has_changed()) ready.push_back(Ready::Shutdown);
    Ready which = Ready::Frame;
    std::optional<ReadEvent> ev;
    if (!ready.empty()) {
      // With two or more sources ready, pick must return an index below their number. With Frame
      // and Shutdown ready, pick(2) gives 0 or 1.
      which = ready[ready.size() == 1 ? 0 : loop.opt.pick(ready.size())];
      if (which == Ready::Frame) ev = frames->try_receive();
    } else {
      auto recv = frames->receive();
      auto tick = base::time::sleep_until(loop.clock(), next_tick);
      auto stop = loop.in.shutdown.changed();
      // The first to finish wins and the others are cancelled. The index in the result follows the
      // operand order, which the code below relies on: 0 frame, 1 tick, 2 shutdown.
      auto any = std::move(recv) || std::move(tick) || std::move(stop);
      auto r = co_await std::move(any);
      if (r.index() == 0) {
        which = Ready::Frame;
        ev = std::move(std::get<0>(r));
      } else {
        which = r.index() == 1 ? Ready::Tick : Ready::Shutdown;
      }
    }

    if (which == Ready::Shutdown) {
      VLOG_INFO(kLogTarget, "Slack adapter received shutdown signal");
      http::WsClose bare{0, {}};  // a Close frame without code or reason
      auto op = tx.close(std::move(bare));
      // The outcome is not looked at, since the run stops either way.
      co_await bounded(std::move(op), t.send_limit);
      end = ConnEnd::Stop;
      break;
    }
    if (which == Ready::Tick) {
      // Cut to whole seconds before the comparison: with a limit of 60 s, 60.9 s still passes and
      // 61 s does not. The test runs only on a tick, so a dead connection may be noticed up to a
      // ping period late.
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(loop.clock().now_steady() - act->at());
      if (idle > t.idle_limit) {
        VLOG_WARN(kLogTarget, "Slack Socket Mode idle past timeout (likely half-open), forcing reconnect",
                  kv("idle_secs", idle.count()));
        break;
      }
      // Set before the ping is sent, so that the time spent sending does not lengthen the period.
      next_tick = loop.clock().now_steady() + t.ping_period;
      // Sending does not count as activity; the pong that comes back does, through the on_pong
      // callback.
      auto op = tx.ping();
      const auto r = co_await bounded(std::move(op), t.send_limit);
      if (r.outcome == SendOutcome::TimedOut) {
        VLOG_WARN(kLogTarget, "Slack Socket Mode ping timed out, reconnecting", kv("timeout", t.send_limit.count() / 1000));
        break;
      }
      if (r.outcome == SendOutcome::Failed) {
        VLOG_WARN(kLogTarget, "Slack Socket Mode ping failed, reconnecting", kv("error", r.error));
        break;
      }
      continue;
    }
    // try_receive can come back empty; the loop then simply looks again.
    if (!ev) continue;
    if (ev->kind == ReadEvent::Kind::End) {
      // The reader has stopped by itself, so no Close is needed below to end it.
      reader_done = true;
      if (ev->closed_by_server) VLOG_WARN(kLogTarget, "Slack Socket Mode connection closed by server");
      break;
    }
    if (ev->kind == ReadEvent::Kind::Error) {
      reader_done = true;
      VLOG_ERROR(kLogTarget, "Socket Mode read error", kv("error", ev->error));
      break;
    }
    // Other frames need no reply here; the reader has already counted them as activity.
    if (!ev->message.is_text()) continue;
    const bool keep = co_await on_text(loop, tx, ev->message.data);
    if (!keep) break;
  }
  // Must come before the wait for the reader, which may be held up in send on a full channel and
  // would not end otherwise.
  frames->close();
  // On shutdown the Close frame has already been sent above.
  if (!reader_done && end == ConnEnd::Reconnect) {
    // Ends the reader, whose receive is never cancelled.
    http::WsClose bare{0, {}};
    auto op = tx.close(std::move(bare));
    co_await bounded(std::move(op), t.send_limit);
  }
  // The reader ends with the socket (the peer's close, or the abort when it
  // does not come): nothing of this connection outlives the run.
  const auto reader_limit = std::min<std::chrono::milliseconds>(t.send_limit, std::chrono::seconds(2));
  const bool reader_ended_in_time = co_await reader_ends_within(*reader_ended, reader_limit);
  if (!reader_ended_in_time) {
    tx.abort();
    (void)co_await reader_ends_within(*reader_ended, reader_limit);
  }
  co_return end;
}

// Awaits each event before taking the next, which keeps them in arrival order. An empty receive
// means the queue was closed. The shared pointers keep context and queue alive for as long as the
// task runs.
asio::awaitable<void> route_queued(std::shared_ptr<SlackRoutingContext> ctx, std::shared_ptr<Envelopes> queue) {
  for (;;) {
    auto env = co_await queue->receive();
    if (!env) co_return;
    co_await route_slack_event(*ctx, *env);
  }
}

bool is_wss(std::string_view url) {
  return url.size() >= 6 && (url.substr(0, 6) == "wss://" || url.substr(0, 6) == "WSS://");
}

}  // namespace

Task<void> run_slack_adapter(SlackRunInputs in) {
  SocketModeOptions defaults;
  co_await run_slack_adapter(std::move(in), std::move(defaults));
}

Task<void> run_slack_adapter(SlackRunInputs in, SocketModeOptions opt) {
  auto ex = co_await asio::this_coro::executor;
  if (!opt.pick) {
    // Held by shared_ptr so that copies of pick go on drawing from one generator.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    opt.pick = [rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(*rng); };
  }
  SlackAdapter& slack = *in.services.adapter;
  auto ctx = std::make_shared<SlackRoutingContext>(in.services);
  // The id is not used here. An exception ends the run before the routing task has been started.
  co_await slack.get_bot_user_id();

  Loop loop{in, opt, slack, std::make_shared<Envelopes>(kRoutingQueue), {}};
  base::async::TaskSet routing(ex);
  // Started once and kept across reconnects, so events queued on a lost connection are still
  // routed.
  routing.spawn(route_queued(ctx, loop.queue), "slack routing");
  std::shared_ptr<asio::ssl::context> tls = opt.tls;

  base::async::Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(opt.timings.backoff_max_secs));
  // The shutdown watch's sender going away ends the task too.
  constexpr auto kIfClosed = base::async::IfStopClosed::Stop;
  for (;;) {
    // Tested on each pass, so a shutdown set before the run began ends it without connecting.
    if (in.shutdown.get()) {
      VLOG_INFO(kLogTarget, "Slack adapter shutting down");
      break;
    }
    std::string url;
    std::optional<std::string> url_error;
    bool url_timed_out = false;
    try {
      auto op = slack.get_socket_mode_url(in.app_token);
      url = co_await base::async::with_timeout(std::move(op), opt.timings.url_limit);
    } catch (const base::async::TimeoutError&) {
      url_timed_out = true;
    } catch (const std::exception& e) {
      url_error = e.what();
    }
    // Handled outside the catch blocks, where the co_await on the back-off is allowed.
    if (url_timed_out || url_error) {
      if (url_timed_out) {
        VLOG_ERROR(kLogTarget, "get Socket Mode URL timed out, retrying", kv("backoff", seconds_of(backoff)),
                   kv("timeout", opt.timings.url_limit.count() / 1000));
      } else {
        VLOG_ERROR(kLogTarget, "failed to get Socket Mode URL, retrying", kv("err", *url_error),
                   kv("backoff", seconds_of(backoff)));
      }
      // The wait also ends early on shutdown, which it reports as true.
      const bool stopped = co_await backoff.wait(loop.clock(), in.shutdown, kIfClosed);
      if (stopped) break;
      continue;
    }

    VLOG_INFO(kLogTarget, "connecting to Slack Socket Mode", kv("url", socket_url_for_log(url)));
    auto act = std::make_shared<Activity>(slack.clock());
    http::WebSocketClientOptions co;
    if (is_wss(url)) {
      // Created for the first wss URL, unless the options brought one, and reused for later
      // connections.
      if (!tls) tls = base::net::make_client_tls_context();
      co.tls = tls;
    }
    // At most 15 s for each step: a connect_limit of 30 s gives 15 s to connect and 15 s for the
    // handshake, while with_timeout still holds the whole to 30 s.
    const auto step = std::min(opt.timings.connect_limit, std::chrono::milliseconds(15'000));
    co.connect_timeout = step;
    co.handshake_timeout = step;
    co.websocket.idle_timeout = std::chrono::milliseconds(0);
    // The callbacks own a share of act, so it stays valid however long the socket keeps them.
    co.websocket.on_pong = [act](std::string_view) { act->touch(); };
    co.websocket.on_ping = [act](std::string_view) { act->touch(); };
    http::WebSocket ws;
    std::optional<std::string> connect_error;
    bool connect_timed_out = false;
    try {
      http::UpgradeRequest req;
      req.url = url;
      auto op = http::connect_websocket(ex, std::move(req), std::move(co));
      ws = co_await base::async::with_timeout(std::move(op), opt.timings.connect_limit);
    } catch (const base::async::TimeoutError&) {
      connect_timed_out = true;
    } catch (const std::exception& e) {
      connect_error = e.what();
    }
    // A URL serves one attempt; the next pass asks Slack for a new one.
    url.clear();
    if (connect_timed_out) {
      VLOG_ERROR(kLogTarget, "Slack Socket Mode connect timed out, retrying", kv("backoff", seconds_of(backoff)),
                 kv("timeout", opt.timings.connect_limit.count() / 1000));
    } else if (connect_error) {
      VLOG_ERROR(kLogTarget, "failed to connect to Slack Socket Mode, retrying", kv("err", *connect_error),
                 kv("backoff", seconds_of(backoff)));
    } else {
      VLOG_INFO(kLogTarget, "Slack Socket Mode connected");
      // A connection that was established and later dropped starts again from the shortest wait,
      // while failed attempts keep lengthening it.
      backoff.reset();
      const auto end = co_await run_connection(loop, std::move(ws), act);
      if (end == ConnEnd::Stop) break;
    }
    VLOG_WARN(kLogTarget, "reconnecting to Slack Socket Mode", kv("backoff", seconds_of(backoff)));
    const bool stopped = co_await backoff.wait(loop.clock(), in.shutdown, kIfClosed);
    if (stopped) break;
  }

  // Routing is cut off, not drained. Pipelines already started by handle are not in this task set
  // and are not stopped here.
  routing.abort();
  try {
    auto join = routing.join();
    // Shutdown waits at most a second for the routing task; a timeout or an error from it does not
    // keep the run from ending.
    co_await base::async::with_timeout(std::move(join), std::chrono::seconds(1));
  } catch (const std::exception&) {
  }
  // Counted after the join, when the routing task has normally stopped taking events. These were
  // already acknowledged, so Slack will not send them again.
  const std::size_t left = loop.queue->len();
  loop.queue->close();
  if (left > 0) VLOG_WARN(kLogTarget, "unrouted Slack events dropped at shutdown", kv("count", left));
}

}  // namespace velmar::core::slack

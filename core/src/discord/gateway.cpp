#include "core/src/discord/gateway.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <random>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/backoff.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_set.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/tls.hpp"
#include "base/time/sleep.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"

namespace velmar::core::discord {

namespace json = boost::json;
using base::log::kv;
using namespace std::chrono_literals;

Task<void> EventHandler::message(EventContext, Message) { co_return; }
Task<void> EventHandler::reaction_add(EventContext, ReactionEvent) { co_return; }
Task<void> EventHandler::interaction_create(EventContext, Interaction) { co_return; }
Task<void> EventHandler::ready(EventContext, ReadyEvent) { co_return; }

std::string presence_payload(const std::optional<std::string>& custom_status) {
  json::array activities;
  if (custom_status && !custom_status->empty()) {
    activities.push_back(json::object{{"name", "Custom Status"}, {"type", 4}, {"state", *custom_status}});
  }
  json::object d{{"since", nullptr}, {"activities", std::move(activities)}, {"status", "online"}, {"afk", false}};
  return json::serialize(json::object{{"op", 3}, {"d", std::move(d)}});
}

struct FrameReader::Impl {
  static constexpr std::size_t kArena = 64 * 1024;
  Impl() : arena_bytes(new unsigned char[kArena]), arena(arena_bytes.get(), kArena),
           parser(json::storage_ptr(), json::parse_options(), parse_stack, sizeof parse_stack) {}

  // The parser's own stack for the usual frame, as json::parse keeps on its stack.
  unsigned char parse_stack[4096];
  std::unique_ptr<unsigned char[]> arena_bytes;
  // Kept across frames: release() hands back what a large frame took beyond
  // the first block and keeps that block.
  json::monotonic_resource arena;
  json::parser parser;
  std::optional<json::value> value;
};

FrameReader::FrameReader() : impl_(std::make_unique<Impl>()) {}
FrameReader::~FrameReader() = default;

std::optional<GatewayFrame> FrameReader::read(std::string_view text, std::string& parse_error) {
  auto& m = *impl_;
  m.value.reset();  // before the arena it lives in is emptied
  m.arena.release();
  m.parser.reset(json::storage_ptr(&m.arena));
  boost::system::error_code ec;
  m.parser.write(text.data(), text.size(), ec);
  if (ec) {
    parse_error = ec.message();
    return std::nullopt;
  }
  m.value.emplace(m.parser.release());
  const json::object* o = m.value->if_object();
  const json::value* op = o ? o->if_contains("op") : nullptr;
  if (!op || !op->is_int64()) return std::nullopt;
  static const json::value kNull;
  GatewayFrame f;
  f.op = op->as_int64();
  if (const auto* s = o->if_contains("s"); s && s->is_int64()) f.seq = s->as_int64();
  if (const auto* t = o->if_contains("t"); t && t->is_string()) f.type = t->as_string();
  f.data = o->if_contains("d");
  if (!f.data) f.data = &kNull;
  return f;
}

namespace {

constexpr std::uint16_t kDeadCode = 4900;  // our own close: keep the session for a resume

enum class Next { Resume, Identify, Stop };

// One connection's shared flags; the reader, the heartbeat and the stop
// watcher each hold it.
struct Conn {
  base::http::WsSender sender;
  std::atomic<bool> hello{false};
  std::atomic<bool> acked{true};
  std::atomic<bool> ended{false};
  // Set by whoever closes the connection on our side.
  std::mutex mu;
  std::optional<Next> planned;
  std::string reason;

  bool plan(Next n, std::string why) {
    std::lock_guard lock(mu);
    if (planned) return false;
    planned = n;
    reason = std::move(why);
    return true;
  }
};

// Keeps `owner` alive until `task` has ended: a detached task must never
// outlive the object its coroutine runs on.
template <class Owner>
Task<void> holding(std::shared_ptr<Owner> owner, Task<void> task) {
  co_await std::move(task);
  owner.reset();
}

// A WebSocket operation is never cancelled (Asio 1.81 can crash when a
// cancellation meets its completion): it runs as a task of its own holding
// the connection, and a cancellation of the caller only ends the wait.
Task<void> uncancelled(boost::asio::any_io_executor ex, std::shared_ptr<Conn> keep, Task<void> op) {
  using Done = base::async::Oneshot<std::exception_ptr>;
  auto done = std::make_shared<Done>();
  auto task = [](std::shared_ptr<Done> d, std::shared_ptr<Conn> k, Task<void> o) -> Task<void> {
    std::exception_ptr error;
    try {
      co_await std::move(o);
    } catch (...) {
      error = std::current_exception();
    }
    k.reset();
    d->send(error);
  }(done, std::move(keep), std::move(op));
  base::async::spawn(ex, std::move(task), "discord websocket operation");
  auto result = co_await done->receive();
  if (result && *result) std::rethrow_exception(*result);
}

}  // namespace

struct GatewayClient::State : std::enable_shared_from_this<GatewayClient::State> {
  boost::asio::any_io_executor ex;
  RestClientPtr rest;
  base::log::Secret token;
  std::shared_ptr<EventHandler> handler;
  GatewayOptions options;
  std::shared_ptr<boost::asio::ssl::context> tls;

  std::mutex mu;
  // The session, for a resume.
  std::string session_id;
  std::string resume_url;
  std::int64_t seq = -1;
  // The current user from READY.
  std::uint64_t bot_id = 0;
  std::string bot_name;
  // Presence: the last value asked for, and the live connection, if any.
  std::optional<std::optional<std::string>> presence;
  std::shared_ptr<Conn> live;
  bool connected = false;
  std::deque<base::time::SteadyTime> sends;
  std::mt19937_64 rng{std::random_device{}()};

  const base::time::Clock& clock() const { return options.clock ? *options.clock : base::time::real_clock(); }

  double random01() {
    if (options.random) return options.random();
    std::lock_guard lock(mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }

  std::weak_ptr<GatewayClient> self;

  EventContext context() {
    std::lock_guard lock(mu);
    return EventContext{rest, bot_id, bot_name, self.lock()};
  }

  // Heartbeats go at once; every other payload waits for a slot of the
  // per-minute budget, leaving room for the heartbeats.
  Task<void> send(std::shared_ptr<Conn> conn, std::string payload, bool heartbeat) {
    if (!heartbeat) {
      const auto budget = static_cast<std::size_t>(std::max(1, options.timings.sends_per_minute - 5));
      for (;;) {
        base::time::SteadyTime wait_until{};
        {
          std::lock_guard lock(mu);
          const auto now = clock().now_steady();
          while (!sends.empty() && now - sends.front() >= 60s) sends.pop_front();
          if (sends.size() < budget) {
            sends.push_back(now);
            break;
          }
          wait_until = sends.front() + 60s;
        }
        co_await base::time::sleep_until(clock(), wait_until);
      }
    }
    auto op = conn->sender.send_text(std::move(payload));
    co_await uncancelled(ex, conn, std::move(op));
  }

  // A peer that does not answer the close in time is dropped, so the reader
  // always ends.
  Task<void> close(std::shared_ptr<Conn> conn, std::uint16_t code, const char* reason) {
    bool done = false;
    try {
      base::http::WsClose c{code, reason};
      auto op = conn->sender.close(std::move(c));
      auto guarded = uncancelled(ex, conn, std::move(op));
      co_await base::async::with_timeout(std::move(guarded), options.timings.shutdown_reader);
      done = true;
    } catch (const std::exception&) {
    }
    if (!done) conn->sender.abort();
  }

  std::string identify_payload() {
    json::object props{{"os", "linux"}, {"browser", "velmar"}, {"device", "velmar"}};
    json::object d{{"token", token.expose()}, {"intents", kIntents}, {"properties", std::move(props)},
                   {"shard", json::array{0, 1}}};
    std::lock_guard lock(mu);
    if (presence) {
      auto p = json::parse(presence_payload(*presence));
      d["presence"] = p.as_object()["d"];
    }
    return json::serialize(json::object{{"op", 2}, {"d", std::move(d)}});
  }

  std::string resume_payload() {
    std::lock_guard lock(mu);
    json::object d{{"token", token.expose()}, {"session_id", session_id}, {"seq", seq}};
    return json::serialize(json::object{{"op", 6}, {"d", std::move(d)}});
  }

  std::string heartbeat_payload() {
    std::lock_guard lock(mu);
    json::object o{{"op", 1}};
    if (seq >= 0) o["d"] = seq; else o["d"] = nullptr;
    return json::serialize(o);
  }

  static Task<void> send_presence(std::shared_ptr<State> self, std::shared_ptr<Conn> conn, std::string payload) {
    try {
      co_await self->send(std::move(conn), std::move(payload), false);
    } catch (const base::Error&) {
      // Dropped with the connection: the next READY or RESUMED sends it.
    }
  }

  // Ready or resumed: the presence asked for while down goes out now.
  void on_connected(const std::shared_ptr<Conn>& conn) {
    std::optional<std::string> payload;
    {
      std::lock_guard lock(mu);
      connected = true;
      live = conn;
      if (presence) payload = presence_payload(*presence);
    }
    if (payload) {
      auto task = send_presence(shared_from_this(), conn, std::move(*payload));
      base::async::spawn(ex, std::move(task), "discord presence");
    }
  }

  Task<void> heartbeat(std::shared_ptr<Conn> conn, std::chrono::milliseconds interval) {
    const auto first = std::chrono::milliseconds(static_cast<std::int64_t>(interval.count() * random01()));
    co_await base::time::sleep_for(clock(), first);
    for (;;) {
      if (!conn->acked.exchange(false)) {
        if (conn->plan(Next::Resume, "no heartbeat ACK")) co_await close(conn, kDeadCode, "heartbeat timeout");
        co_return;
      }
      VLOG_DEBUG(kLogTarget, "discord gateway send", kv("op", 1));
      auto beat = heartbeat_payload();
      try {
        co_await send(conn, std::move(beat), true);
      } catch (const base::Error&) {
        co_return;  // the connection ended; the reader sees it
      }
      co_await base::time::sleep_for(clock(), interval);
    }
  }

  Task<void> hello_watchdog(std::shared_ptr<Conn> conn) {
    co_await base::time::sleep_for(clock(), options.timings.hello_timeout);
    if (!conn->hello.load() && conn->plan(Next::Resume, "no HELLO from the gateway")) {
      co_await close(conn, kDeadCode, "no hello");
    }
  }

  Task<void> stop_watcher(std::shared_ptr<Conn> conn, base::async::WatchReceiver<bool>* stop) {
    while (!stop->get()) {
      const bool open = co_await stop->changed();
      if (!open) co_return;
    }
    if (conn->plan(Next::Stop, "shutdown")) co_await close(conn, 1000, "shutdown");
  }

  void route(std::string_view type, const json::value& d, const std::shared_ptr<Conn>& conn, bool& backoff_reset) {
    if (type == "READY") {
      auto r = decode_ready(d);
      {
        std::lock_guard lock(mu);
        session_id = r.session_id;
        resume_url = r.resume_gateway_url;
        bot_id = r.user.id;
        bot_name = r.user.username;
      }
      if (r.application_id) rest->set_application_id(r.application_id);
      backoff_reset = true;
      on_connected(conn);
      auto ctx = context();
      auto task = holding(handler, handler->ready(std::move(ctx), std::move(r)));
      base::async::spawn(ex, std::move(task), "discord ready");
    } else if (type == "RESUMED") {
      backoff_reset = true;
      on_connected(conn);
    } else if (type == "MESSAGE_CREATE") {
      auto ctx = context();
      auto event = decode_message(d);
      auto task = holding(handler, handler->message(std::move(ctx), std::move(event)));
      base::async::spawn(ex, std::move(task), "discord message");
    } else if (type == "MESSAGE_REACTION_ADD") {
      auto ctx = context();
      auto event = decode_reaction(d);
      auto task = holding(handler, handler->reaction_add(std::move(ctx), std::move(event)));
      base::async::spawn(ex, std::move(task), "discord reaction");
    } else if (type == "INTERACTION_CREATE") {
      auto ctx = context();
      auto event = decode_interaction(d);
      auto task = holding(handler, handler->interaction_create(std::move(ctx), std::move(event)));
      base::async::spawn(ex, std::move(task), "discord interaction");
    }
  }

  // One connection, read top to bottom. Returns what the next one does.
  Task<Next> session(base::http::WebSocket ws, bool resume, base::async::WatchReceiver<bool>& stop,
                     bool& backoff_reset, std::string& error) {
    auto conn = std::make_shared<Conn>();
    conn->sender = ws.sender();
    auto receiver = ws.receiver();
    base::async::TaskSet aux(ex);
    aux.spawn(hello_watchdog(conn), "discord hello watchdog");
    aux.spawn(stop_watcher(conn, &stop), "discord stop watcher");
    FrameReader reader;

    for (;;) {
      std::optional<base::http::WsMessage> m;
      try {
        m = co_await receiver.receive();
      } catch (const base::Error& e) {
        error = e.message();
        break;
      }
      if (!m) break;
      std::string parse_error;
      std::optional<GatewayFrame> frame;
      if (m->is_text()) frame = reader.read(m->data, parse_error);
      if (!frame) {
        VLOG_WARN(kLogTarget, "discord gateway frame could not be decoded",
                  kv("error", !parse_error.empty() ? parse_error
                                                   : std::string(m->is_text() ? "not a gateway payload" : "binary frame")));
        continue;
      }
      const auto op = frame->op;
      const json::value* d = frame->data;
      const std::string_view type = frame->type;
      VLOG_DEBUG(kLogTarget, "discord gateway receive", kv("op", op), kv("event", type));
      if (frame->seq) {
        std::lock_guard lock(mu);
        seq = *frame->seq;
      }
      switch (op) {
        case 0:
          route(type, *d, conn, backoff_reset);
          break;
        case 1: {
          auto beat = heartbeat_payload();
          try {
            co_await send(conn, std::move(beat), true);
          } catch (const base::Error&) {
          }
          break;
        }
        case 7:
          if (conn->plan(Next::Resume, "gateway asked to reconnect")) {
            auto c = close(conn, kDeadCode, "reconnect");
            aux.spawn(std::move(c), "discord close");
          }
          break;
        case 9: {
          const bool resumable = d->is_bool() && d->as_bool();
          if (resumable) {
            if (conn->plan(Next::Resume, "invalid session (resumable)")) {
              auto c = close(conn, kDeadCode, "invalid session");
              aux.spawn(std::move(c), "discord close");
            }
          } else {
            const auto& t = options.timings;
            const auto span = (t.invalid_session_max - t.invalid_session_min).count();
            const auto wait = t.invalid_session_min + std::chrono::milliseconds(static_cast<std::int64_t>(span * random01()));
            if (conn->plan(Next::Identify, "invalid session")) {
              auto c = [](State* self, std::shared_ptr<Conn> cn, std::chrono::milliseconds w) -> Task<void> {
                co_await base::time::sleep_for(self->clock(), w);
                co_await self->close(cn, kDeadCode, "invalid session");
              }(this, conn, wait);
              aux.spawn(std::move(c), "discord close");
            }
          }
          break;
        }
        case 10: {
          const auto interval = decode_heartbeat_interval(*d);
          if (!interval) {
            // Without a HELLO the watchdog ends the connection and the next one resumes.
            VLOG_WARN(kLogTarget, "discord gateway frame could not be decoded",
                      kv("error", "HELLO heartbeat_interval is not a whole number of milliseconds in range"));
            break;
          }
          conn->hello = true;
          aux.spawn(heartbeat(conn, std::chrono::milliseconds(*interval)), "discord heartbeat");
          auto payload = resume ? resume_payload() : identify_payload();
          VLOG_DEBUG(kLogTarget, "discord gateway send", kv("op", resume ? 6 : 2));
          try {
            co_await send(conn, std::move(payload), false);
          } catch (const base::Error& e) {
            error = e.message();
          }
          break;
        }
        case 11:
          conn->acked = true;
          break;
        default:
          break;
      }
    }

    {
      std::lock_guard lock(mu);
      connected = false;
      if (live == conn) live.reset();
    }
    aux.abort();
    co_await aux.join();

    std::optional<Next> planned;
    {
      std::lock_guard lock(conn->mu);
      planned = conn->planned;
      if (planned && error.empty()) error = conn->reason;
    }
    if (planned) co_return *planned;
    const auto closed = receiver.close_reason();
    if (closed) {
      const auto code = closed->code;
      if (code == 4004) throw AuthenticationFailed();
      if (code == 4014) throw DisallowedIntents();
      if (code >= 4010 && code <= 4013) {
        throw base::Error(fmt::format("Discord gateway closed the connection: {} {}", code, closed->reason));
      }
      if (error.empty()) error = fmt::format("gateway closed the connection: {} {}", code, closed->reason);
      if (code == 4007 || code == 4009) co_return Next::Identify;
      co_return Next::Resume;
    }
    if (error.empty()) error = "connection ended";
    co_return Next::Resume;
  }

  Task<void> run(base::async::WatchReceiver<bool> stop) {
    base::async::Backoff backoff(options.timings.backoff_first, options.timings.backoff_max);
    for (;;) {
      if (stop.get()) co_return;
      std::string error;
      bool resume = false;
      std::string url;
      {
        std::lock_guard lock(mu);
        resume = !session_id.empty() && !resume_url.empty();
        if (resume) url = resume_url;
      }
      bool ok = true;
      if (!resume) {
        try {
          auto gb = co_await api::get_gateway_bot(*rest);
          if (gb.remaining <= 0 && gb.reset_after_ms > 0) {
            const bool stopped =
                co_await base::async::sleep_or_stop(clock(), std::chrono::milliseconds(gb.reset_after_ms), stop,
                                                    base::async::IfStopClosed::SleepOut);
            if (stopped) co_return;
          }
          url = gb.url;
        } catch (const RestError& e) {
          if (e.status() == 401) throw AuthenticationFailed();
          error = e.message();
          ok = false;
        }
      }
      if (ok) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        if (!url.starts_with("wss://")) {
          throw base::Error(fmt::format("Discord gateway URL is not wss://: {}", base::log::redact_url(url)));
        }
        if (url.find('/', 6) == std::string::npos) url += '/';
        url += url.find('?') == std::string::npos ? "?v=10&encoding=json" : "&v=10&encoding=json";
        base::http::WebSocketClientOptions wo;
        wo.tls = tls;
        wo.websocket.idle_timeout = std::chrono::milliseconds(0);
        wo.websocket.max_message_bytes = 16 * 1024 * 1024;
        base::http::UpgradeRequest up;
        up.url = url;
        std::optional<base::http::WebSocket> ws;
        try {
          ws = co_await base::http::connect_websocket(ex, std::move(up), std::move(wo));
        } catch (const base::Error& e) {
          error = e.message();
          ok = false;
        }
        if (ok) {
          bool reset = false;
          const Next next = co_await session(std::move(*ws), resume, stop, reset, error);
          if (next == Next::Stop) co_return;
          if (next == Next::Identify) {
            std::lock_guard lock(mu);
            session_id.clear();
            resume_url.clear();
            seq = -1;
          }
          if (reset) backoff.reset();
        }
      }
      if (stop.get()) co_return;
      VLOG_WARN(kLogTarget, "discord gateway connection lost, reconnecting", kv("error", error),
                kv("backoff_secs", std::chrono::duration<double>(backoff.delay()).count()));
      const bool stopped = co_await backoff.wait(clock(), stop, base::async::IfStopClosed::SleepOut);
      if (stopped) co_return;
    }
  }
};

std::shared_ptr<GatewayClient> GatewayClient::create(boost::asio::any_io_executor executor, RestClientPtr rest,
                                                     base::log::Secret token, std::shared_ptr<EventHandler> handler,
                                                     GatewayOptions options) {
  std::shared_ptr<GatewayClient> c(new GatewayClient());
  c->state_ = std::make_shared<State>();
  auto& s = *c->state_;
  s.ex = executor;
  s.self = c;
  s.rest = std::move(rest);
  s.token = std::move(token);
  s.handler = std::move(handler);
  base::net::ClientTlsOptions tls_options;
  tls_options.extra_ca_file = options.extra_ca_file;
  s.tls = base::net::make_client_tls_context(tls_options);
  s.options = std::move(options);
  return c;
}

GatewayClient::~GatewayClient() = default;

namespace {
Task<void> run_state(std::shared_ptr<GatewayClient::State> state, base::async::WatchReceiver<bool> stop) {
  co_await state->run(std::move(stop));
}
}  // namespace

// Not a coroutine: the task owns the state from the call on, so it may run
// after the caller dropped its handle.
Task<void> GatewayClient::run(base::async::WatchReceiver<bool> stop) { return run_state(state_, std::move(stop)); }

void GatewayClient::set_presence(std::optional<std::string> custom_status) {
  auto& s = *state_;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(s.mu);
    s.presence = custom_status;
    if (s.connected) conn = s.live;
  }
  if (!conn) return;
  auto payload = presence_payload(custom_status);
  VLOG_DEBUG(kLogTarget, "discord gateway send", kv("op", 3));
  auto task = State::send_presence(state_, std::move(conn), std::move(payload));
  base::async::spawn(s.ex, std::move(task), "discord presence");
}

}  // namespace velmar::core::discord

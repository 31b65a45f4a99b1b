// The "/acp" endpoint over a real WebSocket with a gateway state behind it,
// and a fake intake in place of the gateway core: it reads the events the
// endpoint publishes and answers each prompt through the reply writer with
// a script of replies (or leaves that to the test).
#pragma once

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/pool_requests.hpp"
#include "gateway/src/schema/schema.hpp"
#include "gateway/tests/adapters/acp_server/live_sessions.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::http::WebSocket;

// Captures the log lines, debug ones included, for the scope of a test.
// Logging threads append under the sink's lock while the test reads: room is
// made up front so that no append moves the lines, and only the lines
// counted under that lock are read (while this capture is the one installed).
struct LogCapture {
  static constexpr std::size_t kRoom = std::size_t{1} << 16;
  std::vector<std::string> lines;
  LogCapture() {
    lines.reserve(kRoom);
    base::log::Options debug;
    debug.filter = "velmar=debug";
    base::log::init(debug);
    base::log::set_capture(&lines);
  }
  ~LogCapture() {
    base::log::set_capture(nullptr);
    base::log::Options info;
    info.filter = "velmar=info";
    base::log::init(info);
    EXPECT_LE(lines.size(), kRoom) << "more lines than the capture made room for";
  }
  bool has(std::string_view needle) const {
    const auto n = base::log::captured_count();
    for (std::size_t i = 0; i < n && i < lines.size(); ++i) {
      if (lines[i].find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// One reply of a script. `hold` makes the script wait until the test
// releases the held turns (or, with `until_cancel`, until a cancel event of
// the channel arrives) before going on.
struct Step {
  std::optional<std::string> command;
  std::string text;
  std::optional<std::string> error;   // an "agent_error"'s data, as JSON
  std::optional<std::string> reply_to;  // none: the turn's own event id
  bool hold = false;
  bool until_cancel = false;
};
inline Step say(std::optional<std::string> command, std::string text) { return Step{std::move(command), std::move(text)}; }
inline Step hold() {
  Step s;
  s.hold = true;
  return s;
}
inline Step until_cancel() {
  Step s;
  s.until_cancel = true;
  return s;
}

struct Broker {
  base::async::Runtime rt{2};
  std::shared_ptr<ReplyRegistry> registry = new_reply_registry();
  std::shared_ptr<lib::AppState> app = std::make_shared<lib::AppState>();
  std::shared_ptr<AcpEndpoint> endpoint = std::make_shared<AcpEndpoint>();
  acp_test::LiveSessions sessions;
  std::unique_ptr<base::http::Server> server;

  // The fake intake.
  std::mutex mu;
  std::vector<json::value> events;
  std::vector<std::string> cancelled;  // channels with a cancel event
  // The script of a prompt, by the prompt's text; prompts without one get
  // nothing from the intake (the test answers them).
  std::map<std::string, std::vector<Step>> scripts;
  base::async::Watch<std::uint64_t> wake{0};  // bumped by release() and by cancel events
  bool released = false;

  struct Options {
    bool intake = true;
    std::function<void(lib::AppState&, AcpEndpoint&)> setup;
  };

  Broker() : Broker(Options{}) {}
  explicit Broker(Options options) {
    app->event_tx = std::make_shared<base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
    app->session_operations = lib::SessionOperations::create();
    app->session_requests = std::make_shared<lib::SessionRequests>();
    app->automation = std::make_shared<lib::SessionAutomation>(rt.executor(), base::time::real_clock());
    app->reply_sinks = registry;
    endpoint->settings = std::make_shared<const AcpConfig>();
    endpoint->reply_sinks = registry;
    endpoint->tunnels = new_tunnel_registry();
    if (options.setup) options.setup(*app, *endpoint);
    endpoint->app = app;
    if (options.intake) {
      auto rx = app->event_tx->subscribe();
      base::async::spawn(rt.executor(), intake(this, std::move(rx)), "fake intake");
    }
    base::http::Router router;
    router.websocket("/acp", sessions.route(endpoint));
    base::http::ServerOptions server_options;
    server_options.websocket.max_message_bytes = kWebSocketMessageLimit;
    server = std::make_unique<base::http::Server>(rt.executor(), std::move(router), server_options);
    rt.block_on(server->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
  }
  ~Broker() {
    release();
    app->event_tx->close();
    server.reset();  // closes the connections still open; their clean-up runs before the runtime stops
    EXPECT_TRUE(sessions.wait_until_none()) << "a connection did not end after the server closed it";
    rt.shutdown();  // turns still running are dropped with their frames
  }

  void script(std::string prompt, std::vector<Step> steps) {
    std::lock_guard lock(mu);
    scripts[std::move(prompt)] = std::move(steps);
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    wake.send(wake.get() + 1);
  }
  std::vector<json::value> events_seen() {
    std::lock_guard lock(mu);
    return events;
  }
  // The message event published for the channel, waiting for it.
  json::value event_for(std::string_view channel, std::size_t nth = 0) {
    json::value found;
    EXPECT_TRUE(test::eventually([&] {
      std::lock_guard lock(mu);
      std::size_t seen = 0;
      for (const auto& e : events) {
        if (e.at("channel").at("id").as_string() == channel && e.at("event_type") == "message" && seen++ == nth) {
          found = e;
          return true;
        }
      }
      return false;
    })) << "no event for " << channel;
    return found;
  }

  // One reply of the agent to `event`, through the writer, as the unified adapter sends it.
  void reply(const json::value& event, Step step) { rt.block_on(deliver(app, event, std::move(step))); }

  static asio::awaitable<void> deliver(std::shared_ptr<lib::AppState> app, json::value event, Step step) {
    schema::GatewayReply r;
    r.platform = "acp";
    r.reply_to = step.reply_to ? *step.reply_to : std::string(event.at("event_id").as_string());
    r.channel.id = std::string(event.at("channel").at("id").as_string());
    r.command = step.command;
    r.content.text = step.text;
    std::optional<json::value> error;
    if (step.error) error = json::parse(*step.error);
    std::shared_ptr<const lib::AppState> shared = std::move(app);
    co_await handle_reply_with_error(std::move(shared), r, std::move(error));
  }

  static asio::awaitable<void> intake(Broker* b, base::async::BroadcastReceiver<std::string> rx) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto got = co_await rx.receive();
      if (std::holds_alternative<base::async::BroadcastClosed>(got)) co_return;
      const auto* text = std::get_if<std::string>(&got);
      if (!text) continue;
      auto event = json::parse(*text);
      const std::string channel(event.at("channel").at("id").as_string());
      std::vector<Step> steps;
      {
        std::lock_guard lock(b->mu);
        b->events.push_back(event);
        if (event.at("event_type") == "session_cancel") {
          b->cancelled.push_back(channel);
        } else if (const auto it = b->scripts.find(std::string(event.at("content").at("text").as_string()));
                   it != b->scripts.end()) {
          steps = it->second;
        }
      }
      if (event.at("event_type") == "session_cancel") {
        b->wake.send(b->wake.get() + 1);
        continue;
      }
      if (!steps.empty()) base::async::spawn(ex, run_script(b, std::move(event), std::move(steps)), "fake intake turn");
    }
  }

  static asio::awaitable<void> run_script(Broker* b, json::value event, std::vector<Step> steps) {
    const std::string channel(event.at("channel").at("id").as_string());
    for (auto& step : steps) {
      if (step.hold || step.until_cancel) {
        auto rx = b->wake.subscribe();
        for (;;) {
          {
            std::lock_guard lock(b->mu);
            if (b->released) break;
            if (step.until_cancel &&
                std::find(b->cancelled.begin(), b->cancelled.end(), channel) != b->cancelled.end()) {
              break;
            }
          }
          if (!co_await rx.changed()) co_return;
        }
        continue;
      }
      co_await deliver(b->app, event, std::move(step));
    }
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + "/acp"; }
  void wait_for_no_connections() {
    EXPECT_TRUE(test::eventually([] { return ACP_ACTIVE_CONNECTIONS.load() == 0; }));
  }
};

// One client connection, reading the broker's frames in order.
struct Client {
  Broker& broker;
  WebSocket ws;
  std::int64_t next_id = 100;

  explicit Client(Broker& b) : broker(b), ws(connect(b, {})) {}
  // With upgrade headers (a bearer key).
  Client(Broker& b, std::vector<base::http::Header> headers) : broker(b), ws(connect(b, std::move(headers))) {}

  static WebSocket connect(Broker& b, std::vector<base::http::Header> headers) {
    return b.rt.block_on([](std::string url, std::vector<base::http::Header> h) -> asio::awaitable<WebSocket> {
      base::http::UpgradeRequest req{std::move(url), std::move(h)};
      co_return co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
    }(b.url(), std::move(headers)));
  }
  void send(std::string text) { broker.rt.block_on(ws.send_text(std::move(text))); }
  std::int64_t request(std::string_view method, json::value params) {
    const auto id = next_id++;
    json::object o;
    o["jsonrpc"] = "2.0";
    o["id"] = id;
    o["method"] = method;
    o["params"] = std::move(params);
    send(json::serialize(o));
    return id;
  }
  void notify(std::string_view method, json::value params) {
    json::object o;
    o["jsonrpc"] = "2.0";
    o["method"] = method;
    o["params"] = std::move(params);
    send(json::serialize(o));
  }
  // The next frame; null once the connection ended.
  json::value next() {
    auto text = broker.rt.block_on(read(ws));
    return text ? json::parse(*text) : json::value(nullptr);
  }
  static asio::awaitable<std::optional<std::string>> read(WebSocket ws) {
    try {
      auto m = co_await base::async::with_timeout(ws.receive(), 20s);
      while (m) {
        if (m->is_text()) co_return m->data;
        m = co_await base::async::with_timeout(ws.receive(), 20s);
      }
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
  }
  // Frames up to the answer of `id`; the frames before it land in `before`.
  // Answers to other requests are kept for their own answer_of, since
  // concurrent turns may answer in any order.
  json::value answer_of(std::int64_t id, std::vector<json::value>* before = nullptr) {
    if (const auto it = early_answers.find(id); it != early_answers.end()) {
      auto f = std::move(it->second);
      early_answers.erase(it);
      return f;
    }
    for (;;) {
      auto f = next();
      if (f.is_null()) {
        ADD_FAILURE() << "the connection ended before the answer of " << id;
        return f;
      }
      const auto* o = f.if_object();
      const bool answer = o && o->contains("id") && !o->contains("method");
      if (answer && o->at("id") == id) return f;
      if (answer && o->at("id").is_int64()) early_answers.emplace(o->at("id").as_int64(), f);
      if (before) before->push_back(std::move(f));
    }
  }
  std::map<std::int64_t, json::value> early_answers;
  json::value call(std::string_view method, json::value params, std::vector<json::value>* before = nullptr) {
    return answer_of(request(method, std::move(params)), before);
  }
  void initialize() {
    const auto r = call("initialize", json::parse(R"({"protocolVersion":1})"));
    ASSERT_TRUE(r.as_object().contains("result")) << r;
  }
  // A new session's id.
  std::string new_session(json::value params = json::parse(R"({"cwd":"/tmp","mcpServers":[]})")) {
    const auto r = call("session/new", std::move(params));
    if (!r.is_object() || !r.as_object().contains("result")) {
      ADD_FAILURE() << r;
      return {};
    }
    return std::string(r.at("result").at("sessionId").as_string());
  }
  std::int64_t prompt(const std::string& session, std::string_view text) {
    json::object block;
    block["type"] = "text";
    block["text"] = text;
    json::object p;
    p["sessionId"] = session;
    p["prompt"] = json::array{block};
    return request("session/prompt", std::move(p));
  }
  void close() { broker.rt.block_on(ws.close()); }
};

inline std::string channel_of(std::string_view session) { return "acp_" + std::string(session.substr(5)); }

// The agent_message_chunk texts among `frames`, joined.
inline std::string streamed_text(const std::vector<json::value>& frames) {
  std::string out;
  for (const auto& f : frames) {
    const auto* o = f.if_object();
    if (!o || !o->contains("method") || o->at("method") != "session/update") continue;
    const auto& u = f.at("params").at("update");
    if (u.at("sessionUpdate") == "agent_message_chunk") out += u.at("content").at("text").as_string();
  }
  return out;
}

inline json::value error_of(std::int32_t code, std::string_view message) {
  json::object e;
  e["code"] = code;
  e["message"] = message;
  return e;
}

}  // namespace velmar::gateway::adapters::acp_server::testing

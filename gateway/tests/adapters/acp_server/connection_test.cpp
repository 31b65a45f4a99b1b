// The endpoint over a real WebSocket on loopback: the upgrade's refusals,
// the frame-level answers and limits, revocation and clean-up.
#include "gateway/src/adapters/acp_server/connection.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::http::Header;
using base::http::WebSocket;

// Captures the log lines, debug ones included, for the scope of a test.
struct Captured {
  std::vector<std::string> lines;
  Captured() {
    base::log::Options debug;
    debug.filter = "velmar=debug";
    base::log::init(debug);
    base::log::set_capture(&lines);
  }
  ~Captured() {
    base::log::set_capture(nullptr);
    base::log::Options info;
    info.filter = "velmar=info";
    base::log::init(info);
  }
  bool has(std::string_view needle) const {
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// A started server with "/acp" on 127.0.0.1 and its runtime.
struct Endpoint {
  base::async::Runtime rt{2};
  std::shared_ptr<AcpEndpoint> state = std::make_shared<AcpEndpoint>();
  std::unique_ptr<base::http::Server> server;

  explicit Endpoint(std::optional<AcpConfig> settings = AcpConfig{}) {
    if (settings) state->settings = std::make_shared<const AcpConfig>(std::move(*settings));
    state->reply_sinks = new_reply_registry();
    state->tunnels = new_tunnel_registry();
    base::http::Router router;
    auto s = state;
    router.websocket("/acp", [s](base::http::ServerRequest req) { return ws_upgrade(s, std::move(req)); });
    base::http::ServerOptions options;
    options.websocket.max_message_bytes = kWebSocketMessageLimit;
    server = std::make_unique<base::http::Server>(rt.executor(), std::move(router), options);
    rt.block_on(server->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + "/acp"; }

  // Connects with `headers`; the handshake status on refusal (0: connected).
  int refused_with(std::vector<Header> headers) {
    return rt.block_on([](std::string url, std::vector<Header> h) -> asio::awaitable<int> {
      base::http::UpgradeRequest req{std::move(url), std::move(h)};
      try {
        auto ws = co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
        co_await ws.close();
      } catch (const base::http::WebSocketError& e) {
        co_return e.status();
      }
      co_return 0;
    }(url(), std::move(headers)));
  }
  WebSocket connect(std::vector<Header> headers = {}) {
    return rt.block_on([](std::string url, std::vector<Header> h) -> asio::awaitable<WebSocket> {
      base::http::UpgradeRequest req{std::move(url), std::move(h)};
      co_return co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
    }(url(), std::move(headers)));
  }
  // Sends `frame` and returns the next text answer (nullopt: the connection ended).
  std::optional<std::string> ask(WebSocket& ws, std::string frame) {
    return rt.block_on([](WebSocket ws, std::string f) -> asio::awaitable<std::optional<std::string>> {
      co_await ws.send_text(std::move(f));
      co_return co_await next_text(ws);
    }(ws, std::move(frame)));
  }
  static asio::awaitable<std::optional<std::string>> next_text(WebSocket ws) {
    try {
      while (auto m = co_await ws.receive()) {
        if (m->is_text()) co_return m->data;
      }
    } catch (const base::http::WebSocketError&) {
    }
    co_return std::nullopt;
  }
  void wait_for_no_connections() {
    for (int i = 0; i < 500 && ACP_ACTIVE_CONNECTIONS.load() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ACP_ACTIVE_CONNECTIONS.load(), 0u);
  }
};

TEST(AcpConnection, FrameLevelAnswers) {
  Endpoint e;
  auto ws = e.connect();
  const struct {
    std::string frame;
    std::string answer;
  } cases[] = {
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: incomplete JSON"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"x"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string, number, or null"}})"},
      {R"({"jsonrpc":"2.0","id":[1]})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string, number, or null"}})"},
      {R"({"id":-7,"result":{}})",  // not a response id: read as a request
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: missing field `jsonrpc`"}})"},
      {R"({"jsonrpc":"2.0","id":7.0,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":7.0,"error":{"code":-32601,"message":"Method not found: nope"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"session/prompt"})",  // served, answered as 2.0
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32002,"message":"Not initialized"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(e.ask(ws, c.frame), c.answer) << c.frame;

  // Frames that get no answer: the next answer is the one of the request after them.
  Captured log;
  for (std::string quiet : {R"({"jsonrpc":"2.0","method":"session/prompt"})", R"({"jsonrpc":"2.0","method":"nope"})",
                            R"({"jsonrpc":"1.0","method":"x"})", R"({"id":"+9","result":{}})", R"({"method":5})"}) {
    e.rt.block_on(ws.send_text(quiet));
  }
  e.rt.block_on(ws.send_binary("binary"));
  e.rt.block_on(ws.ping());
  EXPECT_EQ(e.ask(ws, R"({"jsonrpc":"2.0","id":1,"method":"x"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: x"}})");

  // A request over 1 MiB is refused by its method; the connection stays.
  std::string big = R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":")" + std::string(2 * 1048576, 'x') +
                    R"("})";
  const auto size = big.size();
  EXPECT_EQ(e.ask(ws, std::move(big)),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Frame too large: )" + std::to_string(size) +
                R"( bytes exceeds the 1048576-byte limit for `session/prompt`"}})");

  const auto init = e.ask(ws, R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":1}})");
  ASSERT_TRUE(init);
  const auto v = boost::json::parse(*init);
  EXPECT_EQ(v.at("result").at("protocolVersion"), 1);
  EXPECT_EQ(v.at("result").at("agentCapabilities").at("_meta").at("velmar-ext/runtimeTerminal"), false);
  EXPECT_TRUE(log.has("ACP request-only method sent without id"));
  EXPECT_TRUE(log.has("ACP frame too large for its method; rejecting"));

  e.rt.block_on(ws.close());
  e.wait_for_no_connections();
}

TEST(AcpConnection, AFrameOver8MiBDropsTheConnectionWithoutAnAnswer) {
  Endpoint e;
  for (const std::size_t bytes : {std::size_t{8388609}, std::size_t{10 * 1048576}}) {
    Captured log;
    auto ws = e.connect();
    EXPECT_EQ(e.ask(ws, std::string(bytes, ' ')), std::nullopt) << bytes;
    e.wait_for_no_connections();
    EXPECT_TRUE(log.has("ACP frame too large; closing connection")) << bytes;
    EXPECT_TRUE(log.has(bytes > kWebSocketMessageLimit ? "bytes_at_least=9437185" : "bytes=8388609")) << bytes;
  }
  // Exactly 8 MiB is read (and answered, here as a parse error).
  auto ws = e.connect();
  std::string exact(8388608, ' ');
  exact[0] = '[';
  EXPECT_EQ(e.ask(ws, exact), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: incomplete JSON"}})");
  e.rt.block_on(ws.close());
  e.wait_for_no_connections();
}

TEST(AcpConnection, UpgradeRefusalsAreBareStatuses) {
  {
    AcpConfig keyed;
    keyed.auth_key = "sekrit";
    Endpoint e(keyed);
    Captured log;
    EXPECT_EQ(e.refused_with({}), 401);
    EXPECT_EQ(e.refused_with({{"Authorization", "Bearer wrong"}}), 401);
    EXPECT_EQ(e.refused_with({{"Authorization", "bearer sekrit"}}), 401);
    EXPECT_EQ(e.refused_with({{"Authorization", "Bearer sekrit"}}), 0);
    EXPECT_EQ(e.refused_with({{"Sec-WebSocket-Protocol", "velmar.bearer.sekrit, acp.v1"}}), 0);
    EXPECT_EQ(e.refused_with({{"Authorization", "Bearer sekrit"}, {"X-Forwarded-For", "1.2.3.4"}}), 0);
    EXPECT_TRUE(log.has("ACP WebSocket rejected: invalid or missing token"));
    for (const auto& l : log.lines) EXPECT_EQ(l.find("sekrit"), std::string::npos) << l;
    auto ws = e.connect({{"Sec-WebSocket-Protocol", "acp.v1, velmar.bearer.sekrit"}});
    EXPECT_EQ(ws.subprotocol(), "acp.v1") << "only acp.v1 is named, never the bearer item";
    e.rt.block_on(ws.close());
    e.wait_for_no_connections();
  }
  {
    AcpConfig keyless;
    keyless.allowed_origins = {"https://ok.example"};
    Endpoint e(keyless);
    Captured log;
    EXPECT_EQ(e.refused_with({{"Origin", "https://ok.example"}}), 0);
    EXPECT_EQ(e.refused_with({{"Origin", "https://evil\"example"}}), 403);
    EXPECT_TRUE(log.has(
        R"(ACP WebSocket rejected: browser Origin Some("https://evil\"example"): not in VELMAR_ACP_ALLOWED_ORIGINS (keyless loopback mode))"));
    EXPECT_EQ(e.refused_with({{"X-Real-IP", "1.2.3.4"}}), 403);
    EXPECT_TRUE(log.has("forwarded request (keyless loopback mode accepts only direct local clients)"));
    e.state->shutting_down = [] { return true; };
    EXPECT_EQ(e.refused_with({}), 503);
    e.wait_for_no_connections();
  }
}

TEST(AcpConnection, ClientResponsesReachTheBrokersPendingRequests) {
  Endpoint e;
  std::promise<ClientRequestHandle> handed;
  e.state->timings.on_connected = [&](const ClientRequestHandle& h) { handed.set_value(h); };
  auto ws = e.connect();
  auto fut = handed.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  const ClientRequestHandle client = fut.get();
  // The broker asks; the client answers with the id as text with a "+".
  auto asked = asio::co_spawn(e.rt.executor(), [](ClientRequestHandle h) -> asio::awaitable<RequestOutcome> {
    json::value params = json::object{{"q", 1}};
    co_return co_await h.send_request("mcp/message", std::move(params), 10);
  }(client), asio::use_future);
  const auto request = e.rt.block_on(Endpoint::next_text(ws));
  EXPECT_EQ(request, R"({"jsonrpc":"2.0","id":1,"method":"mcp/message","params":{"q":1}})");
  Captured log;
  e.rt.block_on(ws.send_text(R"({"id":"+1","result":{"ok":true}})"));
  ASSERT_EQ(asked.wait_for(5s), std::future_status::ready);
  const auto outcome = asked.get();
  ASSERT_TRUE(std::holds_alternative<json::value>(outcome));
  EXPECT_EQ(std::get<json::value>(outcome).at("result").at("ok"), true);
  // A second answer finds no waiter: only a debug line, and the connection goes on.
  e.rt.block_on(ws.send_text(R"({"id":1,"result":{}})"));
  EXPECT_EQ(e.ask(ws, R"({"jsonrpc":"2.0","id":5,"method":"x"})"),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found: x"}})");
  EXPECT_TRUE(log.has("acp: client response arrived after its request was abandoned; discarding"));

  // A request still waiting when the client goes fails at once.
  auto waiting = asio::co_spawn(e.rt.executor(), [](ClientRequestHandle h) -> asio::awaitable<RequestOutcome> {
    json::value params = json::object{};
    co_return co_await h.send_request("mcp/message", std::move(params), 60);
  }(client), asio::use_future);
  (void)e.rt.block_on(Endpoint::next_text(ws));
  e.rt.block_on(ws.close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(std::get<std::string>(waiting.get()), "connection closed before response");
  e.wait_for_no_connections();
  {
    auto guard = client.pending->mutex.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_TRUE(client.pending->entries.empty());
  }
}

TEST(AcpConnection, TheTraceShowsFramesButNoSecretTheyCarry) {
  test::ScopedEnv trace("VELMAR_ACP_TRACE", "1");
  AcpConfig keyed;
  keyed.auth_key = "planted-deployment-key";
  Endpoint e(keyed);
  Captured log;
  auto ws = e.connect({{"Authorization", "Bearer planted-deployment-key"}});
  EXPECT_TRUE(e.ask(ws, R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/",)"
                        R"("mcpServers":[{"name":"m","type":"http","url":"u","headers":[{"name":"Authorization","value":"planted-header"}]}]}})"));
  EXPECT_TRUE(e.ask(ws, R"({"jsonrpc":"2.0","id":2,"method":"visible/method"})"));
  e.rt.block_on(ws.close());
  e.wait_for_no_connections();
  EXPECT_TRUE(log.has("[frame redacted: session/new]"));
  EXPECT_TRUE(log.has("visible/method"));
  for (const auto& l : log.lines) {
    EXPECT_EQ(l.find("planted"), std::string::npos) << l;
  }
}

TEST(AcpConnection, RevokingTheBindingClosesItsConnectionsWith4401) {
  base::time::ManualClock clock;
  AcpConfig settings;
  settings.credentials = runtime_credentials::CredentialStore::in_memory(std::nullopt, std::nullopt, runtime_credentials::StoreOptions{&clock, {}});
  auto store = settings.credentials;
  const auto mine = store->create_pending("mine", {});
  const auto other = store->create_pending("other", {});
  Endpoint e(settings);
  EXPECT_EQ(e.refused_with({}), 401);
  auto ws = e.connect({{"Authorization", "Bearer " + mine.transport_key}});
  auto ws_other = e.connect({{"Authorization", "Bearer " + other.control_key}});
  EXPECT_TRUE(e.ask(ws, R"({"jsonrpc":"2.0","id":1,"method":"x"})"));
  Captured log;
  store->revoke(mine.binding_id);
  EXPECT_EQ(e.rt.block_on(Endpoint::next_text(ws)), std::nullopt);
  const auto reason = ws.close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, 4401);
  EXPECT_EQ(reason->reason, "binding revoked");
  EXPECT_TRUE(log.has("ACP connection closed: its binding was revoked"));
  // The other binding's connection stays.
  EXPECT_TRUE(e.ask(ws_other, R"({"jsonrpc":"2.0","id":1,"method":"x"})"));
  e.rt.block_on(ws_other.close());
  e.wait_for_no_connections();
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

// The endpoint over a real WebSocket on loopback: the upgrade's refusals,
// the frame-level answers and limits, revocation and clean-up.
#include "gateway/src/adapters/acp_server/connection.hpp"

#include "base/crypto/hash.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/tests/adapters/acp_server/endpoint_fixture.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using namespace acp_test;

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
      // A batch left unanswered, or read as one positional request.
      {R"([{"jsonrpc":"2.0","id":1,"method":"nope"},{"jsonrpc":"2.0","id":2,"method":"nope"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"(["2.0","nope",5])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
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
                R"( exceeds the 1048576-byte limit for `session/prompt`"}})");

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
    for (const auto& l : log.seen()) EXPECT_EQ(l.find("sekrit"), std::string::npos) << l;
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
        R"(ACP WebSocket rejected: browser Origin Some("https://evil\"example"): not in VELMAR_ACP_ALLOWED_ORIGINS nor this listener's chat page (keyless loopback mode))"));
    EXPECT_EQ(e.refused_with({{"X-Real-IP", "1.2.3.4"}}), 403);
    EXPECT_TRUE(log.has("forwarded request (keyless loopback mode accepts only direct local clients)"));
    e.state->shutting_down = [] { return true; };
    EXPECT_EQ(e.refused_with({}), 503);
    e.wait_for_no_connections();
  }
}

// In keyless mode a request that a proxy forwarded may come from anywhere:
// any proxy header refuses it.
TEST(AcpConnection, KeylessModeRefusesEveryRequestAProxyMarked) {
  AcpConfig keyless;
  Endpoint e(keyless);
  Captured log;
  for (const char* name : {"Forwarded", "X-Forwarded-For", "X-Real-IP", "Via", "X-Forwarded-Host", "X-Forwarded-Proto",
                           "X-Forwarded-Port", "True-Client-IP", "CF-Connecting-IP", "X-Client-IP",
                           "X-Original-Forwarded-For"}) {
    EXPECT_EQ(e.refused_with({{name, "1.1 proxy.example"}}), 403) << "a request forwarded with " << name << " served";
  }
  EXPECT_TRUE(log.has("forwarded request (keyless loopback mode accepts only direct local clients)"));
  EXPECT_EQ(e.refused_with({{"X-Unrelated", "1"}}), 0) << "a direct request refused";
  e.wait_for_no_connections();
}

// Failed upgrades are limited per client address: five wrong keys, then
// 429 even for the right key until the window ends. One line for the first
// failure of an address in a window, one with the counts at its end; a
// successful upgrade is not counted.
TEST(AcpConnection, FailedUpgradesAreLimitedPerClientAndLoggedOncePerWindow) {
  AcpConfig keyed;
  keyed.auth_key = std::string(32, 'k');
  const std::vector<Header> right{{"Authorization", "Bearer " + std::string(32, 'k')}};
  Endpoint e(keyed);
  base::time::ManualClock clock;
  e.state->upgrade_limiter = std::make_shared<runtime_credentials::RateLimiter>(std::chrono::seconds(60), 5, 30, clock);
  Captured log;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(e.refused_with(right), 0) << "successful upgrades counted as failures";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(e.refused_with({{"Authorization", "Bearer guess" + std::to_string(i)}}), 401);
  EXPECT_EQ(e.refused_with(right), 429) << "a sixth attempt after five failures let through";
  EXPECT_EQ(e.refused_with({{"Authorization", "Bearer guess"}}), 429);
  // The client behind the trusted loopback proxy is another key.
  EXPECT_EQ(e.refused_with({{"Authorization", "Bearer guess"}, {"X-Forwarded-For", "203.0.113.5"}}), 401)
      << "the limit not kept per client address";
  std::size_t lines = 0;
  for (const auto& l : log.seen()) lines += l.find("ACP WebSocket rejected: invalid or missing token") != std::string::npos;
  EXPECT_EQ(lines, 2u) << "not one line for the first failure of each address";
  EXPECT_TRUE(log.has("client=127.0.0.1"));
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(e.refused_with(right), 0) << "still refused after the window";
  EXPECT_TRUE(log.has("ACP WebSocket upgrades refused from one client in the last window client=127.0.0.1 failed=5 "
                      "rate_limited=2"))
      << "the counts of the window that ended were not logged";
  EXPECT_TRUE(log.has("client=203.0.113.5 failed=1 rate_limited=0"));
  e.wait_for_no_connections();
}

// Many upgrades at once from one address with a right binding key (whose
// check waits on the blocking pool) are all served: the failed-upgrade
// count must not refuse good keys for arriving together. Wrong keys at once
// still get at most five checks.
TEST(AcpConnection, ManyGoodUpgradesAtOnceFromOneAddressAreAllServed) {
  AcpConfig settings;
  settings.credentials = runtime_credentials::CredentialStore::in_memory(std::nullopt, std::nullopt, {});
  // Enough bindings that a key's lookup takes a while, so the checks overlap.
  for (int i = 0; i < 3000; ++i) settings.credentials->create_pending("other" + std::to_string(i), {});
  const auto binding = settings.credentials->create_pending("team", {});
  Endpoint e(settings);
  auto one = [](std::string url, std::string bearer) -> asio::awaitable<int> {
    base::http::UpgradeRequest req{std::move(url), {{"Authorization", "Bearer " + bearer}}};
    try {
      auto ws = co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
      co_await ws.close();
    } catch (const base::http::WebSocketError& err) {
      co_return err.status();
    }
    co_return 0;
  };
  auto at_once = [&](int n, const std::function<std::string(int)>& key) {
    std::vector<std::future<int>> all;
    for (int i = 0; i < n; ++i) all.push_back(asio::co_spawn(e.rt.executor(), one(e.url(), key(i)), asio::use_future));
    std::map<int, int> statuses;
    for (auto& f : all) {
      if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "an upgrade never ended";
        continue;
      }
      ++statuses[f.get()];
    }
    return statuses;
  };
  const auto good = at_once(48, [&](int) { return binding.transport_key; });
  EXPECT_EQ(good.at(0), 48) << "good keys refused for arriving together (429: " << (good.count(429) ? good.at(429) : 0)
                            << ")";
  const auto wrong = at_once(16, [](int i) { return "wrong" + std::to_string(i); });
  EXPECT_EQ(wrong.count(401) ? wrong.at(401) : 0, 5) << "not exactly the address's five checks of wrong keys";
  EXPECT_EQ(wrong.count(429) ? wrong.at(429) : 0, 11);
  e.wait_for_no_connections();
}

// Keyless, a browser page may connect from the origins of the chat page this
// listener serves, or from a configured origin; from nowhere else. A key
// keeps deciding alone.
TEST(AcpConnection, KeylessUpgradesAcceptTheChatPagesOwnOriginsOnly) {
  AcpConfig keyless;
  keyless.allowed_origins = {"https://app.example"};
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    Endpoint e(keyless, host);
    const std::string port = std::to_string(e.server->port());
    const std::string other = std::to_string(e.server->port() + 1);
    const std::string self = "http://" + host + ":" + port;
    const std::string sibling = host == "[::1]" ? "http://127.0.0.1:" + port : "http://[::1]:" + port;
    const struct {
      const char* fault;
      std::optional<std::string> origin;
      int status;
    } cases[] = {
        {"the page's own origin is refused", self, 0},
        {"the page under localhost is refused", "http://localhost:" + port, 0},
        {"a configured origin is no longer accepted", std::string("https://app.example"), 0},
        {"a client without an Origin is refused", std::nullopt, 0},
        {"the other loopback family, where this listener is not, is accepted", sibling, 403},
        {"another port of this host is accepted", "http://" + host + ":" + other, 403},
        {"a host name rebound to this address is accepted", "http://evil.example:" + port, 403},
        {"an https origin of this address is accepted", "https://" + host + ":" + port, 403},
        {"an origin is matched loosely", self + "/", 403},
        {"localhost on another port is accepted", "http://localhost:" + other, 403},
    };
    for (const auto& c : cases) {
      std::vector<Header> headers;
      if (c.origin) headers.push_back({"Origin", *c.origin});
      EXPECT_EQ(e.refused_with(headers), c.status) << c.fault;
    }
    e.wait_for_no_connections();
  }
  AcpConfig keyed;
  keyed.auth_key = std::string(32, 's');
  Endpoint k(keyed);
  const std::string self = "http://127.0.0.1:" + std::to_string(k.server->port());
  EXPECT_EQ(k.refused_with({{"Origin", self}}), 401) << "the page's origin stands in for the key";
  EXPECT_EQ(k.refused_with({{"Origin", self}, {"Sec-WebSocket-Protocol", "acp.v1, velmar.bearer." + std::string(32, 's')}}), 0);
  k.wait_for_no_connections();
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
  for (const auto& l : log.seen()) {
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

// A watch that missed revocations (over the channel's 64) asks the store
// whether its binding is still there: it stays open when it is, and closes
// when its own revocation was among those missed.
TEST(AcpConnection, ALaggingRevocationWatchAsksTheStore) {
  for (const bool mine_among_them : {false, true}) {
    SCOPED_TRACE(mine_among_them);
    AcpConfig settings;
    settings.credentials = runtime_credentials::CredentialStore::in_memory(std::nullopt, std::nullopt, {});
    auto store = settings.credentials;
    const auto mine = store->create_pending("mine", {});
    std::vector<std::string> others;
    for (int i = 0; i < 70; ++i) others.push_back(store->create_pending("other", {}).binding_id);
    Endpoint e(settings);
    // Called on the connection's task after it subscribed and before its
    // loop first waits: the revocations all queue up unread.
    e.state->timings.on_connected = [&](const ClientRequestHandle&) {
      for (const auto& id : others) store->revoke(id);
      if (mine_among_them) store->revoke(mine.binding_id);
      for (const auto& id : others) store->revoke(id);  // unknown by now: no notice
    };
    auto ws = e.connect({{"Authorization", "Bearer " + mine.transport_key}});
    if (mine_among_them) {
      EXPECT_EQ(e.rt.block_on(Endpoint::next_text(ws)), std::nullopt);
      ASSERT_TRUE(ws.close_reason());
      EXPECT_EQ(ws.close_reason()->code, 4401);
    } else {
      EXPECT_TRUE(e.ask(ws, R"({"jsonrpc":"2.0","id":1,"method":"x"})"));
      store->revoke(mine.binding_id);
      EXPECT_EQ(e.rt.block_on(Endpoint::next_text(ws)), std::nullopt);
      ASSERT_TRUE(ws.close_reason());
      EXPECT_EQ(ws.close_reason()->code, 4401);
    }
    e.wait_for_no_connections();
  }
}

// A client that stops reading fills its queue; past the limit the queue
// closes, requests fail at once, and the connection is dropped.
TEST(AcpConnection, AClientThatStopsReadingIsDroppedAtTheQueueLimit) {
  Endpoint e;
  e.state->timings.max_queued_bytes = 1 << 20;
  std::promise<ClientRequestHandle> handed;
  e.state->timings.on_connected = [&](const ClientRequestHandle& h) { handed.set_value(h); };
  Captured log;
  auto ws = e.connect();  // never reads from here on
  auto fut = handed.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  const ClientRequestHandle client = fut.get();
  const std::string frame = JsonRpcNotification{"x", json::value(std::string(64 * 1024, 'q'))}.to_text();
  std::size_t pushed = 0;
  while (pushed < 100000 && client.outgoing->push(frame)) ++pushed;
  EXPECT_TRUE(client.outgoing->is_closed()) << pushed;
  const auto outcome = e.rt.block_on([](ClientRequestHandle h) -> asio::awaitable<RequestOutcome> {
    json::value params = json::object{};
    co_return co_await h.send_request("mcp/message", std::move(params), 60);
  }(client));
  EXPECT_EQ(std::get<std::string>(outcome), "connection closed");
  e.wait_for_no_connections();
  EXPECT_TRUE(log.has("ACP client is not reading; closing connection"));
  EXPECT_TRUE(log.has("max=1048576"));
  EXPECT_TRUE(log.has("queued_bytes="));
  auto guard = client.pending->mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(client.pending->entries.empty());
}

// Planted keys, the legacy password and the binding keys, their digests
// and the offered protocol items appear in no line at any level, the frame
// trace included, whether a caller is refused, served or revoked.
TEST(AcpConnection, NoKeyTokenOrDigestReachesTheLog) {
  test::ScopedEnv trace("VELMAR_ACP_TRACE", "1");
  velmar::test::TempDir dir;
  const std::string password = "planted-legacy-password";
  velmar::test::write_file(dir / "auth-key", password);
  const std::string auth_key = "planted-deployment-key";
  const std::string control_key = "planted-control-key-0123456789abcdef";
  AcpConfig settings;
  settings.auth_key = auth_key;
  settings.control_key = control_key;
  Captured log;
  {
    base::log::Options all;
    all.filter = "velmar=trace";
    base::log::init(all);
  }
  settings.credentials = runtime_credentials::CredentialStore::open(dir / "state", dir / "auth-key", auth_key, control_key, {});
  const auto paired = settings.credentials->create_pending("team", {});
  std::vector<std::string> secrets{password, auth_key, control_key, paired.transport_key, paired.control_key};
  Endpoint e(settings);
  // Five wrong keys from one client would close the window's door to the last connection.
  e.state->upgrade_limiter = std::make_shared<runtime_credentials::RateLimiter>(std::chrono::seconds(60), 100, 100);
  for (const auto& key : std::vector<std::string>(secrets)) {
    secrets.push_back(base::crypto::sha256_hex(base::crypto::ByteView(key.data(), key.size())));
    for (const auto& headers : {std::vector<Header>{{"Authorization", "Bearer " + key}},
                                std::vector<Header>{{"Sec-WebSocket-Protocol", "acp.v1, velmar.bearer." + key}}}) {
      auto ws = e.connect(headers);
      EXPECT_TRUE(e.ask(ws, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})"));
      e.rt.block_on(ws.close());
    }
    EXPECT_EQ(e.refused_with({{"Authorization", "Bearer " + key + "x"}}), 401);
  }
  auto ws = e.connect({{"Authorization", "Bearer " + paired.control_key}});
  settings.credentials->revoke(paired.binding_id);
  EXPECT_EQ(e.rt.block_on(Endpoint::next_text(ws)), std::nullopt);
  e.wait_for_no_connections();
  EXPECT_TRUE(log.has("ACP frame"));
  EXPECT_TRUE(log.has("ACP connection closed: its binding was revoked"));
  for (const auto& line : log.seen()) {
    for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

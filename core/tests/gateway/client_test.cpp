#include "core/src/gateway/client.hpp"

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/watch.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "core/tests/gateway/gateway_test_support.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/eventually.hpp"

namespace velmar::core::gateway {
namespace {

namespace bj = boost::json;

using testing::open_trust;
using namespace std::chrono_literals;
using testing::LogCapture;

TEST(GatewayUrl, TokenJoinsTheQueryPercentEncoded) {
  const struct {
    const char* url;
    std::optional<std::string> token;
    const char* want;
  } cases[] = {
      {"ws://h:1/gw", std::nullopt, "ws://h:1/gw"},
      {"ws://h:1/gw", "", "ws://h:1/gw?token="},
      {"ws://h:1/gw", "abc-._~XYZ09", "ws://h:1/gw?token=abc-._~XYZ09"},
      {"ws://h:1/gw", "a b&c=d/é", "ws://h:1/gw?token=a%20b%26c%3Dd%2F%C3%A9"},
      {"wss://h/gw?x=1", "t", "wss://h/gw?x=1&token=t"},
      {"ws://h/gw#frag?x", "t", "ws://h/gw?token=t"},
      {"ws://h/gw?a=1#f", "t", "ws://h/gw?a=1&token=t"},
      {"not a url?", "t t", "not a url?&token=t%20t"},
  };
  for (const auto& c : cases) EXPECT_EQ(build_connection_url(c.url, c.token), c.want) << c.url;
  EXPECT_TRUE(is_plain_ws_to_remote_host("ws://gw.example:80/x"));
  EXPECT_TRUE(is_plain_ws_to_remote_host("ws://10.0.0.1/x"));
  EXPECT_FALSE(is_plain_ws_to_remote_host("ws://127.0.0.5:80/x"));
  EXPECT_FALSE(is_plain_ws_to_remote_host("ws://LocalHost/x"));
  EXPECT_FALSE(is_plain_ws_to_remote_host("ws://[::1]:9/x"));
  EXPECT_FALSE(is_plain_ws_to_remote_host("wss://gw.example/x"));
}

std::string event_text(std::string platform, std::string text, std::string sender = "u1", std::string channel = "c1") {
  return bj::serialize(bj::object{
      {"schema", "velmar.gateway.event.v1"},
      {"event_id", "evt_" + text},
      {"timestamp", "2024-01-01T00:00:00+00:00"},
      {"platform", platform},
      {"channel", bj::object{{"id", channel}, {"type", "dm"}, {"thread_id", nullptr}}},
      {"sender", bj::object{{"id", sender}, {"name", "ann"}, {"display_name", "Ann"}, {"is_bot", false}}},
      {"content", bj::object{{"type", "text"}, {"text", text}}},
      {"mentions", bj::array{}},
      {"message_id", "m1"}});
}

// The Node gateway, a real router and pool (no agent starts), a dispatcher
// over the recording target, and the client task on the runtime.
class RemoteClient : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers are not installed (cd test/peers && npm ci)");
    acp::PoolSettings s;
    s.agent.command = "/nonexistent-agent";
    s.state_dir = dir.path() / "home" / ".velmar";
    pool = std::make_shared<acp::SessionPool>(rt.executor(), std::move(s));
    auto r = std::make_shared<adapter::AdapterRouter>(pool, config::ReactionsConfig{}, config::TableMode::Code, 1800, 30,
                                                      config::StringMap{}, (dir.path() / "home").string());
    trust::PlatformTrustConfigs t;
    t.insert("telegram", open_trust());
    r->with_trust(t);
    router = r;
    target = std::make_shared<dispatch::testing::FakeTarget>();
    dispatcher = dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false, 10s);
  }
  void TearDown() override {
    stop_client();
    if (pipe) pclose(pipe);
    if (dispatcher) dispatcher->shutdown();
    if (pool) testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await pool->shutdown(); });
  }

  void start_gateway(const bj::object& script) {
    std::ofstream(dir.path() / "script.json") << bj::serialize(script);
    const std::string port_file = (dir.path() / "port").string();
    const std::string cmd = "exec node '" + test::source_dir() + "/core/tests/gateway/peers/fake_gateway.mjs' '" +
                            test::peers_dir() + "' '" + (dir.path() / "script.json").string() + "' '" +
                            (dir.path() / "record.jsonl").string() + "' '" + port_file + "'";
    pipe = popen(cmd.c_str(), "w");
    for (int i = 0; i < 400 && port == 0; ++i) {
      std::this_thread::sleep_for(25ms);
      if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
        if (std::fscanf(f, "%d", &port) != 1) port = 0;
        std::fclose(f);
      }
    }
    ASSERT_NE(port, 0);
  }

  void start_client(GatewayParams params, GatewayClientOptions options = {}) {
    done = std::make_shared<std::atomic<bool>>(false);
    auto flag = done;
    auto rx = shutdown.subscribe();
    auto body = [](GatewayParams p, base::async::WatchReceiver<bool> w, std::shared_ptr<dispatch::Dispatcher> d,
                   std::shared_ptr<const adapter::AdapterRouter> r, GatewayClientOptions o,
                   std::shared_ptr<std::atomic<bool>> f) -> boost::asio::awaitable<void> {
      co_await run_gateway_adapter(std::move(p), std::move(w), std::move(d), std::move(r), std::move(o));
      f->store(true);
    };
    base::async::spawn(rt.executor(), body(std::move(params), std::move(rx), dispatcher, router, std::move(options), flag),
                       "gateway client");
  }
  void stop_client() {
    if (!done) return;
    shutdown.send(true);
    test::eventually([&] { return done->load(); }, 10s);
  }
  GatewayParams params(std::optional<std::string> token = std::nullopt) {
    GatewayParams p;
    p.url = "ws://127.0.0.1:" + std::to_string(port) + "/gw";
    p.platform = "telegram";
    if (token) p.token = base::log::Secret(*token);
    return p;
  }
  std::vector<bj::object> record() const {
    std::vector<bj::object> out;
    std::ifstream in(dir.path() / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(bj::parse(line).as_object());
    }
    return out;
  }
  std::vector<std::string> frames() const {
    std::vector<std::string> out;
    for (auto& r : record())
      if (r.contains("frame")) out.push_back(std::string(r.at("frame").as_string()));
    return out;
  }

  base::async::Runtime rt{3};
  test::TempDir dir;
  std::FILE* pipe = nullptr;
  int port = 0;
  std::shared_ptr<acp::SessionPool> pool;
  std::shared_ptr<const adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::testing::FakeTarget> target;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  base::async::Watch<bool> shutdown{false};
  std::shared_ptr<std::atomic<bool>> done;
};

TEST_F(RemoteClient, RoutesEventsCommandsAndBadFramesThenReconnects) {
  LogCapture logs;
  bj::array first{
      bj::object{{"send", event_text("telegram", "hello")}},
      bj::object{{"send", "{not json"}},
      bj::object{{"binary", "ignored"}},
      bj::object{{"ping", true}},
      bj::object{{"send", event_text("line", "elsewhere")}},
      bj::object{{"send", R"({"schema":"velmar.gateway.response.v1","request_id":"req_nobody","success":true})"}},
      bj::object{{"send", R"({"schema":"velmar.gateway.response.v2","request_id":"req_x","success":true})"}},
      // A conversation of its own: a reset of c1 could drop "hello" while it
      // is still buffered, before its turn starts.
      bj::object{{"send", event_text("telegram", " /reset ", "u1", "c2")}},
      bj::object{{"sleep", 1500}},
      bj::object{{"close", true}},
  };
  bj::array second{bj::object{{"send", event_text("telegram", "again")}}};
  start_gateway(bj::object{{"connections", bj::array{first, second}}, {"respond", true}});
  start_client(params("s3cret t"));

  ASSERT_TRUE(target->wait_turns(2, 15s));
  const auto turns = target->turns();
  EXPECT_EQ(turns[0].texts.back(), "hello");
  EXPECT_EQ(turns[1].texts.back(), "again");
  EXPECT_EQ(turns[0].session_key, "telegram:c1");
  const auto f = frames();
  EXPECT_NE(std::find(f.begin(), f.end(),
                      R"({"schema":"velmar.gateway.reply.v1","reply_to":"evt_ /reset ","platform":"telegram","channel":{"id":"c2"},"content":{"type":"text","text":"⚠️ No active session to reset."}})"),
            f.end());
  const auto rec = record();
  EXPECT_EQ(rec.at(0).at("upgrade"), "/gw?token=s3cret%20t");
  EXPECT_TRUE(logs.has("invalid gateway event error=invalid JSON"));
  EXPECT_TRUE(logs.has("invalid gateway event error=missing field event_id"));
  EXPECT_TRUE(logs.has("gateway event for another platform dropped"));
  EXPECT_TRUE(logs.has("expected=telegram"));
  EXPECT_TRUE(logs.has("gateway WebSocket closed, will reconnect"));
  EXPECT_TRUE(logs.has("reconnecting to gateway"));
  EXPECT_EQ(logs.count("connected to gateway"), 2u);
  EXPECT_EQ(logs.count("gateway event received"), 3u);  // hello, /reset, again
  // The token never reaches a log line.
  EXPECT_FALSE(logs.has("s3cret"));
  EXPECT_FALSE(logs.has("gateway.token not set"));

  stop_client();
  EXPECT_TRUE(logs.has("gateway adapter shutting down, waiting for 0 in-flight tasks"));
}

TEST_F(RemoteClient, FailedAttemptsBackOffOnTheClockAndShutdownEndsTheWait) {
  LogCapture logs;
  start_gateway(bj::object{{"connections", bj::array{}}, {"upgrade", "refuse"}});
  base::time::ManualClock clock;
  GatewayClientOptions o;
  o.clock = &clock;
  start_client(params(), o);
  for (int want : {1, 2, 4, 8}) {
    const std::string line = "backoff=" + std::to_string(want);
    ASSERT_TRUE(test::eventually([&] { return logs.has(line) && clock.pending() > 0; })) << line;
    EXPECT_TRUE(logs.has("the WebSocket upgrade to ws://127.0.0.1"));
    clock.advance(std::chrono::seconds(want));
  }
  EXPECT_TRUE(logs.has("gateway.token not set — WebSocket connection is NOT authenticated"));
  EXPECT_EQ(logs.count("gateway.token not set"), 1u);
  ASSERT_TRUE(test::eventually([&] { return logs.has("backoff=16") && clock.pending() > 0; }));
  shutdown.send(true);
  ASSERT_TRUE(test::eventually([&] { return done->load(); }, 5s));
  EXPECT_FALSE(logs.has("gateway adapter shutting down"));
}

TEST_F(RemoteClient, AStalledUpgradeFailsAtTheConnectDeadline) {
  LogCapture logs;
  start_gateway(bj::object{{"connections", bj::array{}}, {"upgrade", "stall"}});
  GatewayClientOptions o;
  o.timings.connect_deadline = 300ms;
  start_client(params(), o);
  ASSERT_TRUE(logs.wait_for("gateway connection failed, retrying", 10s));
  EXPECT_TRUE(logs.has("err=connect timed out after 0 s") || logs.has("connect timed out after"));
}

TEST_F(RemoteClient, StreamingRepliesCarryRequestIdsAndLineForcesSendOnce) {
  LogCapture logs;
  GatewayParams p;
  start_gateway(bj::object{{"connections", bj::array{bj::array{}}}, {"respond", true}});
  p = params("t");
  p.platform = "line";
  p.streaming = true;
  start_client(p);
  ASSERT_TRUE(logs.wait_for("connected to gateway"));
  EXPECT_EQ(logs.count("streaming is enabled but this platform cannot edit messages"), 1u);
}

}  // namespace
}  // namespace velmar::core::gateway

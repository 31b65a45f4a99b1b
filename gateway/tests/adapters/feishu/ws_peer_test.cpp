// The long connection against a frame server that decodes with the
// platform's own strict schema, side by side with the official SDK's client
// on the same frames.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "gateway/src/adapters/feishu/ws.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using test_fakes::FakeService;
using test_fakes::LogLines;

// The same app id and secret go to both clients, so their address requests can be compared as
// equal documents.
constexpr const char* kAppId = "cli_a1b2c3d4e5f60718";
constexpr const char* kSecret = "ws-app-secret-value";

// The static is built on first use and then shared by the whole program. Connection numbers and
// recorded requests belong to that one fake.
FakeService& ws_fake() {
  static FakeService fake("feishu/ws_fake.mjs");
  return fake;
}

// Finds a connection by the number the fake gave it. An unknown number gives an empty object,
// which callers test with empty() before they read members, since at() on it would throw.
json::object conn_record(int n) {
  const auto all = ws_fake().call("/__conns");
  for (const auto& c : all.as_array()) {
    if (c.at("conn").as_int64() == n) return c.as_object();
  }
  return {};
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 8000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final 20 ms sleep
  // still counts.
  return ready();
}

// For id "1" this gives event ev_1, message om_1 and the text "hi 1". Each frame needs an id of
// its own, or the second would be a repeated event.
std::string event_doc(const std::string& id) {
  json::object content{{"text", "hi " + id}};
  json::object m{{"message_id", "om_" + id}, {"chat_id", "oc_1"}, {"chat_type", "p2p"},
                 {"message_type", "text"}, {"content", json::serialize(content)}};
  json::object e{{"schema", "2.0"},
                 {"header", {{"event_id", "ev_" + id}, {"event_type", "im.message.receive_v1"}}},
                 {"event", {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}}, {"message", m}}}};
  return json::serialize(e);
}

json::array headers(const std::string& id) {
  return {json::object{{"key", "type"}, {"value", "event"}}, json::object{{"key", "message_id"}, {"value", id}},
          json::object{{"key", "sum"}, {"value", "1"}}, json::object{{"key", "seq"}, {"value", "0"}},
          json::object{{"key", "trace_id"}, {"value", "tr-" + id}}};
}

// The SDK's acknowledgement less the one header it adds.
json::object without_biz_rt(json::object ack) {
  json::array kept;
  // The remaining headers keep their order, which matters because the acknowledgements are later
  // compared as serialized text.
  for (const auto& h : ack.at("headers").as_array()) {
    if (h.at("key").as_string() != "biz_rt") kept.push_back(h);
  }
  ack["headers"] = kept;
  return ack;
}

// The order of connecting fixes the numbers: the SDK's client is awaited as connection 1 before
// the broker is started, which makes the broker connection 2. Both then receive the same frames,
// and the SDK's answers serve as the expected values for the broker's.
TEST(FeishuWsPeer, AcknowledgementsMatchTheSdkClientsUnderTheStrictSchema) {
  VELMAR_REQUIRE_PEER(ws_fake().up(), "the Feishu long-connection fake (node test/peers/feishu) is not available");
  LogLines logs;
  ws_fake().call("/__sdk", json::object{{"appId", kAppId}, {"appSecret", kSecret}});
  ASSERT_TRUE(wait_for([] { return !conn_record(1).empty(); })) << "the SDK client did not connect";

  base::async::Runtime rt{2};
  FeishuConfig config;
  config.app_id = kAppId;
  config.app_secret = Secret(kSecret);
  FeishuOptions options;
  // Sends the address request to the fake, which in turn hands out the address of its own frame
  // server.
  options.api_base = ws_fake().base();
  options.timings.request_timeout = 5s;
  auto adapter = std::make_shared<FeishuAdapter>(config, rt.executor(), options);
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(16);
  test::TempDir inbound;
  ProcessInputs in{adapter, events, inbound.path().string(), IntakePath::Webhook};
  // Must outlive the task, which ends only when this watch turns true near the end of the test.
  base::async::Watch<bool> stop(false);
  auto task = start_websocket(rt.executor(), in, stop.subscribe());
  ASSERT_TRUE(wait_for([] { return !conn_record(2).empty(); })) << "the broker did not connect\n" << logs.all();

  // A data frame, a control frame, and a data frame whose ids are all 0 (an
  // acknowledgement that left them out would fail the strict decoder).
  json::array frames = {
      json::object{{"SeqID", 5}, {"LogID", 6}, {"service", 7}, {"method", 1}, {"headers", headers("m1")},
                   {"payload_type", ""}, {"payload", event_doc("1")}, {"LogIDNew", "lid-1"}},
      json::object{{"SeqID", 8}, {"LogID", 9}, {"service", 7}, {"method", 0},
                   {"headers", json::array{json::object{{"key", "type"}, {"value", "ping"}}}}},
      json::object{{"SeqID", 0}, {"LogID", 0}, {"service", 0}, {"method", 1}, {"headers", headers("m2")},
                   {"payload", event_doc("2")}},
  };
  // One array is sent to both connections, so any difference in the answers comes from the
  // clients.
  for (int conn : {1, 2}) ws_fake().call("/__send", json::object{{"conn", conn}, {"frames", frames}});
  ASSERT_TRUE(wait_for([] {
    // Waits for at least two, not exactly two. A surplus acknowledgement then fails the exact
    // count below, with a clear message, and does not turn into a timeout here.
    return conn_record(1).at("acks").as_array().size() >= 2 && conn_record(2).at("acks").as_array().size() >= 2;
  })) << json::serialize(ws_fake().call("/__conns"));
  std::this_thread::sleep_for(1500ms);  // room for a stray ack or ping

  const auto sdk = conn_record(1);
  const auto broker = conn_record(2);
  EXPECT_TRUE(broker.at("errors").as_array().empty()) << "the strict schema refused a frame of the broker: "
                                                       << json::serialize(broker.at("errors"));
  const auto& sdk_acks = sdk.at("acks").as_array();
  const auto& broker_acks = broker.at("acks").as_array();
  // Three frames were sent and two answers are due: the method 0 frame in the middle gets none.
  ASSERT_EQ(broker_acks.size(), 2U) << "the control frame was answered, or a frame acknowledged twice";
  ASSERT_EQ(sdk_acks.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Compares position by position and as text, so the order of the acknowledgements, of their
    // keys and of their headers all count. Only the SDK's biz_rt header is taken out first.
    EXPECT_EQ(json::serialize(broker_acks[i]), json::serialize(without_biz_rt(sdk_acks[i].as_object())));
  }
  // Shows that the fake can count pings at all; without it, the zero expected of the broker on the
  // next line could come from a counter that never moves.
  EXPECT_GT(sdk.at("pings").as_int64(), 0) << "the fake did not see the SDK's pings: the ping count proves nothing";
  EXPECT_EQ(broker.at("pings").as_int64(), 0) << "the broker sent method-0 frames";

  // The two address requests carry the same document.
  std::vector<json::value> bodies;
  const auto requests = ws_fake().requests();
  for (const auto& r : requests) {
    // The fake records every request it receives, so only those for the address route are kept.
    // The bodies are parsed, which makes the comparison below independent of key order and
    // spacing, unlike that of the acknowledgements.
    if (r.at("target").as_string() == "/callback/ws/endpoint") bodies.push_back(json::parse(r.at("body").as_string()));
  }
  // Guards the two indexed reads below; one request from each client is the least that can have
  // arrived.
  ASSERT_GE(bodies.size(), 2U);
  EXPECT_EQ(bodies[0], bodies[1]);

  // The shutdown watch: a Close without code (1005 at the peer), then the end.
  stop.send(true);
  // The time limit turns a task that ignores the watch into a failure after 5 s and not a hang.
  // Joining first also means that the log lines checked below have been written.
  rt.block_on([&]() -> boost::asio::awaitable<void> { co_await base::async::with_timeout(task->join(), 5s); }());
  ASSERT_TRUE(wait_for([] { return conn_record(2).at("closed").as_bool(); }));
  // 1005 is never sent on the wire: a WebSocket endpoint reports it when the Close frame held no
  // status code.
  EXPECT_EQ(conn_record(2).at("code").as_int64(), 1005) << "the Close carried a code";
  EXPECT_TRUE(logs.has("feishu websocket shutting down")) << logs.all();
  // Checked last, so the search covers the whole run: address request, connection, frames and
  // shutdown.
  EXPECT_FALSE(logs.has("QUERYSECRET")) << "the address query reached a log line";
  EXPECT_FALSE(logs.has(kSecret)) << "the app secret reached a log line";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

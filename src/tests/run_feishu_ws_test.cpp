// The shipped `velmar run` in Feishu's default mode, the long connection:
// the address service of the open platform reached through HTTPS_PROXY (the
// CONNECT proxy serves open.feishu.cn with a certificate of the test CA and
// hands the streams to the Node fake), the frame server on loopback. Three
// refused address requests are followed by waits of 2, 4 and 8 s; the
// connection acknowledges a data frame (decoded with the platform's strict
// schema), answers nothing to a control frame and sends none of its own; the
// address query is never logged; SIGTERM sends a Close without code and the
// run ends with 0 within the join.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/tests/adapters/fake_service.hpp"
#include "src/tests/loopback_netns.hpp"
#include "src/tests/running_program.hpp"
#include "src/tests/webhook_run.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using gateway::adapters::test_fakes::FakeService;
using testing::RunningProgram;

json::object conn_of(FakeService& fake, int n) {
  const auto all = fake.call("/__conns");
  for (const auto& c : all.as_array()) {
    if (c.at("conn").as_int64() == n) return c.as_object();
  }
  return {};
}

TEST(RunFeishuWs, BacksOffConnectsAcknowledgesAndClosesOnSigterm) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService fake("feishu/ws_fake.mjs");
  ASSERT_TRUE(fake.up());
  const json::object busy{{"code", 1000040345}, {"msg", "system busy"}};
  fake.script(json::object{{"endpoint", json::array{busy, busy, busy}}});
  auto proxy = testing::proxy_to(fake.port(), {"open.feishu.cn"});

  RunningProgram program;
  const auto& home = program.home();
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "agent.json", "{}");
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n");
  testing::Env env{{"FEISHU_APP_ID", "cli_a1b2c3d4e5f60718"},
                   {"FEISHU_APP_SECRET", "feishu-app-secret-value"},
                   {"FEISHU_ENCRYPT_KEY", "feishu-encrypt-key-value"},
                   {"FEISHU_ALLOWED_USERS", "ou_user"}};
  for (auto& e : testing::outside_through(*proxy)) env.push_back(std::move(e));
  program.start((home / "config.toml").string(), std::move(env));
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_TRUE(test::eventually([&] { return program.log().find("unified: feishu websocket task spawned") != std::string::npos; }))
      << program.log();

  // Three refusals, then the connection.
  ASSERT_TRUE(test::eventually([&] { return !conn_of(fake, 4).empty(); }, 40s)) << program.log();
  const auto times = fake.call("/__endpoint_times").as_array();
  ASSERT_GE(times.size(), 4U);
  for (std::size_t i = 1; i < 4; ++i) {
    const double gap = static_cast<double>(times[i].to_number<std::int64_t>() - times[i - 1].to_number<std::int64_t>()) / 1000.0;
    const double want = static_cast<double>(1 << i);  // 2, 4, 8
    EXPECT_NEAR(gap, want, 0.9) << "the wait before address request " << i + 1;
  }

  json::array frame_headers{json::object{{"key", "type"}, {"value", "event"}},
                            json::object{{"key", "message_id"}, {"value", "m1"}},
                            json::object{{"key", "sum"}, {"value", "1"}}, json::object{{"key", "seq"}, {"value", "0"}}};
  const json::array frames{
      json::object{{"SeqID", 0}, {"LogID", 0}, {"service", 3}, {"method", 0},
                   {"headers", json::array{json::object{{"key", "type"}, {"value", "pong"}}}}},
      json::object{{"SeqID", 11}, {"LogID", 12}, {"service", 3}, {"method", 1}, {"headers", frame_headers},
                   {"payload", R"({"schema":"2.0","header":{"event_id":"ev_1"},"event":{}})"}},
  };
  fake.call("/__send", json::object{{"conn", 4}, {"frames", frames}});
  ASSERT_TRUE(test::eventually([&] { return !conn_of(fake, 4).at("acks").as_array().empty(); }, 10s)) << program.log();
  std::this_thread::sleep_for(1s);
  const auto conn = conn_of(fake, 4);
  EXPECT_TRUE(conn.at("errors").as_array().empty()) << json::serialize(conn.at("errors"));
  ASSERT_EQ(conn.at("acks").as_array().size(), 1U) << "the control frame was answered";
  const auto& ack = conn.at("acks").as_array()[0].as_object();
  EXPECT_EQ(ack.at("SeqID"), "11");
  EXPECT_EQ(ack.at("LogID"), "12");
  EXPECT_EQ(ack.at("headers"), frame_headers);
  EXPECT_EQ(ack.at("payload"), R"({"code":200})");
  EXPECT_EQ(conn.at("pings").as_int64(), 0) << "the broker sent frames of its own";

  const auto began = std::chrono::steady_clock::now();
  const auto status = program.stop();
  ASSERT_TRUE(status && status->success()) << (status ? status->to_string() : "still running") << program.log();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  ASSERT_TRUE(test::eventually([&] { return conn_of(fake, 4).at("closed").as_bool(); }));
  EXPECT_EQ(conn_of(fake, 4).at("code").as_int64(), 1005) << "the Close carried a code";

  const std::string log = program.log();
  EXPECT_NE(log.find("feishu websocket shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("feishu websocket error, reconnecting..."), std::string::npos);
  EXPECT_EQ(log.find("QUERYSECRET"), std::string::npos) << "the address query reached the log";
  EXPECT_EQ(log.find("feishu-app-secret-value"), std::string::npos);
  EXPECT_EQ(log.find("feishu-encrypt-key-value"), std::string::npos);
}

}  // namespace
}  // namespace velmar::app

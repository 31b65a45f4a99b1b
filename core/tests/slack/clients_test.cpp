// The fake Slack through Slack's own Node clients (@slack/socket-mode,
// @slack/web-api): what the fake serves must be what those clients take, or
// the broker's tests against it prove nothing about Slack.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <boost/json.hpp>

#include "core/tests/slack/fake_slack.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::slack {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeSlack;
namespace json = boost::json;

TEST(SlackFakeCrossCheck, SlackClientsConnectAcknowledgeAndPage) {
  VELMAR_REQUIRE_PEER(velmar::test::node_peers_available(), "node peers not installed");
  velmar::test::TempDir dir;
  base::async::Runtime rt{2};
  FakeSlack fake(rt);
  json::object first{{"ok", true},
                     {"messages", json::array{json::object{{"text", "one"}}, json::object{{"text", "two"}}}},
                     {"has_more", true},
                     {"response_metadata", {{"next_cursor", "CUR2"}}}};
  json::object last{{"ok", true},
                    {"messages", json::array{json::object{{"text", "three"}}}},
                    {"has_more", false},
                    {"response_metadata", {{"next_cursor", ""}}}};
  fake.script("conversations.replies", Answer{200, json::serialize(first)});
  fake.script("conversations.replies", Answer{200, json::serialize(last)});

  const auto result = dir / "result.json";
  const std::string cmd = "exec node '" + velmar::test::source_dir() + "/core/tests/slack/peers/slack_clients_check.mjs' '" +
                          velmar::test::peers_dir() + "' '" + fake.api_base() + "' '" + result.string() + "'";
  std::FILE* child = ::popen(cmd.c_str(), "w");
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return fake.connections() == 1; }, 30s));
  fake.send(R"({"type":"hello","num_connections":1,"debug_info":{"host":"fake","approximate_connection_time":18060},)"
            R"("connection_info":{"app_id":"A1"}})");
  fake.send(R"({"envelope_id":"env-cross-1","type":"events_api","accepts_response_payload":false,"retry_attempt":0,)"
            R"("retry_reason":"","payload":{"token":"x","team_id":"T1","api_app_id":"A1","type":"event_callback",)"
            R"("event_id":"Ev1","event_time":1700000000,"event":{"type":"message","channel":"D1","user":"U1",)"
            R"("text":"hi from the fake","ts":"1700000000.000100","channel_type":"im"}}})");
  ASSERT_TRUE(testing::eventually([&] { return std::ifstream(result).good(); }, 60s));
  ::pclose(child);

  std::ifstream in(result);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto out = json::parse(text).as_object();
  ASSERT_FALSE(out.contains("error")) << text;
  EXPECT_EQ(json::serialize(out.at("event")),
            R"({"envelope_id":"env-cross-1","type":"message","text":"hi from the fake","channel":"D1"})");
  EXPECT_EQ(out.at("pages").as_int64(), 2);
  EXPECT_EQ(json::serialize(out.at("messages")), R"(["one","two","three"])");

  // The client acknowledged the envelope on the fake's socket.
  bool acked = false;
  for (const auto& f : fake.frames()) {
    json::error_code ec;
    auto v = json::parse(f, ec);
    if (!ec && v.is_object() && v.as_object().contains("envelope_id") && v.at("envelope_id").is_string() &&
        v.at("envelope_id").as_string() == "env-cross-1") acked = true;
  }
  EXPECT_TRUE(acked) << ::testing::PrintToString(fake.frames());
  // The socket came from apps.connections.open with the app token; the
  // second page asked for the cursor of the first.
  const auto opens = fake.requests("apps.connections.open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].header("Authorization"), "Bearer xapp-CROSS-CHECK");
  const auto pages = fake.requests("conversations.replies");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].body.find("cursor="), std::string::npos) << pages[0].body;
  EXPECT_NE(pages[1].body.find("cursor=CUR2"), std::string::npos) << pages[1].body;
}

}  // namespace
}  // namespace velmar::core::slack

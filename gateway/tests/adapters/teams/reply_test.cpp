#include "gateway/src/adapters/teams/reply.hpp"

#include <gtest/gtest.h>

#include "gateway/tests/adapters/teams/teams_fixture.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

using test_fakes::requests_to;

class TeamsReply : public TeamsFixture {
 protected:
  void SetUp() override {
    TeamsFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    teams = adapter();
    service = fake().base() + "/amer";  // without the trailing slash
    remember("conv-1", service);
  }
  void remember(std::string conversation, std::string url) {
    conversations.entries[std::move(conversation)] = {std::move(url), std::chrono::steady_clock::now()};
  }
  schema::GatewayReply reply(std::string text, std::optional<std::string> command = std::nullopt,
                             std::string conversation = "conv-1", std::string reply_to = "") {
    schema::GatewayReply r;
    r.platform = "teams";
    r.channel.id = std::move(conversation);
    r.content.text = std::move(text);
    r.command = std::move(command);
    r.reply_to = std::move(reply_to);
    return r;
  }
  void handle(const schema::GatewayReply& r) { rt.block_on(handle_reply(r, *teams, conversations)); }
  std::vector<boost::json::object> posts() {
    std::vector<boost::json::object> out;
    for (const auto& r : fake().requests())
      if (std::string_view(r.at("target").as_string()).ends_with("/activities")) out.push_back(r.as_object());
    return out;
  }
  std::vector<boost::json::object> token_requests() {
    return requests_to(fake().requests(), "POST", "/botframework.com/oauth2/v2.0/token");
  }

  std::shared_ptr<TeamsAdapter> teams;
  lib::TeamsConversations conversations;
  std::string service;
};

TEST_F(TeamsReply, OnlyMessagesArePosted) {
  struct Case {
    const char* fault;
    std::optional<std::string> command;
    std::size_t posts;
  };
  const std::vector<Case> cases = {
      {"a reaction posted", "add_reaction", 0},       {"a reaction removal posted", "remove_reaction", 0},
      {"an edit posted as a new message", "edit_message", 0}, {"a delete posted as a message", "delete_message", 0},
      {"a topic posted", "create_topic", 0},          {"a plain reply dropped", std::nullopt, 1},
      {"a finished turn dropped", "finish_turn:end_turn", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    handle(reply("partial answer", c.command));
    EXPECT_EQ(posts().size(), c.posts);
    if (c.posts == 0) {
      EXPECT_EQ(logs.count("teams"), 0u) << logs.all();
      EXPECT_TRUE(token_requests().empty());
    }
  }
}

TEST_F(TeamsReply, TheActivityAsTheBotFrameworksClientSendsIt) {
  teams->record_activity("evt_1", "1712345678901");
  remember("a:1;messageid=2/../x?y#z", service + "/");
  handle(reply("**answer**", std::nullopt, "a:1;messageid=2/../x?y#z", "evt_1"));
  handle(reply("second", std::nullopt, "conv-1", "evt_unknown"));
  const auto sent = posts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("target"), "/amer/v3/conversations/a%3A1%3Bmessageid%3D2%2F..%2Fx%3Fy%23z/activities");
  EXPECT_EQ(std::string(sent[0].at("body").as_string()),
            R"({"from":{"id":")" + std::string(kAppId) +
                R"("},"replyToId":"1712345678901","text":"**answer**","textFormat":"markdown","type":"message"})");
  EXPECT_EQ(sent[1].at("target"), "/amer/v3/conversations/conv-1/activities");
  EXPECT_EQ(boost::json::parse(std::string(sent[1].at("body").as_string())).as_object().count("replyToId"), 0u)
      << "an unknown reply target became replyToId";
  EXPECT_TRUE(std::string_view(sent[0].at("headers").at("authorization").as_string()).starts_with("Bearer bf-token-"));
  EXPECT_EQ(sent[0].at("headers").at("content-type"), "application/json");
  EXPECT_EQ(token_requests().size(), 1u);

  // ConnectorClient puts the same conversation id into the same path.
  fake().call("/__reference", boost::json::object{{"serviceUrl", service + "/"},
                                                  {"conversationId", "a:1;messageid=2/../x?y#z"},
                                                  {"activity", boost::json::object{{"type", "message"}, {"text", "x"}}}});
  const auto all = posts();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].at("target"), sent[0].at("target"));
}

TEST_F(TeamsReply, TheTokenRequestAndItsLifetime) {
  LogLines logs;
  fake().script(boost::json::object{{"token", boost::json::array{"ok:300", "ok:3600"}}});
  handle(reply("one"));
  handle(reply("two"));
  handle(reply("three"));
  const auto tokens = token_requests();
  ASSERT_EQ(tokens.size(), 2u) << "a five-minute token reused, or an hour's not";
  EXPECT_EQ(std::string(tokens[0].at("body").as_string()),
            "grant_type=client_credentials&client_id=" + std::string(kAppId) +
                "&client_secret=s3cret-app-value&scope=https%3A%2F%2Fapi.botframework.com%2F.default");
  EXPECT_EQ(tokens[0].at("headers").at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(tokens[0].at("headers").as_object().contains("authorization"));
  EXPECT_EQ(logs.count("teams OAuth token refreshed"), 2u);
  // More than 300 s left: reused; 300 s left: renewed.
  clock.advance(std::chrono::seconds(3299));
  handle(reply("four"));
  EXPECT_EQ(token_requests().size(), 2u);
  clock.advance(std::chrono::seconds(1));
  handle(reply("five"));
  EXPECT_EQ(token_requests().size(), 3u);
  EXPECT_FALSE(logs.has("s3cret-app-value"));
  EXPECT_FALSE(logs.has("bf-token-"));
}

TEST_F(TeamsReply, ALifetimeAtTheLimitSaturates) {
  fake().script(boost::json::object{{"token", boost::json::array{"max"}}});
  handle(reply("one"));
  clock.advance(std::chrono::hours(24 * 365));
  handle(reply("two"));
  EXPECT_EQ(token_requests().size(), 1u) << "the expiry wrapped into the past";
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(TeamsReply, FailuresAreLoggedAndNothingIsRetried) {
  struct Case {
    const char* fault;
    boost::json::object script;
    std::string conversation;
    std::string log;
    std::size_t posts;
  };
  const std::vector<Case> cases = {
      {"a reply for an unknown conversation sent", {}, "conv-9", "ERROR velmar_gateway::adapters::teams: teams: no "
                                                                 "service_url for conversation conversation=conv-9",
       0},
      {"a refused token request posted anyway", {{"token", boost::json::array{"401"}}}, "conv-1",
       "teams send error error=missing field `access_token`", 0},
      {"a refused activity not reported", {{"connector", boost::json::array{"403"}}}, "conv-1",
       "teams send error error=Bot Framework API error 403 Forbidden: {\"error\":{\"code\":\"BotNotInConversationRoster\"",
       1},
      {"a success without id refused", {{"connector", boost::json::array{"201-noid"}}}, "conv-1",
       "teams activity sent activity_id=", 1},
      {"an answer with an id not read", {}, "conv-1", "teams activity sent activity_id=act-", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    teams = adapter();  // no cached token
    if (!c.script.empty()) fake().script(c.script);
    handle(reply("hello", std::nullopt, c.conversation));
    EXPECT_TRUE(logs.has(c.log)) << logs.all();
    EXPECT_EQ(posts().size(), c.posts);
    EXPECT_LE(token_requests().size(), 1u);
  }
}

TEST(TeamsPath, ConversationIdsAreOneSegment) {
  EXPECT_EQ(conversation_segment("a:1;messageid=2"), "a%3A1%3Bmessageid%3D2");
  EXPECT_EQ(conversation_segment("-_.!~*'()AZaz09"), "-_.!~*'()AZaz09");
  EXPECT_EQ(conversation_segment("/?#% é"), "%2F%3F%23%25%20%C3%A9");
}

}  // namespace
}  // namespace velmar::gateway::adapters::teams

#include "gateway/src/adapters/googlechat/reply.hpp"

#include <gtest/gtest.h>

#include "gateway/tests/adapters/googlechat/googlechat_fixture.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

using test_fakes::requests_to;

class GchatReply : public GchatFixture {
 protected:
  schema::GatewayReply reply(std::string text, std::optional<std::string> command = std::nullopt,
                             std::optional<std::string> thread = std::nullopt,
                             std::optional<std::string> request_id = std::nullopt) {
    schema::GatewayReply r;
    r.platform = "googlechat";
    r.channel.id = "spaces/AAA";
    r.channel.thread_id = std::move(thread);
    r.content.text = std::move(text);
    r.command = std::move(command);
    r.request_id = std::move(request_id);
    return r;
  }
  void handle(GoogleChatAdapter& a, const schema::GatewayReply& r) { rt.block_on(handle_reply(a, r, tap.channel)); }
  // Requests to the Chat API (token requests left out).
  std::vector<boost::json::object> chat_requests() {
    std::vector<boost::json::object> out;
    for (const auto& r : fake().requests())
      if (std::string_view(r.at("target").as_string()).starts_with("/v1/")) out.push_back(r.as_object());
    return out;
  }
  boost::json::value response() { return tap.next(rt); }

  test_fakes::EventTap tap;
};

TEST_F(GchatReply, CommandsDecideWhatIsSent) {
  auto a = adapter(sa_key());
  struct Case {
    const char* fault;
    std::optional<std::string> command;
    std::string text;
    std::vector<std::string> methods;  // requests to the Chat API, in order
  };
  const std::vector<Case> cases = {
      {"a reaction posted", "add_reaction", "👍", {}},
      {"a reaction removal posted", "remove_reaction", "👍", {}},
      {"a topic posted", "create_topic", "topic", {}},
      {"an unlisted command dropped", "delete_message", "gone", {"POST"}},
      {"a plain reply not posted", std::nullopt, "hello", {"POST"}},
      {"an empty reply posted", std::nullopt, "", {}},
      {"an edit of a made-up id sent", "edit_message", "draft", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    auto r = reply(c.text, c.command);
    r.reply_to = "unified_18c2f0a3b4d5e6f7";
    handle(*a, r);
    std::vector<std::string> methods;
    for (const auto& req : chat_requests()) methods.emplace_back(req.at("method").as_string());
    EXPECT_EQ(methods, c.methods);
    if (c.command && c.methods.empty()) {
      const bool edit = *c.command == "edit_message";
      EXPECT_EQ(logs.count("googlechat"), edit ? 1u : 0u) << logs.all();
      EXPECT_EQ(requests_to(fake().requests(), "POST", "/token").size(), 0u) << "a token looked up for nothing";
    }
  }
}

TEST_F(GchatReply, MessagesGoToTheSpaceAndThreadAsGooglesClientSendsThem) {
  auto a = adapter(sa_key());
  handle(*a, reply("**hi** [x](https://u.example)", std::nullopt, std::string("spaces/AAA/threads/T1")));
  handle(*a, reply("plain"));
  const auto sent = chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("target"), "/v1/spaces/AAA/messages?messageReplyOption=REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD");
  EXPECT_EQ(sent[0].at("body"), R"({"text":"*hi* <https://u.example|x>","thread":{"name":"spaces/AAA/threads/T1"}})");
  EXPECT_EQ(sent[1].at("target"), "/v1/spaces/AAA/messages");
  EXPECT_EQ(sent[1].at("body"), R"({"text":"plain"})");
  EXPECT_TRUE(std::string_view(sent[0].at("headers").at("authorization").as_string()).starts_with("Bearer ya29."));
  EXPECT_EQ(sent[0].at("headers").at("content-type"), "application/json");

  // Google's own client, with its root at the fake, makes the same requests.
  fake().call("/__reference",
              boost::json::object{{"op", "create"}, {"space", "spaces/AAA"}, {"token", "t"},
                                  {"messageReplyOption", "REPLY_MESSAGE_FALLBACK_TO_NEW_THREAD"},
                                  {"body", boost::json::parse(std::string(sent[0].at("body").as_string()))}});
  fake().call("/__reference", boost::json::object{{"op", "create"}, {"space", "spaces/AAA"}, {"token", "t"},
                                                  {"body", boost::json::object{{"text", "plain"}}}});
  const auto all = chat_requests();
  ASSERT_EQ(all.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(all[i].at("method"), all[i + 2].at("method"));
    EXPECT_EQ(all[i].at("target"), all[i + 2].at("target"));
    EXPECT_EQ(boost::json::parse(std::string(all[i].at("body").as_string())),
              boost::json::parse(std::string(all[i + 2].at("body").as_string())));
  }
}

TEST_F(GchatReply, LongTextsGoInPartsAndOutcomesReachTheResponse) {
  auto a = adapter(sa_key());
  struct Case {
    const char* fault;
    std::string text;
    std::vector<std::string> answers;  // the send route's script
    std::size_t posts;
    boost::json::value response;  // null: nothing published
  };
  auto parse = [](std::string_view j) { return boost::json::parse(j); };
  const std::vector<Case> cases = {
      {"a text of the limit split", std::string(4096, 'a'), {}, 1,
       parse(R"({"success":true,"message_id":"spaces/AAA/messages/m1","error":null})")},
      {"a text one byte over the limit sent whole", std::string(4097, 'a'), {}, 2,
       parse(R"({"success":true,"message_id":"spaces/AAA/messages/m2","error":null})")},
      {"a failed middle part stopping the rest", std::string(4096, 'a') + std::string(4096, 'b') + "c",
       {"ok", "403", "ok"}, 3, nullptr},
      {"an empty 2xx answer taken for a sent message", "x", {"empty"}, 1,
       parse(R"({"success":false,"message_id":null,"error":"missing message name in response"})")},
      {"a non-JSON 2xx answer taken for a sent message", "x", {"notjson"}, 1,
       parse(R"({"success":false,"message_id":null,"error":"missing message name in response"})")},
      {"an empty reply sent", "", {}, 0,
       parse(R"({"success":false,"message_id":null,"error":"empty message"})")},
  };
  int sent_so_far = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    if (!c.answers.empty()) {
      boost::json::array answers(c.answers.begin(), c.answers.end());
      fake().script(boost::json::object{{"send", answers}});
    }
    handle(*a, reply(c.text, std::nullopt, std::nullopt, std::string("req-1")));
    EXPECT_EQ(chat_requests().size(), c.posts);
    auto r = response();
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.at("schema"), "velmar.gateway.response.v1");
    EXPECT_EQ(r.at("request_id"), "req-1");
    EXPECT_TRUE(r.at("thread_id").is_null());
    if (c.response.is_null()) {
      // The three parts, the second refused: the first's name, the second's error.
      EXPECT_EQ(r.at("success"), false);
      EXPECT_TRUE(std::string_view(r.at("message_id").as_string()).starts_with("spaces/AAA/messages/m"));
      const std::string err(r.at("error").as_string());
      EXPECT_TRUE(err.starts_with("send failed: 403 Forbidden {")) << err;
      EXPECT_TRUE(logs.has("googlechat send error status=403 Forbidden body=")) << logs.all();
    } else {
      EXPECT_EQ(r.at("success"), c.response.at("success"));
      EXPECT_EQ(r.at("error"), c.response.at("error"));
      if (c.response.at("message_id").is_null()) {
        EXPECT_TRUE(r.at("message_id").is_null());
      } else {
        EXPECT_TRUE(std::string_view(r.at("message_id").as_string()).starts_with("spaces/AAA/messages/m"));
      }
    }
    EXPECT_EQ(logs.count("gateway → googlechat"), 1u);
    sent_so_far += static_cast<int>(c.posts);
  }
  // Without a request id nothing is published.
  handle(*a, reply("quiet"));
  EXPECT_TRUE(response().is_null());
}

TEST_F(GchatReply, WithoutCredentialsRepliesAreOnlyLogged) {
  LogLines logs;
  auto a = adapter(std::nullopt);
  handle(*a, reply("dry **text**", std::nullopt, std::nullopt, std::string("req-2")));
  EXPECT_TRUE(logs.has("googlechat reply (dry-run, no credentials configured) text=dry **text**")) << logs.all();
  auto r = response();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("error"), "no credentials configured");
  auto edit = reply("new");
  edit.command = "edit_message";
  edit.reply_to = "spaces/AAA/messages/m1";
  edit.request_id = "req-3";
  handle(*a, edit);
  EXPECT_TRUE(logs.has("googlechat edit_message: no token available"));
  EXPECT_TRUE(response().is_null()) << "an edit published a response";
  EXPECT_TRUE(chat_requests().empty());
}

TEST_F(GchatReply, EditsActOnlyOnMessageNames) {
  struct Case {
    const char* fault;
    std::string target;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"a message name not edited", "spaces/AAA/messages/m1.x_y-z", true},
      {"a made-up id sent", "unified_18c2f0a3b4d5e6f7", false},
      {"a dot-dot segment sent", "spaces/../messages/m1", false},
      {"a dot segment sent", "spaces/AAA/messages/.", false},
      {"a query smuggled into the path", "spaces/AAA/messages/m1?updateMask=x", false},
      {"an extra segment accepted", "spaces/AAA/messages/m1/x", false},
      {"an empty space accepted", "spaces//messages/m1", false},
      {"a percent-encoded slash accepted", "spaces/AAA/messages/m%2F1", false},
      {"another resource kind edited", "spaces/AAA/threads/t1", false},
  };
  auto a = adapter(sa_key());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    auto r = reply("**new** text", std::string("edit_message"));
    r.reply_to = c.target;
    handle(*a, r);
    const auto sent = chat_requests();
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      EXPECT_EQ(sent[0].at("method"), "PATCH");
      EXPECT_EQ(std::string(sent[0].at("target").as_string()), "/v1/" + c.target + "?updateMask=text");
      EXPECT_EQ(sent[0].at("body"), R"({"text":"*new* text"})");
      EXPECT_TRUE(logs.has("googlechat message edited message_name=" + c.target));
      fake().call("/__reference", boost::json::object{{"op", "patch"}, {"name", c.target}, {"token", "t"},
                                                      {"body", boost::json::object{{"text", "*new* text"}}}});
      const auto both = chat_requests();
      ASSERT_EQ(both.size(), 2u);
      EXPECT_EQ(both[1].at("target"), both[0].at("target")) << "Google's client patches another path";
    } else {
      EXPECT_TRUE(logs.has("googlechat edit_message: target is not a message name, skipped"));
      EXPECT_EQ(requests_to(fake().requests(), "POST", "/token").size(), 0u);
    }
  }
  // A refused edit is logged with its status.
  LogLines logs;
  fake().script(boost::json::object{{"edit", boost::json::array{"404"}}});
  auto r = reply("x", std::string("edit_message"));
  r.reply_to = "spaces/AAA/messages/gone";
  handle(*a, r);
  EXPECT_TRUE(logs.has("googlechat edit_message failed status=404 Not Found body={")) << logs.all();
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat

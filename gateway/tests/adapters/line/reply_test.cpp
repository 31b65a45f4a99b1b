// Reply delivery against the fake's scripted Reply and Push answers: when a
// cached token is used, when a push follows, what is logged, and that the
// requests are the ones @line/bot-sdk makes.
#include "gateway/src/adapters/line/reply.hpp"

#include <gtest/gtest.h>

#include "gateway/tests/adapters/line/line_fixture.hpp"

namespace velmar::gateway::adapters::line {
namespace {

using namespace std::chrono_literals;

// Calls dispatch_line_reply directly with a token cache of its own, so no webhook or gateway state
// takes part. The tests fill the cache, deliver one reply and then look at the fake's requests,
// the log and what is left in the cache.
class LineReply : public LineFixture {
 protected:
  // The default `reply_to` is the key the tests pass to cache(), so a plain reply() finds the
  // cached token. An empty `reply_to` matches no entry and leads straight to a push.
  schema::GatewayReply reply(std::string text = "answer", std::optional<std::string> command = std::nullopt,
                             std::string reply_to = "evt_1") {
    schema::GatewayReply r;
    r.reply_to = std::move(reply_to);
    r.platform = "line";
    r.channel.id = "U1";
    r.content.type = "text";
    r.content.text = std::move(text);
    r.command = std::move(command);
    return r;
  }
  // Stores the token together with the instant its age is counted from. The token text is derived
  // from the key, so `evt_1` gives `rt-evt_1`, which the SDK comparison below spells out again.
  void cache(const std::string& event_id, std::chrono::steady_clock::time_point at) {
    std::lock_guard lock(tokens->mu);
    tokens->entries[event_id] = {"rt-" + event_id, at};
  }
  // Blocks until the delivery has ended, so requests, log lines and the cache can be read right
  // after it without waiting. An empty `base` means the fake; the transport tests pass an address
  // of their own.
  void deliver(const schema::GatewayReply& r, std::string base = "") {
    if (base.empty()) base = fake().base();
    rt.block_on(dispatch_line_reply(client, tokens, base::log::Secret(kAccessToken), base, r, clock));
  }
  std::vector<boost::json::object> sent(std::string_view path) {
    return test_fakes::requests_to(fake().requests(), "POST", path);
  }
  std::shared_ptr<lib::LineReplyTokens> tokens = std::make_shared<lib::LineReplyTokens>();
};

// A push is allowed only when the answer says that the token itself could not be used. After any
// other failure the message may already have reached the user, and a push could deliver it a
// second time.
TEST_F(LineReply, ReplyApiAnswersDecideWhetherAPushFollows) {
  struct Case {
    const char* fault;
    const char* answer;
    bool push;
    std::string log;
  };
  // Status 400 alone does not decide: `invalid_token` and `expired` lead to a push, while
  // `invalid` and `broken` have the same status and do not. The body has to be read in full and
  // has to speak of the token.
  const Case cases[] = {
      {"a delivered reply pushed again", "ok", false, ""},
      {"an invalid token not pushed", "invalid_token", true,
       "WARN velmar_gateway::adapters::line: LINE reply token unusable, falling back to Push status=400 body="},
      {"an expired token not pushed", "expired", true, "LINE reply token unusable, falling back to Push status=400"},
      {"a 400 saying only invalid pushed", "invalid", false,
       "ERROR velmar_gateway::adapters::line: LINE Reply API error, NOT falling back to Push (possible duplicate risk) "
       "status=400"},
      {"a 401 pushed", "401", false, "LINE Reply API error, NOT falling back to Push (possible duplicate risk) status=401"},
      {"a 500 pushed", "500", false, "LINE Reply API error, NOT falling back to Push (possible duplicate risk) status=500"},
      {"a body that breaks off read as the token's verdict", "broken", false,
       "LINE Reply API error, NOT falling back to Push (possible duplicate risk) status=400 body="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The request counts below are exact, so each case starts with the fake cleared. The script
    // comes after the reset and sets the answer to this case's reply call.
    fake().reset();
    fake().script({{"reply", boost::json::array{c.answer}}});
    cache("evt_1", clock.now_steady());
    LogLines logs;
    deliver(reply());
    EXPECT_EQ(sent("/v2/bot/message/reply").size(), 1u);
    EXPECT_EQ(sent("/v2/bot/message/push").size(), c.push ? 1u : 0u);
    // This line is expected for every answer, refusals included, so it records the attempt and not
    // a delivery.
    EXPECT_TRUE(logs.has("INFO velmar_gateway::adapters::line: gateway \u2192 line (reply API) to=U1")) << logs.all();
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
    EXPECT_EQ(logs.has("gateway \u2192 line (push API) to=U1"), c.push);
    // The entry is gone whatever the answer was, so a later reply to the same event cannot try the
    // token again.
    EXPECT_TRUE(tokens->entries.empty()) << "the token left in the cache";
    EXPECT_FALSE(logs.has(kAccessToken));
  }
}

// A token is used while its age is below 50 s: 49.9 s still goes to the Reply API and exactly 50 s
// goes to Push. An expired token logs a line of its own, whereas a missing one is pushed without
// it.
TEST_F(LineReply, TheTokensAgeAndItsOneUse) {
  struct Case {
    const char* fault;
    std::chrono::milliseconds age;
    bool cached;
    bool reply_api;
    bool expired_line;
  };
  const Case cases[] = {
      {"a token of 49.9 s refused", 49'900ms, true, true, false},
      {"a token of 50 s used", 50'000ms, true, false, true},
      {"a missing token reported as expired", 0ms, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    tokens->entries.clear();
    // The stored instant is moved back instead of the clock forward. The manual clock stands still
    // during the delivery, so the age is exact and the 50 s boundary can be tested without any
    // slack.
    if (c.cached) cache("evt_1", clock.now_steady() - c.age);
    LogLines logs;
    deliver(reply());
    EXPECT_EQ(sent("/v2/bot/message/reply").size(), c.reply_api ? 1u : 0u);
    EXPECT_EQ(sent("/v2/bot/message/push").size(), c.reply_api ? 0u : 1u);
    EXPECT_EQ(logs.has("INFO velmar_gateway::adapters::line: LINE replyToken expired, using Push API"), c.expired_line);
    EXPECT_TRUE(tokens->entries.empty());
  }
  // Two chunks answer the same event. The first takes the token out of the cache; the second finds
  // none and is pushed, which its text in the push body confirms.
  fake().reset();
  cache("evt_1", clock.now_steady());
  deliver(reply("first chunk"));
  deliver(reply("second chunk"));
  EXPECT_EQ(sent("/v2/bot/message/reply").size(), 1u) << "a token used twice";
  ASSERT_EQ(sent("/v2/bot/message/push").size(), 1u);
  EXPECT_EQ(boost::json::parse(sent("/v2/bot/message/push")[0].at("body").as_string()).at("messages").at(0).at("text"),
            "second chunk");
}

// Ignored commands and empty texts must return before the token is taken. Otherwise an edit
// arriving ahead of the real answer would use it up and force that answer onto Push.
TEST_F(LineReply, CommandsAndEmptyTextsSendNothingAndKeepTheToken) {
  struct Case {
    const char* fault;
    std::string text;
    std::optional<std::string> command;
    std::string log;  // "" : no line
  };
  const std::vector<Case> cases = {
      {"an edit sent", "x", "edit_message",
       "INFO velmar_gateway::adapters::line: line: ignoring edit/delete command (LINE cannot edit messages) "
       "command=edit_message"},
      {"a delete sent", "", "delete_message", "ignoring edit/delete command (LINE cannot edit messages) command=delete_message"},
      {"a reaction sent", "\U0001F44D", "add_reaction", "line: ignoring unsupported command command=add_reaction"},
      {"a reaction removal sent", "x", "remove_reaction", "line: ignoring unsupported command command=remove_reaction"},
      {"a topic sent", "x", "create_topic", "line: ignoring unsupported command command=create_topic"},
      {"an empty text sent", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    cache("evt_1", clock.now_steady());
    LogLines logs;
    deliver(reply(c.text, c.command));
    // No path filter here: not a single request of any kind may reach the fake.
    EXPECT_TRUE(fake().requests().empty());
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
    EXPECT_EQ(tokens->entries.count("evt_1"), 1u) << "the cached token spent";
  }
  fake().reset();
  // Relies on the token that the last case of the loop left in the cache. A command outside the
  // ignored ones does not stop the text, and the reply goes out through the Reply API.
  deliver(reply("the agent failed", std::string("agent_error")));
  EXPECT_EQ(sent("/v2/bot/message/reply").size(), 1u) << "another command's text not delivered";
}

// Covers failures on both paths. A failed push is the end of the delivery, so the log is the only
// trace of the lost message; a failed reply call must not turn into a push.
TEST_F(LineReply, PushFailuresAreLoggedAndATransportFailureNeverPushes) {
  struct Case {
    const char* fault;
    const char* answer;
    std::string log;  // "" : no ERROR line
  };
  const Case cases[] = {
      {"a refused push lost silently", "429", "ERROR velmar_gateway::adapters::line: LINE Push API error status=429 body="},
      {"a 400 push lost silently", "invalid", "LINE Push API error status=400"},
      {"a delivered push logged as an error", "ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    fake().script({{"push", boost::json::array{c.answer}}});
    LogLines logs;
    // With an empty `reply_to` there is no token to look up, so the scripted push answer is
    // reached without a reply call before it.
    deliver(reply("text", std::nullopt, ""));
    // Exactly one request is expected even for status 429, so a refused push is not tried again.
    EXPECT_EQ(sent("/v2/bot/message/push").size(), 1u);
    if (c.log.empty()) {
      EXPECT_EQ(logs.count("ERROR"), 0u) << logs.all();
    } else {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
  }
  {
    LogLines logs;
    cache("evt_1", clock.now_steady());
    // Nothing is expected to listen on port 1, so the call fails without an HTTP answer. The
    // sender then cannot tell whether the message arrived, and the cached token makes this the
    // reply path.
    deliver(reply(), "http://127.0.0.1:1");
    EXPECT_TRUE(logs.has("ERROR velmar_gateway::adapters::line: LINE Reply API network error, NOT falling back to Push "
                       "(possible duplicate risk) err="))
      << logs.all();
    // The log has to prove this, since a push to the same dead address would never show up among
    // the fake's requests.
    EXPECT_FALSE(logs.has("push API")) << "a push after a transport failure";
  }
  LogLines logs;
  deliver(reply("x", std::nullopt, ""), "http://127.0.0.1:1");
  EXPECT_TRUE(logs.has("ERROR velmar_gateway::adapters::line: line push error: ")) << logs.all();
}

// The first delivery spends the cached token and the second has to push, which gives one request
// of each kind. The accented letter and the quotes also put the JSON escaping to the test.
TEST_F(LineReply, RequestsMatchTheSdksReplyAndPush) {
  cache("evt_1", clock.now_steady());
  deliver(reply("h\u00e9llo \"q\""));
  deliver(reply("second"));
  // The fake now has the SDK send the same messages. These calls must follow our deliveries,
  // because the loop takes the first request on each path as ours and the second as the SDK's.
  fake().call("/__reference", boost::json::object{{"op", "reply"}, {"token", kAccessToken}, {"replyToken", "rt-evt_1"},
                                                  {"text", "h\u00e9llo \"q\""}});
  fake().call("/__reference", boost::json::object{{"op", "push"}, {"token", kAccessToken}, {"to", "U1"}, {"text", "second"}});
  for (const char* path : {"/v2/bot/message/reply", "/v2/bot/message/push"}) {
    SCOPED_TRACE(path);
    const auto reqs = sent(path);
    ASSERT_EQ(reqs.size(), 2u);
    const auto& ours = reqs[0];
    const auto& sdk = reqs[1];
    EXPECT_EQ(ours.at("target"), sdk.at("target"));
    EXPECT_EQ(ours.at("headers").at("authorization"), sdk.at("headers").at("authorization"));
    EXPECT_EQ(ours.at("headers").at("content-type"), sdk.at("headers").at("content-type"));
    // Bodies are compared as parsed JSON, so key order and the style of escaping may differ while
    // names and values may not.
    EXPECT_EQ(boost::json::parse(ours.at("body").as_string()), boost::json::parse(sdk.at("body").as_string()));
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::line

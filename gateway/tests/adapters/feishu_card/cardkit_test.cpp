// The CardKit requests against the fake open platform, and the one
// classification of their answers.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "gateway/src/adapters/feishu_card/card.hpp"
#include "gateway/tests/adapters/feishu_card/card_fixture.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

// Takes over the shared fixture unchanged, whose set-up resets the fake, so each test starts with
// no recorded requests.
class CardkitFixture : public CardFixture {};

// Nothing is scripted, so the fake gives its default answer with a new card id; the recorded
// request is then compared field by field.
TEST_F(CardkitFixture, CreateSendsTheStreamingCardAsAJsonString) {
  const CreatedCard made = rt.block_on(create_streaming_card(api, token, "**hi**"));
  ASSERT_TRUE(made.card_id) << debug_form(made.failure);
  EXPECT_TRUE(made.card_id->starts_with("card_"));
  const auto req = only_request();
  EXPECT_EQ(req.at("method").as_string(), "POST");
  EXPECT_EQ(req.at("target").as_string(), "/open-apis/cardkit/v1/cards");
  EXPECT_EQ(header_of(req, "authorization"), "Bearer t-secret-token");
  EXPECT_EQ(header_of(req, "content-type"), "application/json; charset=utf-8");
  const std::string card = base::json::to_sorted_json(markdown_to_card_v2("**hi**", true));
  // The card document is serialized and then quoted as a JSON string, so its quotes arrive escaped
  // under "data". The expected text is built with the same card function, which leaves only the
  // envelope under test here.
  EXPECT_EQ(req.at("body").as_string(), R"({"data":)" + base::json::json_string(card) + R"(,"type":"card_json"})")
      << "the card went as an object, or the keys are out of order";
}

struct CreateCase {
  const char* fault;
  boost::json::object answer;
  CardOutcome failure;
  // Whether a warning is expected. Some failures are only returned, such as a success answer that
  // lacks the card id.
  bool warned;
};

TEST_F(CardkitFixture, CreateFailuresByAnswer) {
  // Success needs a 2xx status, an integer code of 0 and a card id. The status alone can fail the
  // call: 400 with code 0 stays a failure that carries code 0. A code that is no signed 64-bit
  // integer is reported as -1; the string "0" is one such, and so is 9223372036854775808, one
  // above the largest value.
  const std::vector<CreateCase> cases = {
      {"a 2xx answer without data gave a card", answer(200, {{"code", 0}}),
       CardOutcome::failed(0, "create: response missing data.card_id"), false},
      {"a 400 with code 0 was taken for success", answer(400, {{"code", 0}, {"msg", "bad"}}),
       CardOutcome::failed(0, "bad"), true},
      {"a refusal lost its code and msg", answer(200, {{"code", 99991}, {"msg", "no perm"}}),
       CardOutcome::failed(99991, "no perm"), true},
      {"a code given as a string was read", answer(200, {{"code", "0"}, {"data", {{"card_id", "c"}}}}),
       CardOutcome::failed(-1, ""), true},
      {"a code beyond the signed range was read", answer(200, {{"code", 9223372036854775808ull}}),
       CardOutcome::failed(-1, ""), true},
      {"429 not reported as rate limited", answer(429, "not json"), CardOutcome::rate_limited(), false},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left in the fake before the next answer is scripted.
    fake().reset();
    script("create", c.answer);
    LogLines logs;
    const CreatedCard made = rt.block_on(create_streaming_card(api, token, "x"));
    EXPECT_FALSE(made.card_id) << c.fault;
    EXPECT_EQ(made.failure, c.failure) << c.fault << ": " << debug_form(made.failure);
    // Compares both ways, so an unexpected warning fails as surely as a missing one.
    EXPECT_EQ(logs.has("feishu create card failed"), c.warned) << c.fault;
  }
}

TEST_F(CardkitFixture, CreateTransportAndBodyErrors) {
  script("create", answer(200, "{oops"));
  CreatedCard made = rt.block_on(create_streaming_card(api, token, "x"));
  EXPECT_EQ(made.failure.code, 0);
  // Only the prefix is fixed; what follows is the parser's own wording.
  EXPECT_TRUE(made.failure.message.starts_with("create: bad response body: ")) << made.failure.message;
  // This client has nothing to connect to, so the failure arises before there is a status or a
  // body, and it is still returned as an outcome and not thrown.
  made = rt.block_on(create_streaming_card(unreachable, token, "x"));
  EXPECT_EQ(made.failure.kind, CardOutcome::Kind::Failed);
  EXPECT_TRUE(made.failure.message.starts_with("create: request error: ")) << made.failure.message;
}

TEST_F(CardkitFixture, SendCardMessageAsReplyOrIntoTheChat) {
  LogLines logs;
  // With a quoted message the request goes to that message's reply route, and the chat id appears
  // in neither the target nor the body.
  auto id = rt.block_on(send_card_message(api, token, "oc_chat", std::string("om_quoted"), "card_7"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("om_reply"));
  auto req = only_request();
  EXPECT_EQ(req.at("target").as_string(), "/open-apis/im/v1/messages/om_quoted/reply");
  EXPECT_EQ(req.at("body").as_string(),
            R"({"content":"{\"data\":{\"card_id\":\"card_7\"},\"type\":\"card\"}","msg_type":"interactive"})")
      << "a reply carried receive_id, or the content is not a string";
  // only_request expects exactly one recorded request, so the first send has to be cleared before
  // the second.
  fake().reset();
  id = rt.block_on(send_card_message(api, token, "oc_chat", std::nullopt, "card_7"));
  ASSERT_TRUE(id);
  req = only_request();
  // Without a quoted message the chat is named twice over: the query gives the type of the id and
  // the body gives the id itself.
  EXPECT_EQ(req.at("target").as_string(), "/open-apis/im/v1/messages?receive_id_type=chat_id");
  EXPECT_EQ(req.at("body").as_string(), R"({"content":"{\"data\":{\"card_id\":\"card_7\"},\"type\":\"card\"}",)"
                                        R"("msg_type":"interactive","receive_id":"oc_chat"})");
  // The closing quote is left out on purpose of the match: the fake completes the id after
  // "om_sent".
  EXPECT_TRUE(logs.has(R"(message_id=Some("om_sent)")) << logs.all();
}

TEST_F(CardkitFixture, SendCardMessageFailuresGiveNothing) {
  LogLines logs;
  // A 2xx status is logged as sent even with a refusal code in the body. The missing message id is
  // what makes the result empty, and the log shows it as None.
  script("send", answer(200, {{"code", 230001}, {"msg", "denied"}}));
  EXPECT_FALSE(rt.block_on(send_card_message(api, token, "oc", std::nullopt, "c")));
  EXPECT_TRUE(logs.has("feishu card message sent")) << "a 2xx answer without an id was not logged";
  EXPECT_TRUE(logs.has("message_id=None"));
  script("send", answer(500, boost::json::string(std::string(5000, 'e'))));
  EXPECT_FALSE(rt.block_on(send_card_message(api, token, "oc", std::nullopt, "c")));
  EXPECT_TRUE(logs.has("feishu send card message failed"));
  EXPECT_TRUE(logs.has("500 Internal Server Error")) << "the status is not in its display form";
  // The body has 5000 equal characters, so a run of 4097 in a line would mean that more than 4096
  // bytes were logged.
  EXPECT_FALSE(logs.has(std::string(4097, 'e'))) << "an error body over 4096 bytes reached the log";
  EXPECT_FALSE(rt.block_on(send_card_message(unreachable, token, "oc", std::nullopt, "c")));
  EXPECT_TRUE(logs.has("feishu send card message request failed"));
  // The capture spans all three sends, so the token is looked for in the lines of the refusal, the
  // server error and the transport failure alike.
  EXPECT_FALSE(logs.has("t-secret-token")) << "the token reached a log line";
}

TEST_F(CardkitFixture, FinishPutsTheFinalCardWithItsSequence) {
  // The id holds slashes and dots. If it were not encoded, they would change the path; as one
  // segment the slashes become %2F and the dots stay.
  const CardOutcome out = rt.block_on(finish_card_stream(api, token, "card/../x", "done", 3));
  EXPECT_EQ(out, CardOutcome::updated()) << debug_form(out);
  const auto req = only_request();
  EXPECT_EQ(req.at("method").as_string(), "PUT");
  EXPECT_EQ(req.at("target").as_string(), "/open-apis/cardkit/v1/cards/card%2F..%2Fx")
      << "the card id was not encoded as one path segment";
  // The closing card is the non-streaming document, which is what ends the streaming mode, since
  // the update replaces the whole card.
  const std::string card = base::json::to_sorted_json(markdown_to_card_v2("done", false));
  EXPECT_EQ(req.at("body").as_string(),
            R"({"card":{"data":)" + base::json::json_string(card) + R"(,"type":"card_json"},"sequence":3})");
  // The message starts with the operation's own name, "finish" here and "create" above, so a
  // failure can be traced to its request.
  const CardOutcome failed = rt.block_on(finish_card_stream(unreachable, token, "c", "done", 4));
  EXPECT_TRUE(failed.message.starts_with("finish: request error: ")) << failed.message;
}

lib::JsonAnswer json_answer(int status, std::string body) {
  base::http::Response r;
  r.status = status;
  r.body = std::move(body);
  // Read from r.body and not from the parameter, which has been moved from by now.
  r.total_body_bytes = r.body.size();
  return lib::read_json_answer(std::move(r));
}

struct ClassifyCase {
  const char* fault;
  int status;
  std::string body;
  CardOutcome outcome;
  const char* log;  // the warning expected, or nullptr for none
};

TEST(Classify, AnswersToOutcomes) {
  // The 429 row has a broken body to show that the status is judged before the body is parsed.
  // After that, only a 2xx status together with an integer code 0 is an update: 500 with code 0
  // fails, and so does 200 with code 7. A missing code and 0.0 both become -1, a negative code is
  // kept, and a msg that is not a string becomes empty.
  const std::vector<ClassifyCase> cases = {
      {"429 read the body", 429, "{oops", CardOutcome::rate_limited(), "feishu cardkit rate limited (429)"},
      {"code 0 with 2xx not updated", 204, R"({"code":0})", CardOutcome::updated(), nullptr},
      {"the status ignored", 500, R"({"code":0,"msg":"boom"})", CardOutcome::failed(0, "boom"),
       "feishu cardkit op failed"},
      {"the code ignored", 200, R"({"code":7,"msg":"m"})", CardOutcome::failed(7, "m"), "feishu cardkit op failed"},
      {"a missing code taken for 0", 200, R"({"msg":"m"})", CardOutcome::failed(-1, "m"), "feishu cardkit op failed"},
      {"a float code taken for an integer", 200, R"({"code":0.0})", CardOutcome::failed(-1, ""),
       "feishu cardkit op failed"},
      {"a msg that is no string kept", 400, R"({"code":1,"msg":5})", CardOutcome::failed(1, ""),
       "feishu cardkit op failed"},
      {"a negative code lost", 200, R"({"code":-5})", CardOutcome::failed(-5, ""), "feishu cardkit op failed"},
  };
  for (const auto& c : cases) {
    LogLines logs;
    // The operation name does not affect the outcome in these rows; it only has to appear in the
    // warning.
    EXPECT_EQ(classify("update_content", json_answer(c.status, c.body)), c.outcome) << c.fault;
    if (c.log) {
      EXPECT_TRUE(logs.has(c.log)) << c.fault;
      EXPECT_TRUE(logs.has("op=update_content")) << c.fault;
    } else {
      EXPECT_FALSE(logs.has("feishu cardkit")) << c.fault;
    }
  }
  // An unreadable body gives a failure with code 0, so success must be read from the kind of
  // outcome and not from the code.
  const CardOutcome bad = classify("finish_card_update", json_answer(200, "<html>"));
  EXPECT_EQ(bad.code, 0);
  EXPECT_TRUE(bad.message.starts_with("finish_card_update: bad response body: ")) << bad.message;
}

TEST(Classify, DebugForms) {
  EXPECT_EQ(debug_form(CardOutcome::updated()), "Updated");
  EXPECT_EQ(debug_form(CardOutcome::rate_limited()), "RateLimited");
  // The message is quoted and its inner quotes are escaped, so the form stays on one line and
  // unambiguous in a log.
  EXPECT_EQ(debug_form(CardOutcome::failed(-1, "a \"b\"")), R"(Failed { code: -1, message: "a \"b\"" })");
  EXPECT_EQ(status_display(400), "400 Bad Request");
  // A status without a registered name still gives a readable text after its number.
  EXPECT_EQ(status_display(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu_card

// Reply handling against the fake open platform: routing and refusals,
// posts and chunks with their fallbacks, cards first in mode Card, edits of
// posts and cards, promotion, deletes and reactions, and the responses.
#include <boost/json.hpp>

#include <string>
#include <vector>

#include "gateway/src/adapters/feishu/edits.hpp"
#include "gateway/src/adapters/feishu/reply.hpp"
#include "gateway/src/adapters/feishu_card/registry.hpp"
#include "gateway/tests/adapters/feishu/reply_fixture.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

// Drives handle_reply with one reply at a time and looks at both ends: the requests the fake
// recorded and the response that came out on the tap. handle() blocks until the coroutine is done,
// so the recorded calls are complete when it returns. calls() leaves out token requests, so a new
// adapter's first reply shows just its message and card calls.
class HandleReplyFixture : public ReplyFixture {
 protected:
  // reply_to is the message a command acts on, such as the post to edit or delete. The quoted
  // message and the thread are separate fields, left unset here; a test that needs them sets them
  // on the returned reply.
  schema::GatewayReply reply(std::string text, std::optional<std::string> command = std::nullopt,
                             std::string reply_to = "") {
    schema::GatewayReply r;
    r.platform = "feishu";
    r.channel.id = "oc_chat";
    r.content.text = std::move(text);
    r.command = std::move(command);
    r.reply_to = std::move(reply_to);
    r.request_id = "req-1";
    return r;
  }
  // Takes the adapter as an argument because the card mode comes from the config it is made with.
  // A test of another mode makes its own adapter and still uses the same runtime, fake and tap.
  void handle(const schema::GatewayReply& r, const std::shared_ptr<FeishuAdapter>& a) {
    rt.block_on(handle_reply(r, *a, tap.channel));
  }
  void handle(const schema::GatewayReply& r) { handle(r, adapter); }
  // The one response published, or null.
  boost::json::value response() { return tap.next(rt, std::chrono::milliseconds(100)); }
  // Takes one response off the tap, so it is called once for a handled reply; a second call would
  // wait for another response. The message id and error are compared as JSON values, so passing
  // nullptr demands a JSON null. thread_id has to be null even when the reply named a thread.
  void expect_response(bool success, boost::json::value message_id, boost::json::value error, const char* fault) {
    const auto got = response();
    ASSERT_TRUE(got.is_object()) << fault << ": no response";
    EXPECT_EQ(got.at("success"), success) << fault;
    EXPECT_EQ(got.at("message_id"), message_id) << fault;
    EXPECT_EQ(got.at("error"), error) << fault;
    EXPECT_TRUE(got.at("thread_id").is_null()) << fault;
  }
  // Keeps the order in which the requests arrived. The target is matched by prefix, so the
  // messages path also finds replies to a message and targets with a query. The body must be a
  // JSON object, or the parse throws and the test fails.
  std::vector<boost::json::object> bodies_to(std::string_view method, std::string_view prefix) {
    std::vector<boost::json::object> out;
    for (const auto& r : api_requests())
      if (r.at("method").as_string() == method && std::string_view(r.at("target").as_string()).starts_with(prefix))
        out.push_back(boost::json::parse(r.at("body").as_string()).as_object());
    return out;
  }
  // The key is the id that later commands name, while message_id is the card's own message on the
  // platform. Tests give the two different values to see which one a call uses. It works on the
  // fixture's adapter, not on one a test makes for itself.
  void register_card(const std::string& key, const std::string& card_id, const std::string& message_id) {
    adapter->streams->lock().promote(key, card_id, message_id, "old");
  }

  std::shared_ptr<FeishuAdapter> adapter = make_adapter();
  EventTap tap;
};

// An accepted id becomes a segment of a request path, so the shape admits no slash, dot or hyphen.
// The prefix is case-sensitive and a non-ASCII letter does not count as a letter.
TEST(MessageIdShape, FourTo128LettersDigitsUnderscores) {
  struct Row {
    std::string id;
    bool ok;
  };
  // The bounds count the prefix: 3 + 125 = 128 bytes is the longest id that passes, 3 + 126 = 129
  // is one too many, and the bare prefix with its 3 bytes is one short.
  for (const Row& r : {Row{"om_a", true}, Row{"om_" + std::string(125, 'x'), true}, Row{"om_", false},
                       Row{"om_" + std::string(126, 'x'), false}, Row{"om_a-b", false}, Row{"om_a/../b", false},
                       Row{"unified_17f3a", false}, Row{"OM_abc", false}, Row{"om_é", false}, Row{"", false}})
    EXPECT_EQ(is_valid_feishu_message_id(r.id), r.ok) << r.id;
}

// The target is checked before any message call is made. All four commands then publish a failure,
// the reactions too, although a reaction with a valid target publishes nothing, as the Reactions
// test shows.
TEST_F(HandleReplyFixture, CommandsWithABadTargetDoNothing) {
  struct Row {
    const char* fault;
    std::string command;
    std::string target;
    const char* log;
  };
  // The log texts are searched for as parts of a line. The draft row has its own text because that
  // id gets the same response as the others but a different log line.
  const std::vector<Row> rows = {
      {"a made-up id was edited", "edit_message", "unified_17f3a9", "message_id failed shape validation"},
      {"a 129-byte id was deleted", "delete_message", "om_" + std::string(126, 'x'), "failed shape validation"},
      {"a hyphen passed into a reaction path", "add_reaction", "om_a-b", "failed shape validation"},
      {"\"om_\" alone passed", "remove_reaction", "om_", "failed shape validation"},
      {"the draft placeholder warned", "edit_message", "draft", "draft placeholder has no real message_id"},
  };
  for (const auto& r : rows) {
    LogLines logs;
    handle(reply("\U0001F440", r.command, r.target));
    EXPECT_TRUE(calls().empty()) << r.fault;
    EXPECT_TRUE(logs.has(r.log)) << r.fault << "\n" << logs.all();
    expect_response(false, nullptr, "invalid message_id format", r.fault);
  }
  // Repeats the draft row with new log lines to check the level alone: the placeholder is refused
  // like any bad id, yet without a warning.
  LogLines logs;
  handle(reply("x", "edit_message", "draft"));
  EXPECT_FALSE(logs.has("WARN")) << "the draft placeholder logged a warning";
  EXPECT_TRUE(response().is_object());
}

// Three outcomes that are easy to mix up. Two known but unsupported commands end silently, with
// neither call nor response, and the target om_abc is well formed, so its shape is not the reason.
// A command the handler does not know is ignored as a command and its text goes out as an ordinary
// message.
TEST_F(HandleReplyFixture, UnsupportedAndUnknownCommands) {
  handle(reply("topic", "create_topic"));
  handle(reply("r", "set_reaction", "om_abc"));
  EXPECT_TRUE(calls().empty()) << "an unsupported command made a call";
  EXPECT_TRUE(response().is_null()) << "an unsupported command wrote a response";
  handle(reply("the agent failed", "agent_error"));
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /open-apis/im/v1/messages?receive_id_type=chat_id"})
      << "another command was not sent as a message";
  const auto got = response();
  EXPECT_TRUE(got.at("success").as_bool());
  EXPECT_TRUE(std::string_view(got.at("message_id").as_string()).starts_with("om_sent"));
}

// The limit is inclusive: 4000 bytes stay one post. 9000 bytes are cut into 4000 + 4000 + 1000,
// and an empty text still makes one post, not zero chunks.
TEST_F(HandleReplyFixture, OnePostUpToTheLimitThenChunks) {
  const std::string exact(4000, 'a');
  handle(reply(exact));
  ASSERT_EQ(calls().size(), 1u) << "a text of exactly the limit was split";
  EXPECT_TRUE(response().at("success").as_bool());
  // Clears the recorded requests so that the counts below cover the second reply alone.
  fake().reset();
  handle(reply(std::string(9000, 'b')));
  const auto posts = bodies_to("POST", "/open-apis/im/v1/messages");
  ASSERT_EQ(posts.size(), 3u) << "9000 bytes at 4000 not three chunks";
  std::vector<std::size_t> sizes;
  for (const auto& p : posts) {
    // The content field is itself JSON held in a string, so it needs a second parse. The text
    // checked is the first element of the first paragraph of each chunk.
    const auto doc = boost::json::parse(p.at("content").as_string());
    sizes.push_back(doc.at("zh_cn").at("content").at(0).at(0).at("text").as_string().size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4000, 4000, 1000}));
  const auto got = response();
  EXPECT_TRUE(got.at("success").as_bool());
  EXPECT_TRUE(std::string_view(got.at("message_id").as_string()).starts_with("om_sent")) << "not the last chunk's id";
  fake().reset();
  handle(reply(""));
  EXPECT_EQ(calls().size(), 1u) << "an empty text was not sent as one post";
  response();
}

// The fake makes up the id, so the test reads it from the response and then asks the adapter's own
// dedupe about it. A message sent by this adapter thus counts as seen before any event about it
// arrives.
TEST_F(HandleReplyFixture, SentIdsAreRememberedAsDuplicates) {
  handle(reply("hello"));
  const auto got = response();
  const std::string id(got.at("message_id").as_string());
  EXPECT_TRUE(adapter->dedupe().is_duplicate(id)) << "an id Feishu gave was not remembered";
}

// A failed quote gets one more try without the quote, and with a thread set that plain send is
// again a reply, this time to the thread's message. Without a quote there is no other route to
// take, so the first failure is final.
TEST_F(HandleReplyFixture, QuotedPostFallsBackToTheThread) {
  auto r = reply("answer");
  r.quote_message_id = "om_quote";
  r.channel.thread_id = "om_thread";
  // One scripted answer covers one call. Both calls here are of the reply kind: the first takes
  // the 500, the second gets the fake's usual success.
  script("reply", {fake_answer(500, {{"code", 1}})});
  LogLines logs;
  handle(r);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /open-apis/im/v1/messages/om_quote/reply",
                                               "POST /open-apis/im/v1/messages/om_thread/reply"}));
  EXPECT_TRUE(logs.has("reply-to failed, falling back to plain send"));
  EXPECT_TRUE(response().at("success").as_bool());
  fake().reset();
  auto plain = reply("answer");
  script("send", {fake_answer(500, {{"code", 1}})});
  handle(plain);
  EXPECT_EQ(calls().size(), 1u) << "a failed post without a quote was retried";
  expect_response(false, nullptr, "send_post_message failed", "single post failure");
}

// A failed chunk does not stop the ones after it. With the second of three failing, the response
// is a failure that counts 2/3 and still names the last delivered message, om_c3.
TEST_F(HandleReplyFixture, ChunksCountedWithTheirFallback) {
  script("send", {fake_answer(200, {{"code", 0}, {"data", {{"message_id", "om_c1"}}}}), fake_answer(500, "down"),
                  fake_answer(200, {{"code", 0}, {"data", {{"message_id", "om_c3"}}}})});
  handle(reply(std::string(9000, 'x')));
  expect_response(false, "om_c3", "chunked send delivered 2/3 chunks", "a failed chunk");
  fake().reset();
  auto r = reply(std::string(9000, 'x'));
  r.quote_message_id = "om_quote";
  // All three quoted sends fail here and each chunk goes out again without the quote, which makes
  // 3 + 3 = 6 calls. A chunk counts as delivered when its plain send succeeds, so the response
  // reports success.
  script("reply", {fake_answer(500, ""), fake_answer(500, ""), fake_answer(500, "")});
  handle(r);
  const auto c = calls();
  ASSERT_EQ(c.size(), 6u) << "the chunks were not sent again without the quote";
  EXPECT_EQ(c[3], "POST /open-apis/im/v1/messages?receive_id_type=chat_id") << "no thread: the retry goes to the chat";
  EXPECT_TRUE(response().at("success").as_bool());
}

// Unlike a bad command target, a bad quote id does not refuse the reply: the id is dropped and the
// text still goes out. It is dropped before the first send, so this is not the fallback path and
// the first call already goes to the thread.
TEST_F(HandleReplyFixture, BadReplyTargetsAreNotUsed) {
  auto r = reply("answer");
  r.quote_message_id = "om_x/../../open-apis/auth";
  r.channel.thread_id = "om_thread";
  LogLines logs;
  handle(r);
  EXPECT_EQ(calls(), std::vector<std::string>{"POST /open-apis/im/v1/messages/om_thread/reply"})
      << "a quote id that fails the shape reached the path";
  EXPECT_TRUE(logs.has("feishu: reply target failed shape validation; sending without it"));
  EXPECT_FALSE(logs.has("reply-to failed")) << "the unused quote was retried";
  response();
}

// The token answer has status 200 and is refused by the code in its body. The reply ends there
// without a message call, and the response carries the token error's own text. The log may mention
// the failure but not the app secret.
TEST_F(HandleReplyFixture, TokenFailureAnswersWithItsText) {
  script("token", {fake_answer(200, {{"code", 10014}, {"msg", "app secret invalid"}})});
  LogLines logs;
  handle(reply("x"));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(logs.has("feishu: cannot get token for reply"));
  const auto got = response();
  EXPECT_TRUE(std::string_view(got.at("error").as_string()).starts_with("token error: feishu token refresh error: code=10014"))
      << got;
  EXPECT_FALSE(logs.has("app-secret-value"));
}

// 9000 bytes would be three posts; in mode Card they make one card, created first and then sent as
// a message that refers to it. The session starts at sequence 0, so that the first update can
// carry 1.
TEST_F(HandleReplyFixture, ModeCardSendsOneCardOrFallsBackToChunks) {
  auto c = config();
  c.card_streaming_mode = StreamingMode::Card;
  auto carded = make_adapter(c);
  const std::string long_text(9000, 'z');
  handle(reply(long_text), carded);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /open-apis/cardkit/v1/cards",
                                               "POST /open-apis/im/v1/messages?receive_id_type=chat_id"}))
      << "a long text in mode Card was not one card";
  const auto got = response();
  const std::string card_msg(got.at("message_id").as_string());
  // The guard must outlive s, which points into the sessions it protects.
  auto locked = carded->streams->lock();
  const auto* s = locked.get_mut(card_msg);
  ASSERT_NE(s, nullptr) << "the card was not registered under its message id";
  EXPECT_EQ(s->text, long_text);
  EXPECT_EQ(s->message_id, card_msg);
  EXPECT_EQ(s->sequence, 0u);
}

// Covers both places where a first card can fail. If the create fails, no card message is sent and
// the text goes out as chunks, 3 for 9000 bytes. If the create succeeds but its message fails, the
// text follows as a post.
TEST_F(HandleReplyFixture, ModeCardCreateFailureSendsPosts) {
  auto c = config();
  c.card_streaming_mode = StreamingMode::Card;
  auto carded = make_adapter(c);
  script("create", {fake_answer(429, "")});
  LogLines logs;
  handle(reply(std::string(9000, 'z')), carded);
  EXPECT_TRUE(logs.has("feishu initial card create failed; post fallback"));
  EXPECT_TRUE(logs.has("outcome=RateLimited"));
  EXPECT_EQ(bodies_to("POST", "/open-apis/im/v1/messages").size(), 3u) << "the fallback did not send chunks";
  EXPECT_TRUE(response().at("success").as_bool());
  fake().reset();
  // Covers the first send, which is the card's message; the post after it succeeds.
  script("send", {fake_answer(500, "")});
  handle(reply("short"), carded);
  EXPECT_TRUE(logs.has("feishu initial card send failed; post fallback"));
  EXPECT_EQ(bodies_to("POST", "/open-apis/im/v1/messages").size(), 2u) << "the card message, then one post";
  response();
}

// Once a session exists for an id, edits of that id go to the card's text element instead of the
// post. The response still names the id the caller used, not the card's own message.
TEST_F(HandleReplyFixture, CardEditsUpdateTheElementWithRisingSequences) {
  register_card("om_post", "card_9", "om_cardmsg");
  handle(reply("```\n| a |\n|---|\n| 1 |\n```", "edit_message", "om_post"));
  expect_response(true, "om_post", nullptr, "first card edit");
  handle(reply("v2", "edit_message", "om_post"));
  expect_response(true, "om_post", nullptr, "second card edit");
  EXPECT_EQ(calls(), (std::vector<std::string>{"PUT /open-apis/cardkit/v1/cards/card_9/elements/md_stream/content",
                                               "PUT /open-apis/cardkit/v1/cards/card_9/elements/md_stream/content"}))
      << "a card edit went to the post";
  const auto bodies = bodies_to("PUT", "/open-apis/cardkit/");
  EXPECT_EQ(bodies[0].at("content").as_string(), "| a |\n|---|\n| 1 |") << "the table fence was not removed";
  EXPECT_EQ(bodies[0].at("sequence").as_int64(), 1);
  EXPECT_EQ(bodies[1].at("sequence").as_int64(), 2);
  // Compares the raw text, because a comparison of parsed objects would not notice a change in key
  // order.
  EXPECT_EQ(api_requests()[0].at("body").as_string(), R"({"content":"| a |\n|---|\n| 1 |","sequence":1})")
      << "the keys are out of order";
  EXPECT_EQ(adapter->streams->lock().get_mut("om_post")->text, "v2");
  // A 429 is treated as a skipped update, not a failure: the response is a success and the session
  // stays, which the next lines rely on when they mark it finished.
  script("element", {fake_answer(429, "")});
  handle(reply("v3", "edit_message", "om_post"));
  expect_response(true, "om_post", nullptr, "a rate-limited update");
  // The guard is a temporary that ends with this statement, so the lock is free again before
  // handle() needs the sessions.
  adapter->streams->lock().get_mut("om_post")->finished = true;
  fake().reset();
  handle(reply("v4", "edit_message", "om_post"));
  EXPECT_TRUE(calls().empty()) << "a finished card was updated";
  expect_response(true, "om_post", nullptr, "finished card");
}

// When an update fails for a reason other than the rate limit, the session is dropped, the card's
// message is deleted and the edit's whole text is sent as a new message in the thread. The
// response reports how that resend went, not the failed update.
TEST_F(HandleReplyFixture, FailedCardUpdateResendsTheTextAsPosts) {
  register_card("om_post", "card_9", "om_cardmsg");
  script("element", {fake_answer(400, {{"code", 300309}, {"msg", "sequence"}})});
  LogLines logs;
  auto r = reply("the whole text", "edit_message", "om_post");
  r.channel.thread_id = "om_thread";
  handle(r);
  EXPECT_EQ(calls(), (std::vector<std::string>{"PUT /open-apis/cardkit/v1/cards/card_9/elements/md_stream/content",
                                               "DELETE /open-apis/im/v1/messages/om_cardmsg",
                                               "POST /open-apis/im/v1/messages/om_thread/reply"}))
      << "the card's message was deleted and its text lost";
  EXPECT_TRUE(logs.has("feishu card update failed; dropping session"));
  EXPECT_EQ(adapter->streams->lock().get_mut("om_post"), nullptr) << "the session stayed";
  const auto got = response();
  EXPECT_TRUE(got.at("success").as_bool()) << "the response did not report the resend";

  // With the fallback switched off, the old card message stays and nothing is resent, so the
  // update's code 7 reaches the response. The session is dropped in this case too.
  auto c = config();
  c.card_fallback_to_post = false;
  auto keep = make_adapter(c);
  keep->streams->lock().promote("om_post", "card_9", "om_cardmsg", "old");
  fake().reset();
  // Status 200 with a code other than 0 counts as a failure as well.
  script("element", {fake_answer(200, {{"code", 7}, {"msg", "bad"}})});
  handle(reply("x", "edit_message", "om_post"), keep);
  EXPECT_EQ(calls().size(), 1u) << "without the fallback something beyond the update was sent";
  expect_response(false, nullptr, "card_update_failed: 7", "update failure without fallback");
  EXPECT_EQ(keep->streams->lock().get_mut("om_post"), nullptr);
}

// Without a session, plain text edits the post in place, while a code fence turns the post into a
// card. The post is deleted last, after the card's message exists, so a failure on the way leaves
// something to edit. The session is kept under the old post's id, because callers go on naming
// that one.
TEST_F(HandleReplyFixture, PostEditsAndPromotion) {
  handle(reply("plain", "edit_message", "om_post"));
  EXPECT_EQ(calls(), std::vector<std::string>{"PUT /open-apis/im/v1/messages/om_post"});
  expect_response(true, "om_post", nullptr, "post edit");
  fake().reset();
  auto r = reply("```sh\nls\n```", "edit_message", "om_post");
  r.channel.thread_id = "om_thread";
  handle(r);
  EXPECT_EQ(calls(), (std::vector<std::string>{"POST /open-apis/cardkit/v1/cards",
                                               "POST /open-apis/im/v1/messages/om_thread/reply",
                                               "DELETE /open-apis/im/v1/messages/om_post"}))
      << "a text that asks for a card was not promoted";
  expect_response(true, "om_post", nullptr, "promotion");
  {
    // The inner block gives the lock back before the next handle(), which has to take it to find
    // the card.
    auto locked = adapter->streams->lock();
    const auto* s = locked.get_mut("om_post");
    ASSERT_NE(s, nullptr) << "the card was not registered under the post's id";
    EXPECT_TRUE(s->message_id.starts_with("om_reply"));
  }
  fake().reset();
  handle(reply("next", "edit_message", "om_post"));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(calls()[0].starts_with("PUT /open-apis/cardkit/v1/cards/card_")) << "the next edit missed the card";
  response();
}

// A failed card send falls back to editing the post, which still exists at that point. A token
// error has no such fallback, since the edit would need a token too, and it ends the reply before
// any call.
TEST_F(HandleReplyFixture, PromotionFallbacks) {
  script("send", {fake_answer(500, "")});
  LogLines logs;
  handle(reply("```\ncode\n```", "edit_message", "om_p1"));
  EXPECT_TRUE(logs.has("feishu card promote: send failed; post-edit fallback"));
  EXPECT_EQ(calls().back(), "PUT /open-apis/im/v1/messages/om_p1") << "the post was not edited instead";
  expect_response(true, "om_p1", nullptr, "send failure fallback");
  fake().reset();
  script("token", {fake_answer(200, {{"code", 1}})});
  // The first adapter already holds a token from the reply above and would not ask for another, so
  // the scripted token failure needs a new adapter.
  auto fresh = make_adapter();
  handle(reply("```\ncode\n```", "edit_message", "om_p2"), fresh);
  EXPECT_TRUE(calls().empty()) << "a promotion without a token created a card or edited the post";
  const auto got = response();
  EXPECT_TRUE(std::string_view(got.at("error").as_string()).starts_with("token error: ")) << got;
}

// A post marked as capped is not edited any more. In the default mode even plain text then becomes
// a card. In mode Off that way is closed, so the edit is refused without a call, even for a text
// with a code fence.
TEST_F(HandleReplyFixture, EditCapPromotesUnlessModeOff) {
  adapter->edit_counts->mark_edit_cap("om_capped");
  handle(reply("plain", "edit_message", "om_capped"));
  EXPECT_EQ(calls().front(), "POST /open-apis/cardkit/v1/cards") << "a capped post was not promoted in mode Auto";
  expect_response(true, "om_capped", nullptr, "cap promotion");
  auto c = config();
  c.card_streaming_mode = StreamingMode::Off;
  auto off = make_adapter(c);
  // The mark is set again because edit counts belong to the adapter and this is a new one.
  off->edit_counts->mark_edit_cap("om_capped");
  fake().reset();
  handle(reply("```\nfence\n```", "edit_message", "om_capped"), off);
  EXPECT_TRUE(calls().empty()) << "mode Off promoted or edited a capped post";
  expect_response(false, nullptr, "edit_cap_reached", "cap in mode Off");
}

// With a session, the id is translated to the card's own message before the delete and the session
// goes as well. Without one, the id is deleted as given. A refused delete puts the HTTP status and
// the body into the response's error.
TEST_F(HandleReplyFixture, DeleteTakesTheCardsMessage) {
  register_card("om_post", "card_1", "om_cardmsg");
  handle(reply("", "delete_message", "om_post"));
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /open-apis/im/v1/messages/om_cardmsg"});
  EXPECT_EQ(adapter->streams->lock().get_mut("om_post"), nullptr);
  expect_response(true, nullptr, nullptr, "card delete");
  fake().reset();
  script("delete", {fake_answer(403, {{"code", 230027}})});
  handle(reply("", "delete_message", "om_other"));
  EXPECT_EQ(calls(), std::vector<std::string>{"DELETE /open-apis/im/v1/messages/om_other"});
  expect_response(false, nullptr, R"(HTTP 403 Forbidden: {"code":230027})", "failed delete");
}

// Reactions publish no response once their target is valid. Adding sends the platform's name for
// the emoji, and removing first lists the reactions of that name to find the id to delete.
TEST_F(HandleReplyFixture, Reactions) {
  LogLines logs;
  handle(reply("\U0001F44D", "add_reaction", "om_user"));
  ASSERT_EQ(calls(), std::vector<std::string>{"POST /open-apis/im/v1/messages/om_user/reactions"});
  EXPECT_EQ(api_requests()[0].at("body").as_string(), R"({"reaction_type":{"emoji_type":"THUMBSUP"}})");
  EXPECT_TRUE(response().is_null()) << "a reaction wrote a response";
  fake().reset();
  // Both commands meet the same unmapped emoji, but adding logs it and removing stays silent, so
  // the two together leave one line.
  handle(reply("\U0001F984", "add_reaction", "om_user"));
  handle(reply("\U0001F984", "remove_reaction", "om_user"));
  EXPECT_TRUE(calls().empty()) << "an unmapped emoji made a call";
  EXPECT_EQ(logs.count("feishu: no mapping for reaction emoji"), 1u) << "remove logged, or add did not";

  // Sets who the bot is, which changes the match: an item must now name the bot as operator and
  // have an id. The search passes the first three items, takes r_mine and does not go on to
  // r_later.
  adapter->bot_identity().open_id = "ou_bot";
  const boost::json::array items = {
      {{"reaction_id", "r_other"}, {"operator", {{"operator_id", {{"open_id", "ou_someone"}}}}}},
      {{"operator", {{"operator_id", {{"open_id", "ou_bot"}}}}}},  // no reaction id: passed over
      {{"reaction_id", "r_unnamed"}},                             // no operator: the bot is known
      {{"reaction_id", "r_mine"}, {"operator", {{"operator_id", {{"open_id", "ou_bot"}}}}}},
      {{"reaction_id", "r_later"}, {"operator", {{"operator_id", {{"open_id", "ou_bot"}}}}}},
  };
  script("reaction_list", {fake_answer(200, {{"code", 0}, {"data", {{"items", items}}}})});
  handle(reply("\U0001F440", "remove_reaction", "om_user"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"GET /open-apis/im/v1/messages/om_user/reactions?reaction_type=EYES",
                                               "DELETE /open-apis/im/v1/messages/om_user/reactions/r_mine"}))
      << "another user's or an unnamed reaction, or more than the first own one, was deleted";

  // A new adapter has not looked up its identity. An item that names any operator could be someone
  // else's and is passed over.
  auto unknown = make_adapter();
  fake().reset();
  const boost::json::array anon = {{{"reaction_id", "r_named"}, {"operator", {{"operator_id", {{"open_id", "ou_x"}}}}}},
                                   {{"reaction_id", "r_anon"}}};
  script("reaction_list", {fake_answer(200, {{"data", {{"items", anon}}}})});
  handle(reply("\U0001F440", "remove_reaction", "om_user"), unknown);
  EXPECT_EQ(calls().back(), "DELETE /open-apis/im/v1/messages/om_user/reactions/r_anon")
      << "while the bot is unknown only an item without an operator matches";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

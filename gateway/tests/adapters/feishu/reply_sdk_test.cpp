// The reply side's requests against the platform's own SDK: each call is
// made by the broker and by the SDK's Client (domain at the fake), and the
// two recorded requests must agree in method, path, query and JSON body.
#include <boost/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "gateway/src/adapters/feishu/post.hpp"
#include "gateway/src/adapters/feishu/reply.hpp"
#include "gateway/src/adapters/feishu_card/card.hpp"
#include "gateway/src/adapters/feishu_card/cardkit.hpp"
#include "gateway/tests/adapters/feishu/reply_fixture.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

class SdkReferenceFixture : public ReplyFixture {
 protected:
  // Initialised before SetUp runs. The clock and runtime it uses belong to the base class, which
  // is constructed earlier and destroyed later than this member.
  std::shared_ptr<FeishuAdapter> adapter = make_adapter();
  // Passed to the calls that take a token and to the SDK. Calls given only the adapter obtain
  // theirs through it, and because expect_same compares the authorization headers, that token has
  // to be this same one.
  base::log::Secret token{"t-fake-token"};
  EventTap tap;

  // The one request the broker's call made, then the SDK's for `reference`
  // (its content taken from the broker's body when `same_content`).
  std::pair<boost::json::object, boost::json::object> both(const std::function<void()>& broker,
                                                           boost::json::object reference, bool same_content = false) {
    // The record is cleared before each side's call, so each list holds one side's requests only.
    fake().reset();
    broker();
    auto mine = api_requests();
    // Fatal assertions need a function returning void, so a wrong count is recorded with EXPECT.
    // The empty pair returned next makes expect_same skip its comparison instead of reading
    // missing keys.
    EXPECT_EQ(mine.size(), 1u);
    if (mine.empty()) return {};
    // With the content copied over, the comparison rests on the method, path, query and the other
    // body fields.
    if (same_content)
      reference["content"] = boost::json::parse(mine[0].at("body").as_string()).at("content").as_string();
    fake().reset();
    reference["token"] = token.expose();
    // The fake makes the SDK call itself and the SDK's request comes back to the same fake, which
    // is why api_requests can read it afterwards.
    const auto outcome = fake().call("/__reference", reference);
    EXPECT_EQ(outcome.at("ok"), true) << boost::json::serialize(outcome);
    auto theirs = api_requests();
    EXPECT_EQ(theirs.size(), 1u);
    if (theirs.empty()) return {};
    return {mine[0], theirs[0]};
  }
  // Bodies are compared as parsed JSON, so key order and spacing do not matter; an empty body
  // becomes null, since parsing empty text would throw.
  static boost::json::value body_of(const boost::json::object& r) {
    const std::string_view b = r.at("body").as_string();
    return b.empty() ? boost::json::value(nullptr) : boost::json::parse(b);
  }
  // `bodies`: false for a DELETE, which the SDK sends with "{}" and the
  // broker without a body.
  void expect_same(const std::pair<boost::json::object, boost::json::object>& p, const char* what,
                   bool bodies = true) {
    const auto& [mine, theirs] = p;
    // One side is empty only after both has already recorded a failure.
    if (mine.empty() || theirs.empty()) return;
    EXPECT_EQ(mine.at("method"), theirs.at("method")) << what;
    EXPECT_EQ(mine.at("target"), theirs.at("target")) << what << ": path or query";
    if (bodies) {
      EXPECT_EQ(body_of(mine), body_of(theirs)) << what << ": body";
    } else {
      EXPECT_EQ(mine.at("body").as_string(), "") << what << ": a body without content";
    }
    EXPECT_EQ(mine.at("headers").at("authorization"), theirs.at("headers").at("authorization")) << what;
    // A request without a body is not held to a content type.
    if (!body_of(mine).is_null()) {
      EXPECT_EQ(mine.at("headers").at("content-type").as_string(), "application/json; charset=utf-8") << what;
    }
  }
  // The command is aimed at the message in reply_to, which is why the references below use
  // om_user1 and not the chat.
  schema::GatewayReply reaction(std::string command) {
    schema::GatewayReply r;
    r.platform = "feishu";
    r.channel.id = "oc_chat";
    r.command = std::move(command);
    r.reply_to = "om_user1";
    // The reaction is given as the emoji character U+1F525, while the platform takes a name; the
    // test expects it to arrive as FIRE.
    r.content.text = "\U0001F525";
    return r;
  }
};

TEST_F(SdkReferenceFixture, MessageCallsMatchTheSdk) {
  const feishu_card::OpenApi api = open_api(*adapter);
  const std::optional<std::string> no_target;
  const std::optional<std::string> target = std::string("om_target1");
  expect_same(both([&] { rt.block_on(send_post_message(api, token, "oc_chat1", no_target, "**hi** [a](b)")); },
                   {{"op", "message_create"}, {"receive_id", "oc_chat1"}, {"msg_type", "post"}}, true),
              "message.create");
  // The same function with a target has to switch to the reply call. The reference has no
  // receive_id, so the chat id must not turn up in the path, query or body.
  expect_same(both([&] { rt.block_on(send_post_message(api, token, "oc_chat1", target, "reply")); },
                   {{"op", "message_reply"}, {"message_id", "om_target1"}, {"msg_type", "post"}}, true),
              "message.reply");
  expect_same(both([&] { rt.block_on(edit_feishu_message(*adapter, "om_edit1", "new")); },
                   {{"op", "message_update"}, {"message_id", "om_edit1"}, {"msg_type", "post"}}, true),
              "message.update");
  expect_same(both([&] { rt.block_on(delete_feishu_message(*adapter, "om_gone1")); },
                   {{"op", "message_delete"}, {"message_id", "om_gone1"}}),
              "message.delete", false);
}

TEST_F(SdkReferenceFixture, ReactionCallsMatchTheSdk) {
  expect_same(both([&] { rt.block_on(handle_reply(reaction("add_reaction"), *adapter, tap.channel)); },
                   {{"op", "reaction_create"}, {"message_id", "om_user1"}, {"emoji_type", "FIRE"}}),
              "messageReaction.create");
  // The list and the delete: the list answers one reaction of the bot's.
  adapter->bot_identity().open_id = "ou_bot";
  // Removing a reaction takes the platform's id for it, so the broker first lists the reactions
  // and then deletes one. The entry's open_id equals the bot's identity set above, which marks r_1
  // as the bot's own.
  const boost::json::array items = {{{"reaction_id", "r_1"}, {"operator", {{"operator_id", {{"open_id", "ou_bot"}}}}}}};
  fake().reset();
  script("reaction_list", {fake_answer(200, {{"code", 0}, {"data", {{"items", items}}}})});
  rt.block_on(handle_reply(reaction("remove_reaction"), *adapter, tap.channel));
  const auto mine = api_requests();
  // Two requests per side do not fit both(), which expects one. The sides are gathered in turn and
  // compared by position: the list at 0, the delete at 1.
  ASSERT_EQ(mine.size(), 2u);
  fake().reset();
  fake().call("/__reference", boost::json::object{{"op", "reaction_list"}, {"message_id", "om_user1"},
                                                  {"emoji_type", "FIRE"}, {"token", token.expose()}});
  fake().call("/__reference", boost::json::object{{"op", "reaction_delete"}, {"message_id", "om_user1"},
                                                  {"reaction_id", "r_1"}, {"token", token.expose()}});
  const auto theirs = api_requests();
  ASSERT_EQ(theirs.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(mine[i].at("method"), theirs[i].at("method")) << i;
    EXPECT_EQ(mine[i].at("target"), theirs[i].at("target")) << i;
    EXPECT_EQ(mine[i].at("body").as_string(), "") << "a GET or DELETE carried a body";
  }
}

TEST_F(SdkReferenceFixture, CardkitCallsMatchTheSdk) {
  const feishu_card::OpenApi api = open_api(*adapter);
  // The card travels as a string holding JSON, and comparing bodies does not look inside strings.
  // Sorted keys give both sides the same text; the flag is true for a card still streaming and
  // false for a finished one.
  const std::string streaming = base::json::to_sorted_json(feishu_card::markdown_to_card_v2("draft", true));
  const std::string final_card = base::json::to_sorted_json(feishu_card::markdown_to_card_v2("done", false));
  expect_same(both([&] { rt.block_on(feishu_card::create_streaming_card(api, token, "draft")); },
                   {{"op", "card_create"}, {"data", streaming}}),
              "cardkit card.create");
  // The last argument must come out as the sequence field, 5 here.
  expect_same(both([&] { rt.block_on(feishu_card::finish_card_stream(api, token, "card_1", "done", 5)); },
                   {{"op", "card_update"}, {"card_id", "card_1"}, {"data", final_card}, {"sequence", 5}}),
              "cardkit card.update");
  // The call is given no element id, yet the reference names md_stream, so the broker has to
  // address that element by itself.
  expect_same(both([&] { rt.block_on(update_card_stream(api, token, "card_1", "more", 2)); },
                   {{"op", "element_content"}, {"card_id", "card_1"}, {"element_id", "md_stream"}, {"content", "more"},
                    {"sequence", 2}}),
              "cardkit cardElement.content");
  const std::optional<std::string> target = std::string("om_t1");
  // With a target set, the card goes out through the same reply call as a text post, differing in
  // its interactive msg_type and its content.
  expect_same(both([&] { rt.block_on(feishu_card::send_card_message(api, token, "oc_c", target, "card_1")); },
                   {{"op", "message_reply"}, {"message_id", "om_t1"}, {"msg_type", "interactive"}}, true),
              "interactive reply");
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

// Telegram reply delivery against the fake Bot API: the routing of the
// commands, chunks and rich messages, drafts, reactions and topics.
#include "gateway/src/adapters/telegram/reply.hpp"

#include "base/log/log.hpp"
#include "gateway/src/adapters/telegram/text.hpp"
#include "gateway/tests/adapters/telegram/telegram_support.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

using namespace testing;
using schema::GatewayReply;

// Success is read from `ok` in the body as well as from the status: a 200 with `ok` false counts
// as a failure in the tests below.
constexpr const char* kOk = R"({"ok":true,"result":{}})";

// The reply_to value steers the commands: edits and reactions take it as the target message id,
// and `draft` turns an edit into a draft. Thread and request ids stay unset, so a test that needs
// one sets it afterwards.
GatewayReply reply_of(std::string text, std::optional<std::string> command = std::nullopt,
                      std::string reply_to = "evt_1") {
  GatewayReply r;
  r.platform = "telegram";
  r.channel.id = "-100123";
  r.content.text = std::move(text);
  r.command = std::move(command);
  r.reply_to = std::move(reply_to);
  return r;
}

// Deliveries within one test build on each other: the bot's call log is not cleared between them
// and the reaction map is kept, so later counts include earlier calls.
class ReplyTest : public TelegramFixture {
 protected:
  // Blocks until the coroutine has finished, so a test can read the bot's calls on the next line.
  void deliver(const GatewayReply& r, bool rich = true) {
    run(handle_reply(api(), r, events_, reactions_, rich));
  }
  // Texts come in the order the bot received them; a call without a `text` string would throw
  // here.
  std::vector<std::string> texts_of(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : bot_.calls_of(method)) out.emplace_back(c.json().at("text").as_string());
    return out;
  }
  std::shared_ptr<lib::ReactionMap> reactions_ = std::make_shared<lib::ReactionMap>();
};

// The command `agent_error` has no handling of its own and must take the path of an ordinary
// message. With rich messages off, 5,000 characters go out as 4,096 and 904.
TEST_F(ReplyTest, AnOrdinaryMessageGoesOutInMarkdownChunks) {
  bot_.script("sendMessage", json_answer(200, kOk));
  GatewayReply r = reply_of(std::string(5000, 'a'), "agent_error");
  r.channel.thread_id = "7";
  deliver(r, false);
  const auto calls = bot_.calls_of("sendMessage");
  ASSERT_EQ(calls.size(), 2u) << "a text over 4,096 characters not chunked, or another command not a message";
  const auto body = calls[0].json().as_object();
  EXPECT_EQ(body.at("chat_id"), "-100123") << "the chat id not sent as a string";
  EXPECT_EQ(body.at("message_thread_id"), "7");
  EXPECT_EQ(body.at("parse_mode"), "Markdown");
  EXPECT_EQ(body.at("text").as_string().size(), 4096u);
  // The second chunk must name the topic too, or the tail of a long answer would land outside it.
  EXPECT_TRUE(calls[1].json().as_object().at("message_thread_id").is_string());
  EXPECT_TRUE(calls[0].target.starts_with(std::string("/bot") + kToken + "/sendMessage"));

  GatewayReply nothread = reply_of("hi");
  deliver(nothread, false);
  // Without a thread the key is still sent, with a null value; at() would throw if it were left
  // out.
  EXPECT_TRUE(bot_.calls_of("sendMessage").back().json().as_object().at("message_thread_id").is_null());
}

// Five chunks and one resend make six calls: a passes, b is refused by the parser and resent
// plain, c meets chat not found, d gets an answer that is not JSON, and e passes.
TEST_F(ReplyTest, AParseRefusalIsResentOncePlainAndOtherFailuresDoNotStopTheRest) {
  // Answers are used up in call order, so the second one meets chunk b and the third its resend;
  // moving one shifts all that follow.
  bot_.script("sendMessage", json_answer(200, kOk));
  bot_.then("sendMessage", json_answer(400, R"({"ok":false,"description":"Bad Request: CAN'T PARSE entities"})"));
  bot_.then("sendMessage", json_answer(200, kOk));  // the plain resend
  bot_.then("sendMessage", json_answer(400, R"({"ok":false,"description":"Bad Request: chat not found"})"));
  bot_.then("sendMessage", json_answer(200, "not json"));
  bot_.then("sendMessage", json_answer(200, kOk));
  std::string text;
  // Two lines of 4,000 characters do not fit in 4,096, so each letter becomes a chunk of its own
  // and can be told apart by its first character.
  for (char c : std::string("abcde")) text += std::string(4000, c) + "\n";
  deliver(reply_of(text), false);
  const auto calls = bot_.calls_of("sendMessage");
  ASSERT_EQ(calls.size(), 6u) << "a failed chunk stopped the rest, or a refusal resent wrongly";
  EXPECT_TRUE(calls[2].json().as_object().contains("text"));
  EXPECT_FALSE(calls[2].json().as_object().contains("parse_mode")) << "the resend kept the parse mode";
  EXPECT_EQ(calls[2].json().at("text"), calls[1].json().at("text")) << "not the same chunk resent";
  // Dropping the parse mode holds for the refused chunk alone; the next chunk goes out with it
  // again.
  EXPECT_TRUE(calls[3].json().as_object().contains("parse_mode")) << "a chat-not-found refusal resent";
  EXPECT_EQ(calls[5].json().at("text").as_string()[0], 'e');
}

TEST_F(ReplyTest, RichMessagesCarryComplexTextsAndFallBackWhole) {
  bot_.script("sendRichMessage", json_answer(200, kOk));
  deliver(reply_of("## Title\nbody"));
  auto rich = bot_.calls_of("sendRichMessage");
  ASSERT_EQ(rich.size(), 1u);
  EXPECT_EQ(rich[0].json().at("rich_message"), (boost::json::object{{"markdown", "## Title\nbody"}}));
  // The bot records calls it has no script for as well, so an empty list means that no chunk was
  // even tried.
  EXPECT_TRUE(bot_.calls_of("sendMessage").empty()) << "a delivered rich message also sent in chunks";

  // This replaces the earlier answer but keeps the call log, so the counts below go on from one.
  bot_.script("sendRichMessage", json_answer(200, R"({"ok":false,"description":"method not found"})"));
  bot_.script("sendMessage", json_answer(200, kOk));
  const std::string plain(5000, 'p');  // complex by length alone
  deliver(reply_of(plain));
  EXPECT_EQ(bot_.calls_of("sendRichMessage").size(), 2u);
  EXPECT_EQ(texts_of("sendMessage"), (std::vector<std::string>{std::string(4096, 'p'), std::string(904, 'p')}))
      << "the fallback not the whole text in chunks";

  // Past 32,768 characters the rich attempt is skipped and nothing is cut.
  const std::string huge(40'000, 'h');
  deliver(reply_of(huge));
  EXPECT_EQ(bot_.calls_of("sendRichMessage").size(), 2u) << "a text over 32,768 characters sent as a rich message";
  std::size_t total = 0;
  const auto sent = texts_of("sendMessage");
  // The first two texts belong to the fallback above. The long text has no line breaks, which are
  // dropped at cuts, so the sizes of its chunks must add up to exactly 40,000.
  for (std::size_t i = 2; i < sent.size(); ++i) total += sent[i].size();
  EXPECT_EQ(total, 40'000u) << "part of a long text lost";

  // The heading alone makes this text complex, so the switch is what keeps the rich call from
  // being made.
  deliver(reply_of("## Title"), false);
  EXPECT_EQ(bot_.calls_of("sendRichMessage").size(), 2u) << "a rich message sent with rich messages off";
}

// An edit_message reply takes one of two routes: reply_to `draft` goes to sendRichMessageDraft,
// which needs 30 bytes and rich messages on, and a message id goes to editMessageText.
TEST_F(ReplyTest, DraftsAndEdits) {
  bot_.script("sendRichMessageDraft", json_answer(200, kOk));
  bot_.script("editMessageText", json_answer(400, "refused"));
  deliver(reply_of(std::string(20, 'x'), "edit_message", "draft"));
  EXPECT_TRUE(bot_.calls().empty()) << "a draft under 30 bytes sent";
  // At 100 bytes the text passes the minimum length, so the switch is the one reason left for
  // sending nothing.
  deliver(reply_of(std::string(100, 'x'), "edit_message", "draft"), false);
  EXPECT_TRUE(bot_.calls().empty()) << "a draft sent with rich messages off";

  // The text is 40,002 bytes long and the cut falls among the one-byte letters, so the two-byte
  // character at the end is dropped whole.
  GatewayReply d = reply_of(std::string(40'000, 'x') + "\xC3\xA9", "edit_message", "draft");
  d.channel.thread_id = "42";
  deliver(d);
  // The spoiler tag moves the text from the `markdown` key to the `html` key of the rich message.
  deliver(reply_of("a <tg-spoiler>secret</tg-spoiler> here, long enough", "edit_message", "draft"));
  const auto drafts = bot_.calls_of("sendRichMessageDraft");
  ASSERT_EQ(drafts.size(), 2u);
  const auto first = drafts[0].json().as_object();
  // The id is computed from chat and thread, 100,123 + 42 + 1 = 100,166, so repeated drafts for
  // the same topic carry the same id.
  EXPECT_EQ(first.at("draft_id"), compute_draft_id("-100123", std::string_view("42")));
  EXPECT_EQ(first.at("rich_message").at("markdown").as_string().size(), 32'768u) << "the draft not cut at 32,768 bytes";
  EXPECT_TRUE(drafts[1].json().at("rich_message").as_object().contains("html"));

  deliver(reply_of("new text", "edit_message", "42"));
  const auto edits = bot_.calls_of("editMessageText");
  // The bot refuses this edit with a 400, and one call shows that it is not tried again.
  ASSERT_EQ(edits.size(), 1u);
  EXPECT_EQ(edits[0].json().at("message_id"), "42") << "the message id not sent as a string";
  EXPECT_EQ(edits[0].json().at("parse_mode"), "Markdown");
}

// Each step starts from the set the step before left, so their order matters. A removal sends what
// is left, even when that is unchanged or empty, and a skipped emoji sends nothing.
TEST_F(ReplyTest, ReactionsReplaceRemoveAndSkip) {
  bot_.script("setMessageReaction", json_answer(200, kOk));
  struct Step {
    const char* command;
    const char* emoji;
    std::optional<std::vector<std::string>> sent;  // nullopt: no call
    const char* fault;
  };
  // The tracked set goes from the first emoji to the second, stays there when the absent first is
  // removed, becomes empty, and then holds the thumbs up through both skipped additions.
  const Step steps[] = {
      {"add_reaction", "\U0001F440", std::vector<std::string>{"\U0001F440"}, "an addition not sent"},
      {"add_reaction", "\U0001F525", std::vector<std::string>{"\U0001F525"}, "an addition kept the old emoji"},
      {"remove_reaction", "\U0001F440", std::vector<std::string>{"\U0001F525"}, "a removal of an absent emoji"},
      {"remove_reaction", "\U0001F525", std::vector<std::string>{}, "a removal did not empty the set"},
      {"add_reaction", "\U0001F197", std::vector<std::string>{"\U0001F44D"}, "OK not mapped to thumbs up"},
      {"add_reaction", "\U0001F4AA", std::nullopt, "a skipped emoji sent"},
      {"add_reaction", "\u270C\uFE0F", std::nullopt, "the victory hand sent"},
  };
  std::size_t calls = 0;
  for (const auto& s : steps) {
    deliver(reply_of(s.emoji, s.command, "42"));
    const auto made = bot_.calls_of("setMessageReaction");
    // No value and an empty list differ: the first expects no call, the second a call whose
    // reaction list is empty.
    if (!s.sent) {
      EXPECT_EQ(made.size(), calls) << s.fault;
      continue;
    }
    // The expected count grows just for steps that send, so a missing call and an extra one both
    // show up here.
    ASSERT_EQ(made.size(), ++calls) << s.fault;
    const auto body = made.back().json().as_object();
    EXPECT_EQ(body.at("message_id"), 42) << "the message id not sent as a number";
    std::vector<std::string> got;
    for (const auto& r : body.at("reaction").as_array()) {
      EXPECT_EQ(r.at("type"), "emoji");
      got.emplace_back(r.at("emoji").as_string());
    }
    EXPECT_EQ(got, *s.sent) << s.fault;
  }
  // The map is keyed by chat id and message id joined with a colon.
  EXPECT_EQ(reactions_->entries.at("-100123:42"), std::vector<std::string>{"\U0001F44D"})
      << "a skipped emoji changed the state";

  // The id is not a number, so no call can be made for it, yet the state is updated first and
  // keeps an entry under that id.
  deliver(reply_of("\U0001F440", "add_reaction", "unified_17f3"));
  EXPECT_EQ(bot_.calls_of("setMessageReaction").size(), calls) << "a reaction on a placeholder id sent";
  EXPECT_TRUE(reactions_->entries.count("-100123:unified_17f3")) << "the state change of a skipped call lost";
}

TEST_F(ReplyTest, AFailedReactionLogsItsBodyCut) {
  std::vector<std::string> lines;
  // The capture holds a pointer to a local vector, so it must be cleared before the test returns.
  base::log::set_capture(&lines);
  bot_.script("setMessageReaction", json_answer(400, std::string(5000, 'e')));
  deliver(reply_of("\U0001F440", "add_reaction", "7"));
  base::log::set_capture(nullptr);
  bool found = false;
  for (const auto& l : lines) {
    if (l.find("setMessageReaction failed") == std::string::npos) continue;
    found = true;
    EXPECT_NE(l.find("status=400"), std::string::npos);
    // A run of 4,096 letters present and one of 4,097 absent together pin the cut to exactly 4,096
    // bytes.
    EXPECT_NE(l.find(std::string(4096, 'e')), std::string::npos);
    EXPECT_EQ(l.find(std::string(4097, 'e')), std::string::npos) << "an error body logged past 4,096 bytes";
  }
  // Without this flag the test would pass when no failure line was logged at all.
  EXPECT_TRUE(found);
}

TEST_F(ReplyTest, ATopicIsAnsweredOnlyWithARequestId) {
  bot_.script("createForumTopic", json_answer(200, R"({"ok":true,"result":{"message_thread_id":99,"name":"x"}})"));
  // The topic is still created; what depends on the request id is the answer event.
  deliver(reply_of("Topic", "create_topic"));
  EXPECT_TRUE(events().empty()) << "a topic without a request id answered";
  ASSERT_EQ(bot_.calls_of("createForumTopic").size(), 1u);
  EXPECT_EQ(bot_.calls_of("createForumTopic")[0].json().at("name"), "Topic");

  GatewayReply r = reply_of("Topic", "create_topic");
  r.request_id = "req-1";
  deliver(r);
  // events() empties the receiver, so each later call returns just what was published since the
  // last one.
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  // The bot gives the thread id as the number 99 and the event carries it as a string.
  EXPECT_EQ(evs[0], boost::json::parse(R"({"schema":"velmar.gateway.response.v1","request_id":"req-1","success":true,)"
                                       R"("thread_id":"99","message_id":null,"error":null})"));

  // An accepted call without a thread id stays a success, with null in place of the id.
  bot_.script("createForumTopic", json_answer(200, R"({"ok":true,"result":{}})"));
  deliver(r);
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].at("success"), true);
  EXPECT_TRUE(evs[0].at("thread_id").is_null()) << "a thread id made up";

  // A 200 whose body is not JSON counts as a failure, reported with a fixed text.
  bot_.script("createForumTopic", json_answer(200, "<html>"));
  deliver(r);
  evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].at("success"), false);
  EXPECT_EQ(evs[0].at("error"), "unknown error");
}

TEST_F(ReplyTest, AnAnswerOverOneMebibyteIsNotJson) {
  // The body is valid JSON with `ok` true, so its size, about 1,100,000 bytes against a limit of
  // 1,048,576, is the one thing that can make the call fail.
  bot_.script("sendRichMessage", json_answer(200, R"({"ok":true,"pad":")" + std::string(1'100'000, 'x') + "\"}"));
  auto failure = run(send_rich_message(api(), "1", std::nullopt, "## t"));
  EXPECT_EQ(failure, std::optional<std::string>("response body larger than 1048576 bytes"));
}

}  // namespace
}  // namespace velmar::gateway::adapters::telegram

/*
 * Checks how a Feishu message event is either refused or turned into a gateway event with its
 * media references. message() builds a group message that passes with the default settings, and a
 * test changes just the part it is about, so a changed outcome can be put down to that part. The
 * mention extraction is tested on its own as well. The thread tests keep two maps on a manual
 * clock: record_participation fills one, and detect_and_mark_multibot reads it, may mark the
 * other, and answers whether the thread counts as involved. That answer corresponds to the last
 * argument of parse_message_event.
 */
#include "gateway/src/adapters/feishu/parse.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>

#include "gateway/tests/adapters/fake_service.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

// This is the id that message() puts in its mention, so by default the bot is mentioned.
const std::optional<std::string> kBot = std::string("ou_bot");
// An empty optional stands for a bot whose own id is not known. Checks that need that id then
// cannot be applied, and the tests expect the mention gate to be waived.
const std::optional<std::string> kUnknown;

// `key` is the placeholder that appears in the message text and `open_id` tells whom it stands
// for, so a test must use the same key in both places for the mention to be found.
FeishuMention mention(std::string key, std::string open_id) {
  FeishuMention m;
  m.key = std::move(key);
  m.id = FeishuMentionId{std::move(open_id)};
  return m;
}

// A group text message from ou_user that mentions the bot.
FeishuEventEnvelope message(std::function<void(FeishuMessage&, FeishuSender&)> edit = {}) {
  FeishuEventEnvelope e;
  e.header = FeishuEventHeader{"ev1", "im.message.receive_v1"};
  // `event` is optional, so it has to be created before its sender and message can be set.
  e.event.emplace();
  e.event->sender = FeishuSender{FeishuSenderId{"ou_user"}, "user"};
  FeishuMessage m;
  m.message_id = "om_1";
  m.chat_id = "oc_1";
  m.chat_type = "group";
  m.message_type = "text";
  m.content = R"({"text":"@_user_1 hello"})";
  m.mentions = std::vector<FeishuMention>{mention("@_user_1", "ou_bot")};
  e.event->message = std::move(m);
  // The edit comes last and works on the stored message and sender, so it can replace or reset
  // whatever was filled in above. It gets references to them, not copies. An empty std::function
  // tests as false, so message() without an argument is left unchanged.
  if (edit) edit(*e.event->message, *e.event->sender);
  return e;
}

// Rows that pass through boost::json::parse first are checked on the way: a malformed literal
// throws in the test itself instead of looking like a refused message.
std::string content(const boost::json::value& v) { return boost::json::serialize(v); }

TEST(FeishuParse, AnAcceptedGroupMessageBecomesTheGatewayEvent) {
  // The root id marks the message as a reply in a thread and must come out as the channel's thread
  // id.
  const auto e = message([](FeishuMessage& m, FeishuSender&) { m.root_id = "om_root"; });
  const auto r = parse_message_event(e, kBot, FeishuConfig{}, false);
  ASSERT_TRUE(r);
  const auto& ev = r->event;
  EXPECT_EQ(ev.platform, "feishu");
  EXPECT_EQ(ev.channel.id, "oc_1");
  EXPECT_EQ(ev.channel.type, "group");
  EXPECT_EQ(ev.channel.thread_id, "om_root");
  EXPECT_EQ(ev.sender.id, "ou_user");
  // The envelope carries no name for the sender, so both name fields are expected to repeat the
  // open_id.
  EXPECT_EQ(ev.sender.name, "ou_user");
  EXPECT_EQ(ev.sender.display_name, "ou_user");
  EXPECT_FALSE(ev.sender.is_bot);
  // The text was "@_user_1 hello": the bot's placeholder is removed and the blank left in front is
  // trimmed. The mention itself is still reported in `mentions`.
  EXPECT_EQ(ev.content.text, "hello");
  EXPECT_EQ(ev.message_id, "om_1");
  EXPECT_EQ(ev.mentions, std::vector<std::string>{"ou_bot"});
  EXPECT_EQ(ev.event_type, "message");
  EXPECT_TRUE(r->media.empty());
}

// Rows start from an acceptable message. Several use the same edit and differ only in the
// settings, the bot id or `involved`, so that together they show which gate decides. The same text
// without a mention is refused by default, but accepted with require_mention off, with the bot
// unknown, or in an involved thread.
TEST(FeishuParse, GatesInTheirOrder) {
  struct Case {
    const char* fault;
    std::function<void(FeishuMessage&, FeishuSender&)> edit;
    std::function<void(FeishuConfig&)> config;
    std::optional<std::string> bot;
    // The caller's verdict on the thread, passed straight to parse_message_event. It helps only
    // when the message really is in a thread, which one row checks by setting it without a parent
    // or root id.
    bool involved;
    bool accepted;
  };
  const auto none = [](FeishuConfig&) {};
  // Two kinds of bot sender are kept apart. The sender types "bot" and "app" are refused, for
  // "app" even if the id is trusted. A trusted bot arrives here with the type "user" and is known
  // by its id alone. It skips the list of allowed users and the human mention gate, but allow_bots
  // decides: Off refuses it, All admits it, and Mentions wants a mention even in a direct chat
  // unless the bot's id is unknown.
  const std::vector<Case> cases = {
      {"a sticker accepted", [](auto& m, auto&) { m.message_type = "sticker"; }, none, kBot, false, false},
      {"a missing type not read as text", [](auto& m, auto&) { m.message_type.reset(); }, none, kBot, false, true},
      {"a bot sender accepted", [](auto&, auto& s) { s.sender_type = "bot"; }, none, kBot, false, false},
      {"an app sender accepted even when trusted", [](auto&, auto& s) { s.sender_type = "app"; },
       [](auto& c) { c.trusted_bot_ids = {"ou_user"}; c.allow_bots = AllowBots::All; }, kBot, false, false},
      {"a sender without open_id accepted", [](auto&, auto& s) { s.sender_id->open_id.reset(); }, none, kBot, false, false},
      {"the bot's own message accepted", [](auto&, auto& s) { s.sender_id->open_id = "ou_bot"; }, none, kBot, false, false},
      {"a trusted bot admitted with bots off", [](auto&, auto&) {}, [](auto& c) { c.trusted_bot_ids = {"ou_user"}; }, kBot,
       false, false},
      {"a trusted bot checked against allowed users", [](auto&, auto&) {},
       [](auto& c) { c.trusted_bot_ids = {"ou_user"}; c.allow_bots = AllowBots::All; c.allowed_users = {"ou_x"}; }, kBot, false,
       true},
      {"a sender outside allowed users admitted", [](auto&, auto&) {}, [](auto& c) { c.allowed_users = {"ou_x"}; }, kBot,
       false, false},
      {"an allowed user refused", [](auto&, auto&) {}, [](auto& c) { c.allowed_users = {"ou_x", "ou_user"}; }, kBot, false,
       true},
      {"a message without chat id accepted", [](auto& m, auto&) { m.chat_id.reset(); }, none, kBot, false, false},
      {"a group outside allowed groups admitted", [](auto&, auto&) {}, [](auto& c) { c.allowed_groups = {"oc_x"}; }, kBot,
       false, false},
      {"a direct chat restricted by allowed groups",
       [](auto& m, auto&) { m.chat_type = "p2p"; m.mentions.reset(); m.content = R"({"text":"hi"})"; },
       [](auto& c) { c.allowed_groups = {"oc_x"}; }, kBot, false, true},
      {"content that is not JSON accepted", [](auto& m, auto&) { m.content = "{nope"; }, none, kBot, false, false},
      {"a message without content accepted", [](auto& m, auto&) { m.content.reset(); }, none, kBot, false, false},
      {"a message without id accepted", [](auto& m, auto&) { m.message_id.reset(); }, none, kBot, false, false},
      {"a text of only the bot's mention accepted", [](auto& m, auto&) { m.content = R"({"text":"@_user_1"})"; }, none, kBot,
       false, false},
      {"a blank text accepted", [](auto& m, auto&) { m.content = R"({"text":" \n"})"; }, none, kBot, false, false},
      {"a numeric text accepted", [](auto& m, auto&) { m.content = R"({"text":5})"; }, none, kBot, false, false},
      {"a group message without mention accepted",
       [](auto& m, auto&) { m.mentions.reset(); m.content = R"({"text":"hi"})"; }, none, kBot, false, false},
      {"the mention gate applied with require_mention off",
       [](auto& m, auto&) { m.mentions.reset(); m.content = R"({"text":"hi"})"; },
       [](auto& c) { c.require_mention = false; }, kBot, false, true},
      {"the gate not waived with the bot unknown",
       [](auto& m, auto&) { m.mentions.reset(); m.content = R"({"text":"hi"})"; }, none, kUnknown, false, true},
      {"an involved thread still needing a mention",
       [](auto& m, auto&) { m.mentions.reset(); m.content = R"({"text":"hi"})"; m.parent_id = "om_p"; }, none, kBot, true,
       true},
      {"involvement waiving the gate outside a thread",
       [](auto& m, auto&) { m.mentions.reset(); m.content = R"({"text":"hi"})"; }, none, kBot, true, false},
      {"a human in a direct chat needing a mention",
       [](auto& m, auto&) { m.chat_type = "p2p"; m.mentions.reset(); m.content = R"({"text":"hi"})"; }, none, kBot, false,
       true},
      {"a trusted bot in a group needing the human gate",
       [](auto& m, auto&) { m.mentions.reset(); m.content = R"({"text":"hi"})"; },
       [](auto& c) { c.trusted_bot_ids = {"ou_user"}; c.allow_bots = AllowBots::All; }, kBot, false, true},
      {"a trusted bot under mentions passing without one",
       [](auto& m, auto&) { m.chat_type = "p2p"; m.mentions.reset(); m.content = R"({"text":"hi"})"; },
       [](auto& c) { c.trusted_bot_ids = {"ou_user"}; c.allow_bots = AllowBots::Mentions; }, kBot, false, false},
      {"a trusted bot under mentions refused with the bot unknown",
       [](auto& m, auto&) { m.chat_type = "p2p"; m.mentions.reset(); m.content = R"({"text":"hi"})"; },
       [](auto& c) { c.trusted_bot_ids = {"ou_user"}; c.allow_bots = AllowBots::Mentions; }, kUnknown, false, true},
      {"an image without key accepted", [](auto& m, auto&) { m.message_type = "image"; m.content = R"({"image_key":5})"; },
       none, kBot, false, false},
      {"an audio without key accepted", [](auto& m, auto&) { m.message_type = "audio"; m.content = "{}"; }, none, kBot, false,
       false},
      {"a file without key accepted", [](auto& m, auto&) { m.message_type = "file"; m.content = R"({"file_name":"a"})"; },
       none, kBot, false, false},
      {"an empty post dropped", [](auto& m, auto&) { m.message_type = "post"; m.content = "{}"; }, none, kBot, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh config per row keeps one row's lists from leaking into the next.
    FeishuConfig cfg;
    c.config(cfg);
    const auto r = parse_message_event(message(c.edit), c.bot, cfg, c.involved);
    EXPECT_EQ(r.has_value(), c.accepted);
  }
  // `edit` reaches only the message and the sender, so the missing header is tested apart from the
  // table.
  FeishuEventEnvelope no_header = message();
  no_header.header.reset();
  EXPECT_FALSE(parse_message_event(no_header, kBot, FeishuConfig{}, false)) << "a message without header accepted";
}

// The sender type is still "user" here, so the bot mark can only come from the trusted list. The
// default message mentions the bot, which satisfies the Mentions mode.
TEST(FeishuParse, TrustedBotsAreMarkedAsBots) {
  FeishuConfig cfg;
  cfg.trusted_bot_ids = {"ou_user"};
  cfg.allow_bots = AllowBots::Mentions;
  const auto r = parse_message_event(message(), kBot, cfg, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->event.sender.is_bot);
}

TEST(FeishuParse, TextAndMediaOfEachType) {
  struct Case {
    const char* fault;
    std::string type;
    std::string content;
    std::string text;
    std::vector<MediaRef> media;
  };
  // For posts, the title "T" does not reach the text, the pieces follow one another without a
  // separator ("one" and "two" give "onetwo"), and a link adds its text but not its address.
  // Images are collected in reading order across rows; an entry that is not a row and an image
  // without a key are passed over without losing the rest. Media references carry the message id
  // beside the key.
  const std::vector<Case> cases = {
      {"post pieces joined with a separator", "post",
       content(boost::json::parse(R"({"title":"T","content":[[{"tag":"text","text":"one"}],[{"tag":"a","text":"two","href":"h"}]]})")),
       "onetwo", {}},
      {"post images lost or out of order", "post",
       content(boost::json::parse(
           R"({"content":[[{"tag":"img","image_key":"i1"},{"tag":"at","text":"x"}],"skip",[],[{"tag":"img","image_key":"i2"},{"tag":"img"}]]})")),
       "", {ImageRef{"om_1", "i1"}, ImageRef{"om_1", "i2"}}},
      {"the bot's mention left in a post", "post",
       content(boost::json::parse(R"({"content":[[{"tag":"text","text":"@_user_1 hi "}]]})")), "hi", {}},
      {"an image ref without the message id", "image", R"({"image_key":"img_k"})", "", {ImageRef{"om_1", "img_k"}}},
      {"a file without name not called unknown", "file", R"({"file_key":"f_k"})", "", {FileRef{"om_1", "f_k", "unknown"}}},
      {"a file name lost", "file", R"({"file_key":"f_k","file_name":"a.txt"})", "", {FileRef{"om_1", "f_k", "a.txt"}}},
      {"audio read as a file", "audio", R"({"file_key":"a_k","duration":3})", "", {AudioRef{"om_1", "a_k"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Only type and content are replaced. The mention stays in the list, so media whose content
    // has no text at all still pass the group's mention gate.
    const auto r = parse_message_event(message([&](FeishuMessage& m, FeishuSender&) {
                                         m.message_type = c.type;
                                         m.content = c.content;
                                       }),
                                       kBot, FeishuConfig{}, false);
    ASSERT_TRUE(r);
    // An empty text is fine for media, although a text message that is blank is refused.
    EXPECT_EQ(r->event.content.text, c.text);
    EXPECT_EQ(r->media, c.media);
    EXPECT_EQ(r->event.mentions, std::vector<std::string>{"ou_bot"}) << "the mention list of media messages";
  }
}

// Removal goes by the bot's id, not by the look of the placeholder, so @_user_2 and @_user_3 stay
// in the text. A mention without an id adds nothing to the list, and a repeated one is listed
// again.
TEST(FeishuExtractMentions, OnlyTheFirstOccurrenceOfTheBotsOwnKey) {
  const std::vector<FeishuMention> ms = {mention("@_user_1", "ou_bot"), mention("@_user_2", "ou_other"),
                                         FeishuMention{"@_user_3", std::nullopt, "n"}, mention("@_user_1", "ou_bot")};
  // The first removal leaves " a @_user_1 b ...", the second takes what is now the first
  // occurrence. The blanks around it remain, hence the double blank after "a"; trimming is not
  // done at this level.
  auto [text, ids] = extract_mentions("@_user_1 a @_user_1 b @_user_2 @_user_3", ms, kBot);
  EXPECT_EQ(ids, (std::vector<std::string>{"ou_bot", "ou_other", "ou_bot"}));
  // Two mentions of the bot remove the key twice, each the first left.
  EXPECT_EQ(text, " a  b @_user_2 @_user_3");
  // With a single mention in the list, one occurrence is removed and a second that the user may
  // have typed is kept.
  auto [once, ids1] = extract_mentions("@_user_1 a @_user_1", {mention("@_user_1", "ou_bot")}, kBot);
  EXPECT_EQ(once, " a @_user_1") << "the second occurrence stays";
  auto [unknown, ids2] = extract_mentions("@_user_1 a", {mention("@_user_1", "ou_bot")}, kUnknown);
  EXPECT_EQ(unknown, "@_user_1 a") << "with the bot unknown nothing is removed";
  EXPECT_EQ(ids2, std::vector<std::string>{"ou_bot"});
}

// GoogleTest makes a new fixture object for each test, so both maps start empty. A test that needs
// a second clean pair has to declare its own.
class FeishuThreads : public ::testing::Test {
 protected:
  // Puts the default message in thread om_root and replaces its mentions with the given ids, under
  // the keys @_user_1, @_user_2 and so on. With an empty list nobody is mentioned, so the verdict
  // rests on the thread alone. Capturing by reference is fine because message() runs the edit
  // before it returns.
  FeishuEventEnvelope in_thread(std::vector<std::string> mentioned) {
    return message([&](FeishuMessage& m, FeishuSender&) {
      m.root_id = "om_root";
      m.mentions = std::vector<FeishuMention>{};
      int i = 0;
      for (auto& id : mentioned) m.mentions->push_back(mention("@_user_" + std::to_string(++i), id));
    });
  }
  // Returns whether the thread counts as involved. It is more than a query: a call may also add
  // the thread to `multibot`, which changes later answers.
  bool detect(const FeishuEventEnvelope& e, const FeishuConfig& cfg) {
    return detect_and_mark_multibot(e, kBot, cfg, participation, multibot, clock);
  }
  base::time::ManualClock clock;
  ThreadMap participation, multibot;
};

TEST_F(FeishuThreads, InvolvementByModeAndAge) {
  FeishuConfig cfg;
  const auto e = in_thread({});
  EXPECT_FALSE(detect(e, cfg)) << "a thread the bot never replied in";
  // The age of the participation counts from this instant; without the entry, detect() would
  // return false in any of the modes below.
  record_participation(participation, "om_root", cfg.session_ttl_secs, clock);
  clock.advance(10min);
  struct Case {
    const char* fault;
    AllowUserMessages mode;
    bool want;
  };
  // Thread and participation are the same for the three rows, so just the mode decides. The loop
  // leaves cfg on MultibotMentions, the mode under which the checks after it run.
  for (const auto& c : std::vector<Case>{{"involved mode refusing", AllowUserMessages::Involved, true},
                                         {"mentions mode waiving", AllowUserMessages::Mentions, false},
                                         {"multibot mode refusing an unmarked thread", AllowUserMessages::MultibotMentions, true}}) {
    SCOPED_TRACE(c.fault);
    cfg.allow_user_messages = c.mode;
    EXPECT_EQ(detect(e, cfg), c.want);
  }
  FeishuEventEnvelope outside = message();
  EXPECT_FALSE(detect(outside, cfg)) << "a message outside any thread";
  // The participation is now 24 h and 10 min old, past the session limit, so the same thread no
  // longer counts.
  clock.advance(24h);
  EXPECT_FALSE(detect(e, cfg)) << "a participation older than the session TTL";
}

// Marking matters because in the default mode a marked thread no longer waives the mention. The
// participation is recorded first so that a false result below comes from the mark and not from a
// missing entry.
TEST_F(FeishuThreads, MarkingByTrustedBotsOrOutsiders) {
  LogLines logs;
  FeishuConfig cfg;
  record_participation(participation, "om_root", cfg.session_ttl_secs, clock);
  EXPECT_TRUE(detect(in_thread({"ou_stranger"}), cfg)) << "neither list set: nothing is ever marked";
  EXPECT_TRUE(multibot.entries.empty());

  cfg.allowed_users = {"ou_friend"};
  // Being mentioned does not make someone an outsider: an id on the allowed list and the bot's own
  // id leave the thread unmarked.
  EXPECT_TRUE(detect(in_thread({"ou_friend", "ou_bot"}), cfg)) << "an allowed user and the bot marked the thread";
  EXPECT_TRUE(multibot.entries.empty());
  // The mark is set before the verdict is formed, so the very message that brings in the outsider
  // already gets false.
  EXPECT_FALSE(detect(in_thread({"ou_third"}), cfg)) << "an outsider's mention not effective at once";
  EXPECT_EQ(multibot.entries.count("om_root"), 1u);
  EXPECT_EQ(logs.count("multibot thread detected via @mention"), 1u);
  EXPECT_TRUE(logs.has("thread_id=om_root"));
  const auto first = multibot.entries.at("om_root");
  // Time has to move before the second call, or an overwritten instant would equal the first and
  // the check would prove nothing.
  clock.advance(5s);
  detect(in_thread({"ou_third"}), cfg);
  EXPECT_EQ(multibot.entries.at("om_root"), first) << "a present mark keeps its instant";

  // om_root is already marked in the fixture's map, so this part needs maps of its own; otherwise
  // the old mark would give false by itself.
  ThreadMap p2, m2;
  FeishuConfig trusted;
  trusted.trusted_bot_ids = {"ou_bot"};
  record_participation(p2, "om_root", trusted.session_ttl_secs, clock);
  EXPECT_FALSE(detect_and_mark_multibot(in_thread({"ou_bot"}), kBot, trusted, p2, m2, clock))
      << "the bot's own id listed as trusted marks the thread";
}

// The map is bounded in two ways: entries past the time-to-live are dropped first, and only if too
// many are left does the older half go.
TEST_F(FeishuThreads, ParticipationBounds) {
  record_participation(participation, "t", 0, clock);
  EXPECT_TRUE(participation.entries.empty()) << "TTL 0 stored a participation";
  for (int i = 0; i < 1000; ++i) {
    record_participation(participation, "k" + std::to_string(i), 3600, clock);
    // One millisecond between entries gives them a clear order of age, while the whole second that
    // passes stays far below the 3600 s limit, so nothing expires.
    clock.advance(1ms);
  }
  EXPECT_EQ(participation.entries.size(), 1000u);
  record_participation(participation, "newest", 3600, clock);
  // The new key makes 1001 entries; 1001 / 2 rounds down to 500, so k0 to k499 go and k500 to k999
  // stay together with "newest".
  EXPECT_EQ(participation.entries.size(), 501u) << "the oldest half of 1,001 is 500";
  EXPECT_EQ(participation.entries.count("k499"), 0u);
  EXPECT_EQ(participation.entries.count("k500"), 1u);
  EXPECT_EQ(participation.entries.count("newest"), 1u);

  ThreadMap p;
  for (int i = 0; i < 1000; ++i) record_participation(p, "o" + std::to_string(i), 60, clock);
  // At exactly 60 s the thousand entries have expired. Dropping them leaves only the fresh one;
  // halving by age alone would have left 501.
  clock.advance(60s);
  record_participation(p, "fresh", 60, clock);
  EXPECT_EQ(p.entries.size(), 1u) << "expired keys go first";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

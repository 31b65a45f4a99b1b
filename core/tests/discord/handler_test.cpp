// The message gates, the reaction intake, READY and the session commands,
// with the REST calls answered by the loopback fake and the dispatcher
// feeding a recording target.
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/discord/adapter.hpp"
#include "core/src/discord/handler.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/tests/discord/fake_discord.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "core/tests/media/recording_media_ops.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::discord {
namespace {

using testing::Answer;
using testing::eventually;
using testing::FakeDiscord;
using testing::on_workers;
using testing::Recorded;
namespace json = boost::json;
using namespace std::chrono_literals;

// The same id is written out in the canned JSON (owner_id "42", author id "42") and in the `<@42>`
// mentions of the test messages, so changing it here means changing those strings too.
constexpr std::uint64_t kBot = 42;

// Channels of the fake: 100 a text channel, 200 a thread the bot started,
// 300 a thread of someone else (the bot posted there when `bot_posted_300`),
// 400 a DM, 500 a text channel outside the allow-list.
std::optional<Answer> channels(const Recorded& r, bool bot_posted_300) {
  // An empty optional leaves the request to the fake's own answers. GateChain depends on that: its
  // thread creation is a POST and gets past this function unanswered.
  if (r.method != "GET") return std::nullopt;
  // Both bodies carry id 1, whichever channel was asked for. GateChain still expects parent_id
  // "100", so the expectations follow the id in the message and not the one in this answer.
  if (r.path == "/channels/100" || r.path == "/channels/500") return Answer{200, R"({"id":"1","type":0})"};
  if (r.path == "/channels/200") {
    // The owner is kBot, which makes this the bot's own thread, and the parent is 100.
    // ExportThreadChecksAndReplies uses that parent to get thread 200 through an allow-list that
    // names 100 alone.
    return Answer{200, R"({"id":"200","type":11,"parent_id":"100","owner_id":"42","thread_metadata":{}})"};
  }
  if (r.path == "/channels/300") {
    return Answer{200, R"({"id":"300","type":11,"parent_id":"100","owner_id":"7","thread_metadata":{}})"};
  }
  if (r.path == "/channels/300/messages") {
    // The history holds either one message by kBot or nothing. Since owner_id of 300 is 7, this
    // answer is what decides whether the bot counts as taking part.
    return Answer{200, bot_posted_300 ? R"([{"id":"1","author":{"id":"42","bot":true}}])" : "[]"};
  }
  if (r.path == "/channels/400") return Answer{200, R"({"id":"400","type":1})"};
  return std::nullopt;
}

// Wires a real handler, router, pool and dispatcher to a fake REST server, a recording target and
// recording media calls. Members are destroyed in reverse order of declaration, so the order below
// matters: the runtime and the temporary directory come early because later members are built on
// them.
struct Fixture {
  // First member, hence last destroyed: the fake, the REST client and the session pool are
  // constructed from this runtime or its executor.
  base::async::Runtime rt{3};
  FakeDiscord fake{rt};
  velmar::test::TempDir dir;
  // Shared with the handler and the dispatcher, and kept here so that a test can read the recorded
  // turns.
  std::shared_ptr<dispatch::testing::FakeTarget> target = std::make_shared<dispatch::testing::FakeTarget>();
  std::shared_ptr<RestClient> rest =
      std::make_shared<RestClient>(rt.executor(), base::log::Secret("tok"), fake.rest_options());
  std::shared_ptr<chat::ThreadRegistry> threads = chat::new_registry();
  std::shared_ptr<media::testing::RecordingMediaOps> media = std::make_shared<media::testing::RecordingMediaOps>();
  std::shared_ptr<Handler> handler;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<acp::SessionPool> pool;
  std::shared_ptr<adapter::AdapterRouter> router;
  // Atomic because the test thread sets it while the REST callback may be reading it for a request
  // in progress.
  std::atomic<bool> bot_posted_300{false};

  // Takes the settings by value, since they are read for the trust configuration and then moved
  // into the handler. Mapping and timings have defaults, so a test names just what it varies.
  explicit Fixture(HandlerSettings s, config::StringMap mapping = {}, HandlerTimings timings = {}) {
    // The flag is read on each request, not when the callback is installed, so a test can set
    // bot_posted_300 after construction and the next lookup sees it. The callback holds `this`, so
    // the fixture must stay at one address.
    fake.on_rest([this](const Recorded& r) { return channels(r, bot_posted_300.load()); });
    config::ReactionsConfig reactions;
    reactions.mapping = std::move(mapping);
    pool = std::make_shared<acp::SessionPool>(
        rt.executor(), acp::PoolSettings::from_config(config::AgentConfig{}, config::PoolConfig{}, dir.path()));
    router = std::make_shared<adapter::AdapterRouter>(pool, reactions, config::TableMode::Code, 0, 0,
                                                      config::StringMap{}, "/nonexistent");
    trust::PlatformTrustConfigs trust;
    std::vector<std::string> users;
    // The router's trust configuration takes user ids as decimal strings, the handler's settings
    // hold integers. Deriving one from the other makes both gates agree by default; a test that
    // wants them to differ must call with_trust itself.
    for (auto u : s.allowed_users) users.push_back(std::to_string(u));
    trust.insert("discord", trust::TrustConfig(true, std::vector<std::string>{}, true, s.allow_all_users, users));
    router->with_trust(trust);
    dispatcher = dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false, 10s);
    HandlerInputs in;
    // The move must come after the loop over allowed_users and the read of allow_all_users above,
    // which would otherwise look at a moved-from object.
    in.settings = std::move(s);
    // The cache file sits in this fixture's own temporary directory, so what one case learns about
    // a thread is not there for the next.
    in.multibot = std::make_shared<trust::MultibotCache>(
        trust::MultibotCache::load(dir / "threads.json", rt.blocking_executor()));
    // Reminders are stored per fixture as well. RemindChecks counts on them adding up within one
    // fixture and starting from none.
    in.reminders = cron::ReminderStore::load(dir / "reminders.json");
    in.router = router;
    in.target = target;
    in.dispatcher = dispatcher;
    in.threads = threads;
    in.messenger_cell = std::make_shared<chat::ShardMessengerCell>();
    in.media = media;
    in.timings = timings;
    handler = std::make_shared<Handler>(std::move(in));
  }
  // Runs before any member is destroyed, so the runtime can still carry the pool's shutdown. The
  // dispatcher is stopped first, ahead of the pool, and on_workers waits for the pool to finish.
  ~Fixture() {
    dispatcher->shutdown();
    on_workers(rt, pool->shutdown());
  }

  // The context carries kBot as the bot's own id, which is what the handler compares mentions,
  // thread owners and reaction authors with.
  EventContext ctx() { return EventContext{rest, kBot, "velbot", nullptr}; }

  // Waits until message() has returned, which is not yet the end of the turn: the submission is
  // spawned and reaches the target later. Tests therefore follow this with wait_turns, or with a
  // pause when they expect nothing.
  void deliver(Message m) { on_workers(rt, handler->message(ctx(), std::move(m))); }
};

// The default author, 7, is an ordinary user and also the id that the restricted allow-lists of
// the command tests admit. The user name is derived from the id, as in "user7".
Message message(std::uint64_t channel, std::string content, std::uint64_t author = 7, bool bot = false) {
  // Static, so ids stay unique across the tests of this process. The ids end up in request paths,
  // where a repeated one could match another message's reaction or thread request.
  static std::atomic<std::uint64_t> next{1000};
  Message m;
  m.id = next.fetch_add(1);
  m.channel_id = channel;
  m.author.id = author;
  m.author.username = "user" + std::to_string(author);
  m.author.bot = bot;
  m.content = std::move(content);
  // Fills the parsed mention list that accompanies the text. Just the literal `<@42>` is
  // recognised; a role mention such as `<@&77>` adds nothing here, and a test that needs
  // mention_roles sets it by hand.
  if (m.content.find("<@42>") != std::string::npos) m.mentions.push_back(kBot);
  return m;
}

TEST(DiscordHandler, GateChain) {
  // A row names the settings it changes, the message, the state of thread 300 and the expected
  // key. A null settings function means the defaults.
  struct Case {
    const char* name;
    std::function<void(HandlerSettings&)> settings;
    Message msg;
    bool bot_posted_300;
    std::string key;  // the turn's session key; empty: no turn
  };
  // The text has no `<@42>`, so the role list is the one thing that can let this message through
  // in text channel 100.
  auto role_msg = message(100, "hey");
  role_msg.mention_roles = {77};
  std::vector<Case> cases = {
      {"mention in a text channel gets a thread", nullptr, message(100, "<@42> hello"), false, "new-thread"},
      {"unmentioned in a text channel", nullptr, message(100, "hello"), false, ""},
      {"unmentioned in the bot's own thread", nullptr, message(200, "hello"), false, "discord:200"},
      {"unmentioned where the bot never posted", nullptr, message(300, "hello"), false, ""},
      {"unmentioned where the bot posted", nullptr, message(300, "hello"), true, "discord:300"},
      {"Mentions mode never answers unmentioned",
       [](HandlerSettings& s) { s.allow_user_messages = config::AllowUsers::Mentions; }, message(200, "hello"), true, ""},
      {"DM needs allow_dm", nullptr, message(400, "hello"), false, ""},
      {"DM with allow_dm", [](HandlerSettings& s) { s.allow_dm = true; }, message(400, "hello"), false, "discord:400"},
      {"channel outside the allow-list",
       [](HandlerSettings& s) {
         // The message in channel 500 mentions the bot and would pass the other gates, so the
         // missing turn is down to the channel list. Listing 100 goes together with clearing
         // allow_all_channels.
         s.allow_all_channels = false;
         s.allowed_channels = {100};
       },
       message(500, "<@42> hi"), false, ""},
      {"bot author, bots off", nullptr, message(200, "<@42> hi", 8, true), false, ""},
      {"trusted bot mentioning", [](HandlerSettings& s) { s.trusted_bot_ids = {8}; }, message(200, "<@42> hi", 8, true),
       false, "discord:200"},
      {"untrusted bot with bots on",
       [](HandlerSettings& s) {
         // The author is bot 8 and the list names 9. Even with AllowBots::All and a mention no
         // turn may run, so a non-empty trusted list narrows what the bot mode admits.
         s.trusted_bot_ids = {9};
         s.allow_bot_messages = config::AllowBots::All;
       },
       message(200, "<@42> hi", 8, true), false, ""},
      {"role mention counts", [](HandlerSettings& s) { s.allowed_role_ids = {77}; }, role_msg, false, "new-thread"},
      {"empty prompt without attachments", nullptr, message(200, "<@42>"), false, ""},
  };
  // Each row gets a fresh fixture, so neither turns nor a cached participation of thread 300 leak
  // from one row into the next.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerSettings s;
    if (c.settings) c.settings(s);
    Fixture f(s);
    f.bot_posted_300 = c.bot_posted_300;
    f.deliver(c.msg);
    if (c.key.empty()) {
      // A turn that must not happen cannot be waited for. The pause gives a wrongly spawned
      // submission time to reach the target before the check.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(f.target->turns().empty());
      continue;
    }
    // An assertion and not an expectation, because the next line indexes the first turn.
    ASSERT_TRUE(f.target->wait_turns(1));
    const auto turn = f.target->turns()[0];
    // "new-thread" is a marker, not a key: the id comes from the fake's answer to the thread
    // creation. The turn is therefore checked against itself, its session key having to be
    // "discord:" plus its own reply channel.
    if (c.key == "new-thread") {
      auto starts = f.fake.requests("POST", "/channels/100/messages/" + std::to_string(c.msg.id) + "/threads");
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_EQ(turn.reply.parent_id, "100");
      EXPECT_EQ(turn.session_key, "discord:" + turn.reply.channel_id);
      // A thread the bot has just opened must also be in the shared registry, or a later lookup by
      // channel id would not know its platform.
      EXPECT_TRUE(f.threads->platform_of(turn.reply.channel_id));
    } else {
      EXPECT_EQ(turn.session_key, c.key);
    }
  }
}

// Follows one mention from text channel 100 into a new thread and checks both what the agent is
// given and how the thread is named.
TEST(DiscordHandler, SenderContextAndPrompt) {
  HandlerSettings s;
  // Role 77 is one the bot answers to and 78 is not, so the two role mentions in the message are
  // treated differently. The first is dropped like the bot's own mention, the second becomes
  // `@(role)`.
  s.allowed_role_ids = {77};
  Fixture f(s);
  auto m = message(100, "<@42> fix <@&77> <@&78> now");
  // The guild nickname must win over the account name, which the helper set to "user7".
  m.member = Member{std::string("Nick"), std::nullopt, std::nullopt};
  f.deliver(m);
  ASSERT_TRUE(f.target->wait_turns(1));
  const auto turn = f.target->turns()[0];
  ASSERT_GE(turn.texts.size(), 2u);
  // The sender block wraps its JSON in other text, so the object is cut out from the first `{` to
  // the last `}` before parsing.
  const auto sender = json::parse(turn.texts[0].substr(turn.texts[0].find('{'), turn.texts[0].rfind('}') - turn.texts[0].find('{') + 1));
  EXPECT_EQ(sender.at("display_name").as_string(), "Nick");
  EXPECT_EQ(sender.at("channel_id").as_string(), "100");
  // The message was written in channel 100, yet thread_id names the thread created for it, the
  // same one the reply goes to.
  EXPECT_EQ(sender.at("thread_id").as_string(), turn.reply.channel_id);
  EXPECT_EQ(sender.at("receiver_id").as_string(), "42");
  // Two spaces are right here: removing `<@&77>` leaves the blank on either side of it, so "fix
  // <@&77> <@&78> now" becomes "fix  @(role) now".
  EXPECT_NE(turn.texts[1].find("fix  @(role) now"), std::string::npos) << turn.texts[1];
  // The thread is named from the prompt.
  auto starts = f.fake.requests("POST", "/channels/100/messages/" + std::to_string(m.id) + "/threads");
  ASSERT_EQ(starts.size(), 1u);
  const std::string name(starts[0].json().at("name").as_string());
  EXPECT_TRUE(name.starts_with("fix")) << name;
  // The placeholder is for the agent's prompt; in a thread title it would be noise, so the name is
  // built without it.
  EXPECT_EQ(name.find("@(role)"), std::string::npos) << name;
}

// The handler's own allow-list stops the person: the trust gate of the
// submission admits everyone here, so nothing after the reaction may hide a
// handler that goes on.
TEST(DiscordHandler, DeniedPersonGetsOneReactionAndNoText) {
  HandlerSettings s;
  s.allow_all_users = false;
  // The message comes from user 7, who is not on this list.
  s.allowed_users = {1};
  Fixture f(s);
  trust::PlatformTrustConfigs everyone;
  // Replaces the configuration the fixture derived from the settings, which would have turned user
  // 7 away as well and so hidden a handler that goes on.
  everyone.insert("discord", trust::TrustConfig(true, std::vector<std::string>{}, true, true, std::vector<std::string>{}));
  f.router->with_trust(everyone);
  auto m = message(100, "<@42> hi");
  f.deliver(m);
  const std::string path = "/channels/100/messages/" + std::to_string(m.id);
  // The emoji stands in the path as percent-encoded UTF-8 bytes, so the comparison is with the
  // encoded form. The count of exactly one also catches a handler that reacts twice.
  EXPECT_EQ(f.fake.requests("PUT", path + "/reactions/%F0%9F%9A%AB/@me").size(), 1u);
  EXPECT_TRUE(f.fake.requests("POST", path + "/threads").empty()) << "a thread was started for a denied person";
  EXPECT_TRUE(f.fake.requests("POST", "/channels/100/messages").empty());
  // A submission is spawned when message() returns; one would reach the
  // agent well within this wait.
  EXPECT_FALSE(f.target->wait_turns(1, 1s)) << "a turn ran for a denied person";
}

// Discord allows one thread per message. When two bots are mentioned together, the slower one gets
// error 160004 and has to read the message again to find the thread the other one opened.
TEST(DiscordHandler, SiblingBotRace) {
  struct Case {
    const char* refetch;  // the body of Get Channel Message, or null for a failure
    bool joins;
  } cases[] = {{R"({"id":"5","channel_id":"100","thread":{"id":"888"}})", true},
               {R"({"id":"5","channel_id":"100"})", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    HandlerSettings s;
    Fixture f(s);
    auto m = message(100, "<@42> go");
    const std::string msg_path = "/channels/100/messages/" + std::to_string(m.id);
    // By value: the fake may still answer (status reactions) after this
    // iteration's locals are gone.
    f.fake.on_rest([msg_path, refetch = c.refetch](const Recorded& r) -> std::optional<Answer> {
      if (r.path == msg_path + "/threads") {
        return Answer{400, R"({"code":160004,"message":"A thread has already been created for this message"})"};
      }
      // A null refetch turns into a 500, the case where the message cannot be read again and the
      // handler has no thread to join.
      if (r.path == msg_path) return refetch ? Answer{200, refetch} : Answer{500, "{}"};
      return channels(r, false);
    });
    f.deliver(m);
    if (c.joins) {
      ASSERT_TRUE(f.target->wait_turns(1));
      // 888 is the id under "thread" in the refetched message, so the turn lands in the other
      // bot's thread and not in one of its own.
      EXPECT_EQ(f.target->turns()[0].session_key, "discord:888");
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(f.target->turns().empty());
    }
    // Exactly one read in all three cases, the failing one included: a failed refetch is given up,
    // not repeated.
    EXPECT_EQ(f.fake.requests("GET", msg_path).size(), 1u);
  }
}

// Counts the history requests to see what is cached. Two negative answers cost two requests; the
// third call asks again and is positive; the fourth is served from the cache, so the total stays
// at three. A cached negative would leave the bot deaf in a thread it posted in later.
TEST(DiscordHandler, ParticipationIsCachedOnlyWhenPositive) {
  HandlerSettings s;
  Fixture f(s);
  EXPECT_EQ(on_workers(f.rt, f.handler->bot_participated_in_thread(*f.rest, 300, kBot)), (Participation{false, false}));
  EXPECT_EQ(on_workers(f.rt, f.handler->bot_participated_in_thread(*f.rest, 300, kBot)), (Participation{false, false}));
  EXPECT_EQ(f.fake.requests("GET", "/channels/300/messages").size(), 2u);
  f.bot_posted_300 = true;
  EXPECT_TRUE(on_workers(f.rt, f.handler->bot_participated_in_thread(*f.rest, 300, kBot)).participated);
  EXPECT_TRUE(on_workers(f.rt, f.handler->bot_participated_in_thread(*f.rest, 300, kBot)).participated);
  EXPECT_EQ(f.fake.requests("GET", "/channels/300/messages").size(), 3u);
  // A failed fetch is (false, false), even for a known multi-bot thread.
  f.handler->settings();
  // From here on every request fails. The call below uses thread 301, because 300 is already
  // cached as positive and would be answered without a request.
  f.fake.on_rest([](const Recorded&) -> std::optional<Answer> { return Answer{500, "{}"}; });
  EXPECT_EQ(on_workers(f.rt, f.handler->bot_participated_in_thread(*f.rest, 301, kBot)), (Participation{false, false}));
}

// Thread 300 belongs to user 7, so the reaction is accepted on the strength of the bot's earlier
// post there, not on ownership.
TEST(DiscordHandler, MappedReactionInAThreadTheBotTakesPartIn) {
  HandlerSettings s;
  Fixture f(s, config::StringMap{{"👍", "continue please"}});
  f.bot_posted_300 = true;
  ReactionEvent r;
  r.user_id = 7;
  r.channel_id = 300;
  r.message_id = 55;
  r.emoji.name = "👍";
  on_workers(f.rt, f.handler->reaction_add(f.ctx(), r));
  ASSERT_TRUE(f.target->wait_turns(1));
  EXPECT_EQ(f.target->turns()[0].session_key, "discord:300");
  EXPECT_EQ(f.target->turns()[0].reply.parent_id, "100");
  // Custom emoji, unmapped emoji, the bot's own reactions: nothing.
  f.fake.clear();
  ReactionEvent custom = r;
  // The name is still the mapped thumbs-up; the id alone marks a custom emoji and has to be enough
  // to rule it out.
  custom.emoji.id = 123;
  ReactionEvent unmapped = r;
  // The same emoji with a skin tone is a longer string, so the mapping is matched exactly and this
  // variant has no entry.
  unmapped.emoji.name = "👍🏽";
  ReactionEvent own = r;
  own.user_id = kBot;
  for (const auto& e : {custom, unmapped, own}) on_workers(f.rt, f.handler->reaction_add(f.ctx(), e));
  // An accepted reaction looks up the channel first; the first turn's status
  // reactions (PUT, DELETE) may still be arriving, so only lookups count.
  for (const auto& req : f.fake.requests()) EXPECT_NE(req.method, "GET") << req.path;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.target->turns().size(), 1u);
}

// The URL ends in a query that resembles a signed CDN link, so a test can tell whether the link
// reaches the agent unshortened. The size is what the message claims, independent of any content.
Attachment attachment(std::string name, std::optional<std::string> type, std::uint64_t size = 100) {
  static std::atomic<std::uint64_t> next{1};
  Attachment a;
  a.id = next.fetch_add(1);
  a.filename = name;
  a.url = "https://cdn.example/" + name + "?ex=SIGNED-VALUE";
  a.content_type = std::move(type);
  a.size = size;
  return a;
}

// Sends eight attachments of different kinds in one message and checks where each ends up: as a
// transcript, text, image or video block, in the warning, or nowhere.
TEST(DiscordHandler, AttachmentPassOrdersBlocksAndWarnsAboutFailedImages) {
  HandlerSettings s;
  s.stt.enabled = true;
  s.stt.echo_transcript = true;
  Fixture f(s);
  // The canned answers are used up in call order, so "first voice" belongs to a.ogg and "second
  // voice" to b.ogg.
  f.media->download_transcribe_answers = {std::string("first voice"), std::string("second voice")};
  f.media->text_file_answers = {media::TextFileBlock{acp::ContentBlock::text("notes body"), 10}};
  // Five answers for five image calls, in attachment order: pic.png succeeds, big`.png is too
  // large, bad.png is invalid, and clip.mp4 and doc.pdf are not images. What is neither audio nor
  // text is tried as an image first, so adding such an attachment needs another answer here.
  f.media->image_answers = {acp::ContentBlock::image("image/png", "AAAA"),
                            media::MediaFetchError::too_large(20'000'000, 10'485'760),
                            media::MediaFetchError::invalid_image("00 01"),
                            media::MediaFetchError::not_an_image(), media::MediaFetchError::not_an_image()};
  auto m = message(200, "<@42> look");
  // The list mixes the kinds on purpose: with the voice files at positions one and three, a pass
  // that kept the plain order could not put both transcripts in front.
  m.attachments = {attachment("a.ogg", "audio/ogg; codecs=opus"), attachment("pic.png", "image/png"),
                   attachment("b.ogg", "audio/ogg"),          attachment("notes.txt", "text/plain"),
                   attachment("big`.png", "image/png"),       attachment("bad.png", "image/png"),
                   attachment("clip.mp4", "video/mp4"),       attachment("doc.pdf", "application/pdf")};
  f.deliver(m);
  ASSERT_TRUE(f.target->wait_turns(1));
  const auto texts = f.target->turns()[0].texts;
  // Gives the index of the first block containing the text, or -1. As -1 is less than any index,
  // an order check alone could pass on a missing block; the assertion on the second transcript
  // below rules that out for the start of the chain.
  auto at = [&](std::string_view needle) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].find(needle) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  // Transcripts first, the later one before the earlier; then the rest in order.
  ASSERT_GE(at("[Voice message transcript]: second voice"), 0) << ::testing::PrintToString(texts);
  EXPECT_LT(at("[Voice message transcript]: second voice"), at("[Voice message transcript]: first voice"));
  EXPECT_LT(at("[Voice message transcript]: first voice"), at("notes body"));
  // Besides the image itself the agent gets this description, with the link kept whole and marked
  // as expiring.
  EXPECT_NE(at("[Image attachment]\nfilename: pic.png\ncontent_type: image/png\nsize_bytes: 100\n"
               "url: https://cdn.example/pic.png?ex=SIGNED-VALUE (expires ~24h)"),
            -1);
  EXPECT_NE(at("[Video attachment]\nfilename: clip.mp4\ncontent_type: video/mp4\nsize_bytes: 100\n"
               "url: https://cdn.example/clip.mp4?ex=SIGNED-VALUE"),
            -1);
  // Three files claim to be PNG, but just pic.png was fetched as an image, so there is one image
  // block.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "<image>"), 1);
  EXPECT_EQ(at("doc.pdf"), -1);  // no file store: skipped
  // Media calls: the MIME type without parameters, no bearer token, no upload.
  const auto voice = f.media->calls_of("download_transcribe");
  ASSERT_EQ(voice.size(), 2u);
  EXPECT_EQ(voice[0].mime, "audio/ogg");
  EXPECT_FALSE(voice[0].bearer);
  EXPECT_TRUE(f.media->calls_of("any_file").empty());
  // Eight attachments less two voice files and one text file leaves five.
  EXPECT_EQ(f.media->calls_of("image").size(), 5u);
  // The echo goes to the reply channel with the entries in attachment order.
  const auto echo = f.media->calls_of("echo");
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].channel_id, "200");
  ASSERT_EQ(echo[0].entries.size(), 2u);
  EXPECT_EQ(echo[0].entries[0].transcript, "first voice");
  // One warning names both failed images.
  auto posts = f.fake.requests("POST", "/channels/200/messages");
  ASSERT_EQ(posts.size(), 1u);
  // The backtick in big`.png is shown as an apostrophe, since it would otherwise close the code
  // span around the name. The video and the PDF are not listed: "not an image" is no failure, it
  // merely sends the file on to the next kind.
  EXPECT_EQ(posts[0].json().at("content").as_string(),
            "⚠️ I couldn't process the image(s) you shared (`big'.png`, `bad.png`). The files may be inaccessible "
            "or in an unsupported format (PNG/JPEG/GIF/WebP only).");
}

// Checks the limits on text attachments by counting the media calls: a file over a limit must be
// passed over before it is fetched.
TEST(DiscordHandler, AttachmentCapsAndVoiceWithSpeechToTextOff) {
  struct Case {
    const char* name;
    std::vector<Attachment> attachments;
    // The answers for the text files in call order; an empty optional stands for a fetch that
    // fails.
    std::deque<std::optional<media::TextFileBlock>> text_answers;
    std::size_t text_calls;
    bool mic_reaction;
  };
  std::vector<Attachment> six;
  // Ten bytes apiece, so the count is what stops the sixth file; the size limit is nowhere near.
  for (int i = 0; i < 6; ++i) six.push_back(attachment("f" + std::to_string(i) + ".txt", "text/plain", 10));
  auto block = [](std::uint64_t n) { return media::TextFileBlock{acp::ContentBlock::text("t"), n}; };
  // In the size row 1,048,576 bytes use up the allowance, and the one-byte file after it is not
  // fetched. In the failure row 600,000 + 500,000 would exceed 1,048,576, so the second call shows
  // that the failed file was not charged.
  std::vector<Case> cases = {
      {"a sixth text file is skipped", six, {block(10), block(10), block(10), block(10), block(10), block(10)}, 5, false},
      {"exactly 1 MiB fits, one byte more does not",
       {attachment("big.txt", "text/plain", 1'048'576), attachment("one.txt", "text/plain", 1)},
       {block(1'048'576)},
       1,
       false},
      {"a text file that fails takes no slot",
       {attachment("x.txt", "text/plain", 600'000), attachment("y.txt", "text/plain", 500'000)},
       {std::nullopt, block(500'000)},
       2,
       false},
      {"audio with speech-to-text off gets the microphone", {attachment("v.ogg", "audio/ogg")}, {}, 0, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerSettings s;
    Fixture f(s);
    f.media->text_file_answers = c.text_answers;
    auto m = message(200, "<@42>");  // an empty prompt still goes on with attachments
    m.attachments = c.attachments;
    f.deliver(m);
    // Each row must still lead to a turn: a skipped or failed attachment, or a voice file nobody
    // transcribes, does not drop the message.
    ASSERT_TRUE(f.target->wait_turns(1));
    EXPECT_EQ(f.media->calls_of("text_file").size(), c.text_calls);
    EXPECT_TRUE(f.media->calls_of("download_transcribe").empty());
    const auto mic = f.fake.requests("PUT", "/channels/200/messages/" + std::to_string(m.id) +
                                                "/reactions/%F0%9F%8E%A4/@me");
    EXPECT_EQ(mic.size(), c.mic_reaction ? 1u : 0u);
  }
}

TEST(DiscordHandler, ReadyRegistersCommandsAndFillsTheCell) {
  HandlerSettings s;
  Fixture f(s);
  // The command paths contain the application id, so it has to be known to the client before
  // ready() runs.
  f.rest->set_application_id(777);
  ReadyEvent r;
  r.user.username = "velbot";
  r.guild_ids = {11, 12};
  on_workers(f.rt, f.handler->ready(f.ctx(), r));
  auto global = f.fake.requests("PUT", "/applications/777/commands");
  ASSERT_EQ(global.size(), 1u);
  // The global commands are sent as one array in one request. Adding or removing a command changes
  // this number.
  EXPECT_EQ(global[0].json().as_array().size(), 9u);
  EXPECT_EQ(f.fake.requests("PUT", "/applications/777/guilds/11/commands").size(), 1u);
  // A PUT on a guild's commands replaces that guild's whole set, so an empty array clears it.
  // Guild commands left behind would appear beside the global ones.
  EXPECT_EQ(f.fake.requests("PUT", "/applications/777/guilds/12/commands")[0].body, "[]");
}

// A slash command from user 7 without a guild, as it arrives from a DM. The id and token return in
// the callback path and the application id and token in the follow-up path, so the tests' expected
// paths are tied to these values.
Interaction command(std::string name, std::uint64_t channel = 200) {
  Interaction i;
  i.id = 31;
  i.application_id = 777;
  i.type = kInteractionCommand;
  i.token = "itok-secret";
  i.channel_id = channel;
  i.user = User{7, "u7", std::nullopt, false};
  i.command_name = std::move(name);
  return i;
}

// Compares the complete serialized reply once. Type 4 answers at once with a message, flag 64
// shows it to the caller alone, and the empty parse list keeps the text from pinging anyone.
TEST(DiscordHandler, InteractionRepliesAreEphemeralAndGated) {
  HandlerSettings s;
  s.allow_all_users = false;
  s.allowed_users = {7};
  Fixture f(s);
  on_workers(f.rt, f.handler->interaction_create(f.ctx(), command("cancel-all")));
  auto cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(json::serialize(cb[0].json()),
            R"({"type":4,"data":{"content":"⚠️ Nothing to cancel — no active session and no buffered messages.","allowed_mentions":{"parse":[]},"flags":64}})");
  f.fake.clear();
  auto stranger = command("reset");
  // User 8 is not on the list, and is told so in a reply where a message would have got a
  // reaction.
  stranger.user->id = 8;
  on_workers(f.rt, f.handler->interaction_create(f.ctx(), stranger));
  cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].json().at("data").at("content").as_string(), "🚫 You are not allowed to use this bot.");
}

TEST(DiscordHandler, RemindChecks) {
  HandlerSettings s;
  Fixture f(s);
  auto remind = [&](std::string targets, std::string msg, std::string delay, std::optional<Member> member = std::nullopt) {
    auto i = command("remind", 100);
    i.options = {{"targets", json::value(targets)}, {"message", json::value(msg)}, {"delay", json::value(delay)}};
    // Guild and member are set together; without them the command counts as coming from outside a
    // guild.
    if (member) {
      i.guild_id = 1;
      i.member = member;
    }
    f.fake.clear();
    on_workers(f.rt, f.handler->interaction_create(f.ctx(), i));
    auto cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
    return cb.empty() ? std::string("<none>") : std::string(cb[0].json().at("data").at("content").as_string());
  };
  // A delay without a unit is taken as minutes: 90 gives 1h 30m.
  EXPECT_EQ(remind("<@1>", "hi", "90"), "⏰ Reminder set! Will fire in **1h 30m** and mention <@1>");
  EXPECT_EQ(remind("<@1>", "hi", "10s"), "⚠️ Invalid delay: unknown unit 's' in delay (use m/h/d)");
  EXPECT_EQ(remind("bob", "hi", "5m"), "⚠️ No valid mentions found in targets. Use @user or @role.");
  // One character over the limit; the 1800-character message further down passes this check.
  EXPECT_EQ(remind("<@1>", std::string(1801, 'a'), "5m"), "⚠️ message too long (max 1800 characters)");
  EXPECT_EQ(remind("<@&5>", "hi", "5m"), "⚠️ You may not mention the role <@&5>.");  // outside a guild
  // Bit 17 is Discord's permission to mention everyone, which lets the member name any role
  // without the guild's role list being read.
  Member everyone{std::nullopt, std::nullopt, 1ULL << 17};
  EXPECT_EQ(remind("<@&5>", "hi", "5m", everyone), "⏰ Reminder set! Will fire in **5m** and mention <@&5>");
  std::string many;
  // Eleven different users, one more than allowed.
  for (int i = 1; i <= 11; ++i) many += "<@" + std::to_string(i) + "> ";
  EXPECT_EQ(remind(many, "hi", "5m"), "⚠️ Too many targets (max 10). Use a @role instead.");
  std::string long_msg(1800, 'a');
  std::string ten;
  // Ten targets pass the count, and the message is at its own limit, but together they are too
  // long. The id has 20 digits, so a mention takes 23 characters; ten of them make 230, and with
  // the 1800 of the message that is at least 2030, beyond the 2000 Discord accepts in one message.
  for (int i = 0; i < 10; ++i) ten += "<@18446744073709551615> ";
  EXPECT_TRUE(remind(ten, long_msg, "5m").starts_with("⚠️ Reminder too long: "));
  // The third success for user 7, after the `90` call and the one with the permission; the two
  // below make it five, and the sixth is refused. The rejected calls in between do not count.
  // Another successful call added above would move the limit.
  EXPECT_EQ(remind("<@1>", "hi", "5m"), "⏰ Reminder set! Will fire in **5m** and mention <@1>");
  EXPECT_EQ(remind("<@1>", "hi", "5m"), "⏰ Reminder set! Will fire in **5m** and mention <@1>");
  EXPECT_EQ(remind("<@1>", "hi", "5m"), "⏰ Reminder set! Will fire in **5m** and mention <@1>");
  EXPECT_EQ(remind("<@1>", "hi", "5m"), "⚠️ You already have 5 active reminders. Wait for some to fire before adding more.");
}

// A member without MENTION_EVERYONE may mention only the guild's
// mentionable roles; when the roles cannot be read the member is told so,
// and the failure is logged, rather than being refused the role.
TEST(DiscordHandler, RemindReadsTheGuildsRolesAndReportsAFailureToReadThem) {
  HandlerSettings s;
  // `logged` says whether an error line is expected, and `fault` is printed when a row fails,
  // naming what went wrong. The last row has status 200 with an object in place of an array, so a
  // successful status alone does not count as having read the roles.
  const struct {
    int status;
    const char* body;
    const char* reply;
    bool logged;
    const char* fault;
  } cases[] = {
      {200, R"([{"id":"5","mentionable":true}])", "⏰ Reminder set! Will fire in **5m** and mention <@&5>", false,
       "the roles not read"},
      {200, R"([{"id":"5","mentionable":false},{"id":"6","mentionable":true}])",
       "⚠️ You may not mention the role <@&5>.", false, "a role that is not mentionable allowed"},
      {403, R"({"message":"Missing Access","code":50001})",
       "⚠️ Could not check whether you may mention the role <@&5>: Discord API error 50001: Missing Access (HTTP 403)",
       true,
       "a failed read shown as a refusal of the role"},
      {200, "{}",
       "⚠️ Could not check whether you may mention the role <@&5>: Discord API response could not be decoded: "
       "expected an array of roles",
       true, "an undecodable answer shown as a refusal of the role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Fixture f(s);
    // Capturing the row by reference works here because the array outlives the fixture, which is
    // destroyed at the end of each round.
    f.fake.on_rest([&c](const Recorded& r) -> std::optional<Answer> {
      if (r.method == "GET" && r.path == "/guilds/1/roles") return Answer{c.status, c.body};
      return std::nullopt;
    });
    std::vector<std::string> lines;
    // Colour is off so that the text searches below are not broken up by escape sequences, and the
    // filter lets the project's lines through from info upwards.
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar=info")});
    base::log::set_capture(&lines);
    auto i = command("remind", 100);
    i.options = {{"targets", json::value("<@&5>")}, {"message", json::value("hi")}, {"delay", json::value("5m")}};
    i.guild_id = 1;
    // The member has no permission bits at all, so the answer depends on the guild's role list.
    i.member = Member{std::nullopt, std::nullopt, 0};
    on_workers(f.rt, f.handler->interaction_create(f.ctx(), i));
    // Ends the capture before the lines are read and before the vector goes out of scope, since
    // the logger was given a plain pointer to it.
    base::log::set_capture(nullptr);
    auto cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
    ASSERT_EQ(cb.size(), 1u);
    EXPECT_EQ(std::string(cb[0].json().at("data").at("content").as_string()), c.reply);
    std::size_t errors = 0;
    for (const auto& l : lines) {
      const bool line = l.find("could not read the guild's roles for /remind") != std::string::npos;
      // The message, the level and the error field must be on the same line to count, so a failure
      // logged at a lower level or without its cause does not pass.
      if (line && l.find("ERROR") != std::string::npos && l.find("error=") != std::string::npos) ++errors;
    }
    EXPECT_EQ(errors, c.logged ? 1u : 0u);
  }
}

}  // namespace
}  // namespace velmar::core::discord

namespace velmar::core::discord {
namespace {

// /export-thread: who and where, the option checks, and the file follow-up.
TEST(DiscordHandler, ExportThreadChecksAndReplies) {
  HandlerSettings s;
  s.allow_all_users = false;
  s.allowed_users = {7};
  s.allow_all_channels = false;
  s.allowed_channels = {100};  // the parent of thread 200
  Fixture f(s);
  // Adds a history for thread 200 and a failing channel 600 and leaves the rest to channels(). The
  // history has the newest message first, as Discord sends it, so the order in the exported file
  // is the handler's own doing.
  f.fake.on_rest([&f](const Recorded& r) -> std::optional<Answer> {
    if (r.method == "GET" && r.path == "/channels/200/messages") {
      return Answer{200, R"([{"id":"1002","author":{"id":"7","username":"ann"},"content":"second"},)"
                         R"({"id":"1001","author":{"id":"8","username":"bo","bot":true},"content":""}])"};
    }
    if (r.method == "GET" && r.path == "/channels/600") return Answer{500, R"({"message":"down"})"};
    return channels(r, f.bot_posted_300.load());
  });
  // Clears the recorded requests before each run, so the checks after a run see that run alone.
  auto run = [&](Interaction i) {
    f.fake.clear();
    on_workers(f.rt, f.handler->interaction_create(f.ctx(), std::move(i)));
    auto cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
    return cb.empty() ? std::string("<none>") : std::string(cb[0].json().at("data").at("content").as_string());
  };
  auto export_in = [](std::uint64_t channel, std::vector<CommandOption> options = {}) {
    auto i = command("export-thread", channel);
    i.options = std::move(options);
    // 10 << 20 is 10,485,760 bytes, the upload limit this interaction reports; the small export
    // here stays far below it.
    i.attachment_size_limit = 10 << 20;
    return i;
  };
  const std::string rejected = "⚠️ Run this command inside an allowed Discord thread or DM.";
  struct Case {
    Interaction interaction;
    std::string reply;
  };
  auto stranger = export_in(200);
  stranger.user->id = 8;
  // Rejected values sit just outside their range: 0 and 5001 for 1 to 5000, 366 for 1 to 365, and
  // 18446744073709551616, which is one more than a 64-bit id can hold. Channel 100 shows that
  // being listed is not enough when the channel is no thread.
  const std::vector<Case> cases = {
      {stranger, "🚫 You are not allowed to use this bot."},
      {export_in(100), rejected},  // listed, but not a thread
      {export_in(400), rejected},  // a DM while DMs are off
      {export_in(600), rejected},  // the channel cannot be fetched
      {export_in(200, {{"limit", json::value(0)}}), "⚠️ `limit` must be between 1 and 5000."},
      {export_in(200, {{"limit", json::value(5001)}}), "⚠️ `limit` must be between 1 and 5000."},
      {export_in(200, {{"limit", json::value(-3)}}), "⚠️ `limit` must be between 1 and 5000."},
      {export_in(200, {{"limit", json::value(10)}, {"all", json::value(true)}}),
       "⚠️ Please specify only one filter: `limit`, `since`, `days`, or `all`."},
      {export_in(200, {{"since", json::value("abc")}}),
       "⚠️ `since` must be a valid message ID (right-click a message → Copy Message ID)."},
      {export_in(200, {{"since", json::value("0")}}),
       "⚠️ `since` must be a valid message ID (right-click a message → Copy Message ID)."},
      {export_in(200, {{"since", json::value("18446744073709551616")}}),
       "⚠️ `since` must be a valid message ID (right-click a message → Copy Message ID)."},
      {export_in(200, {{"days", json::value(366)}}), "⚠️ `days` must be between 1 and 365."},
      // "all": false is no filter, and an option of another type is absent.
      {export_in(200, {{"limit", json::value(10)}, {"all", json::value(false)}, {"days", json::value("3")}}),
       "Preparing thread export..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.interaction), c.reply) << c.interaction.channel_id;
  }
  // This covers the last row, as the earlier requests were cleared. One request suffices: ten
  // messages were asked for and two came back, so there is nothing more to page through.
  EXPECT_EQ(f.fake.requests("GET", "/channels/200/messages").size(), 1u);
  const auto q = f.fake.requests("GET", "/channels/200/messages").at(0).query;
  EXPECT_EQ(q.at(0).value, "10");

  // The file arrives as one ephemeral follow-up.
  EXPECT_EQ(run(export_in(200)), "Preparing thread export...");
  // The initial answer goes to the callback path; the result comes later through the interaction's
  // webhook, under the application id and the token.
  auto ups = f.fake.requests("POST", "/webhooks/777/itok-secret");
  ASSERT_EQ(ups.size(), 1u);
  const auto& body = ups[0].body;
  EXPECT_NE(body.find(R"("content":"Exported 2 messages.")"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("flags":64)"), std::string::npos);
  EXPECT_NE(body.find("-200.txt"), std::string::npos) << body;  // the thread has no name: a date slug
  // Message 1001 by user 8 has no content and is written as "(no text)"; the "[20" after the blank
  // line opens the next entry with its date. This match can occur only if the older message comes
  // before 1002.
  EXPECT_NE(body.find("(8)\n(no text)\n\n[20"), std::string::npos) << body;  // oldest first
}

}  // namespace
}  // namespace velmar::core::discord

namespace velmar::core::discord {
namespace {

struct AuthRun {
  std::string answer;                  // the interaction response
  std::vector<std::string> followups;  // in order
};

// Runs one /auth to its end and collects what the user saw. The variable stays set until the
// function returns, which covers the whole background run; an empty optional stands for a variable
// that is not set.
AuthRun run_auth(Fixture& f, Interaction i, std::optional<std::string> command) {
  velmar::test::ScopedEnv env("VELMAR_AGENT_AUTH_COMMAND", std::move(command));
  f.fake.clear();
  on_workers(f.rt, f.handler->interaction_create(f.ctx(), std::move(i)));
  // interaction_create returns while the command is still running, so the follow-ups are complete
  // only once the flag has dropped. The flag is shared by all handlers in the process, and a run
  // left unfinished would make the next one refuse.
  EXPECT_TRUE(eventually([] { return !AUTH_IN_PROGRESS.load(); }, 20s));
  AuthRun r;
  auto cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
  if (!cb.empty()) {
    const auto body = cb[0].json();
    const auto& data = body.at("data").as_object();
    // A deferred answer has no content, the text following later; it is turned into a marker so
    // that tests can compare plain strings.
    r.answer = data.contains("content") ? std::string(data.at("content").as_string()) : "<deferred>";
  }
  for (const auto& up : f.fake.requests("POST", "/webhooks/777/itok-secret")) {
    r.followups.push_back(std::string(up.json().at("content").as_string()));
  }
  return r;
}

// Everyone passes the general gate while the list still names user 7. That combination shows that
// /auth has a stricter rule of its own and wants the user on the list even so.
HandlerSettings auth_settings() {
  HandlerSettings s;
  s.allow_all_users = true;
  s.allowed_users = {7};
  return s;
}

// The rows start from an acceptable DM by user 7 and change one thing each. Where the command is
// "true" it would succeed if it ran, so the empty follow-ups show that it was not started.
TEST(DiscordHandler, AuthAdmission) {
  Fixture f(auth_settings());
  auto dm = command("auth", 400);
  auto bot = dm;
  bot.user->bot = true;
  auto unlisted = dm;
  unlisted.user->id = 8;
  auto guild = dm;
  guild.guild_id = 1;
  // In a guild the user arrives inside the member object, so it is filled in there too.
  guild.member = Member{std::nullopt, User{7, "u7", std::nullopt, false}, std::nullopt};
  struct Case {
    Interaction interaction;
    std::optional<std::string> command;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {bot, "true", "🤖 Bots cannot use `/auth`."},
      {unlisted, "true", "🚫 Only users listed in `allowed_users` may use `/auth`."},
      {guild, "true", "🔒 `/auth` is only available in DMs for security. Please DM me and run `/auth` there."},
      {dm, std::nullopt, "⚠️ No auth command configured (`VELMAR_AGENT_AUTH_COMMAND` not set)."},
      {dm, "", "⚠️ No auth command configured (`VELMAR_AGENT_AUTH_COMMAND` not set)."},
  };
  for (const auto& c : cases) {
    const auto r = run_auth(f, c.interaction, c.command);
    EXPECT_EQ(r.answer, c.answer);
    EXPECT_TRUE(r.followups.empty());
    // A refused request must not leave the flag set, or later /auth calls would be told that one
    // is in progress.
    EXPECT_FALSE(AUTH_IN_PROGRESS.load());
  }
  // With the general gate closed, the same user 8 gets the general refusal and not the one about
  // /auth, so that gate is asked first.
  HandlerSettings closed = auth_settings();
  closed.allow_all_users = false;
  Fixture g(closed);
  EXPECT_EQ(run_auth(g, unlisted, "true").answer, "🚫 You are not allowed to use this bot.");
}

TEST(DiscordHandler, AuthRelaysTheCommandsOutputAndItsEnd) {
  HandlerTimings t;
  t.auth_url_window = 1500ms;
  t.auth_url_grace = 300ms;
  t.auth_wait = 2s;
  t.auth_reader_bound = 500ms;
  Fixture f(auth_settings(), {}, t);
  const std::string head = "🔐 **Agent Authentication**\n\n";
  const std::string tail = "\n\nFollow the instructions above. Waiting for authorization...";
  struct Case {
    std::string script;
    std::vector<std::string> followups;
  };
  // Without a URL the outcome depends on output and exit. An early exit is reported with its
  // status and any text; silence until the 1500 ms window closes gives the "no output" reply,
  // whose 30 seconds are fixed wording; text without a URL is relayed when the window closes, and
  // the 2 s wait then ends in the timeout reply.
  const std::vector<Case> cases = {
      {"echo 'Visit:https://login.test/device and enter ABCD-1234' >&2; sleep 0.5; exit 0",
       {head + "Visit:\nhttps://login.test/device and enter ABCD-1234" + tail, "✅ Authentication successful!"}},
      // Lines right after the URL line are part of the message.
      {"echo https://a.test; sleep 0.1; echo code XY; sleep 0.5; exit 3",
       {head + "https://a.test\ncode XY" + tail, "❌ Authentication failed (exit code: exit status: 3)."}},
      {"printf '\\033[1;32mOpen https://c.test\\033[0m \\033(Bnow\\n'; sleep 0.4",
       {head + "Open https://c.test now" + tail, "✅ Authentication successful!"}},
      {"echo 'usage: login [--device]'; exit 2",
       {"❌ Auth command exited early (exit status: 2) before producing a login URL.\n```\nusage: login [--device]\n```"}},
      {"exit 0", {"⚠️ Auth command exited (status 0) before a login URL was detected. Run `/auth` again to retry."}},
      {"sleep 30",
       {"⚠️ Auth command produced no output within 30 seconds. Verify `VELMAR_AGENT_AUTH_COMMAND` is set and prints a "
        "login URL to stdout/stderr."}},
      {"echo 'still waiting'; sleep 30", {head + "still waiting" + tail, "⏰ Authentication timed out. Run `/auth` again to retry."}},
      // A stray byte is one replacement character, not the end of the output.
      {"printf 'a\\377b\\nhttps://v.test\\n'; sleep 0.4", {head + "a\uFFFDb\nhttps://v.test" + tail, "✅ Authentication successful!"}},
      // A background process keeping the pipes open does not hold the run.
      {"sleep 30 & echo https://g.test; sleep 0.4; exit 0", {head + "https://g.test" + tail, "✅ Authentication successful!"}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_auth(f, command("auth", 400), c.script);
    EXPECT_EQ(r.answer, "<deferred>") << c.script;
    EXPECT_EQ(r.followups, c.followups) << c.script;
    // The scripts that linger sleep for 30 seconds, so staying under 8 shows that the run did not
    // wait for them, nor for a background process holding the pipes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << c.script;
  }
}

TEST(DiscordHandler, AuthRunsOneAtATime) {
  HandlerTimings t;
  t.auth_url_window = 1500ms;
  t.auth_reader_bound = 500ms;
  Fixture f(auth_settings(), {}, t);
  // run_auth cannot be used here, as it waits for the end of the run and this test needs two
  // overlapping. The variable therefore has to stay set for the rest of the test.
  velmar::test::ScopedEnv env("VELMAR_AGENT_AUTH_COMMAND", std::string("sleep 30"));
  on_workers(f.rt, f.handler->interaction_create(f.ctx(), command("auth", 400)));
  // The flag must already be up when the first call returns; if it were raised later by the
  // background work, a second call could slip in between.
  ASSERT_TRUE(AUTH_IN_PROGRESS.load());
  f.fake.clear();
  on_workers(f.rt, f.handler->interaction_create(f.ctx(), command("auth", 400)));
  auto cb = f.fake.requests("POST", "/interactions/31/itok-secret/callback");
  ASSERT_EQ(cb.size(), 1u);
  EXPECT_EQ(cb[0].json().at("data").at("content").as_string(),
            "⚠️ Authentication already in progress. Please wait for it to complete.");
  // The silent command is given up when the 1500 ms window closes. Waiting for that keeps the run
  // from outliving the fixture and leaves the process-wide flag clear for whatever test comes
  // next.
  EXPECT_TRUE(eventually([] { return !AUTH_IN_PROGRESS.load(); }, 20s));
}

}  // namespace
}  // namespace velmar::core::discord

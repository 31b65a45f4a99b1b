// The event routing and the message pipeline, through the fake Slack into a
// real dispatcher whose target records the turns.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/routing.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "core/tests/slack/fake_slack.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::slack {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using config::AllowBots;
using config::AllowUsers;
using testing::Answer;
using testing::FakeSlack;
using testing::on_workers;
namespace json = boost::json;

struct RoutingFixture {
  explicit RoutingFixture(SlackSettings s = {}) {
    SlackAdapterOptions o;
    o.api_base = fake.api_base();
    o.clock = &clock;
    auto cache = trust::MultibotCache::load(dir.path() / "threads.json", rt.blocking_executor(), clock);
    slack = SlackAdapter::create(rt.executor(), base::log::Secret("xoxb-BOT-SECRET"), std::chrono::hours(4), true,
                                 std::move(cache), true, std::move(o));
    router = std::make_shared<adapter::AdapterRouter>(nullptr, config::ReactionsConfig{}, config::TableMode::Off, 0, 0,
                                                      config::StringMap{}, dir.path().string());
    trust::PlatformTrustConfigs t;
    std::vector<std::string> none;
    t.insert("slack", trust::TrustConfig(true, none, true, true, none));
    router->with_trust(t);
    target = std::make_shared<dispatch::testing::FakeTarget>();
    dispatcher = dispatch::Dispatcher::with_idle_timeout(target, 1, 24000, false, 10s);
    registry = chat::new_registry();
    SlackServices services{slack, router, dispatcher, registry, std::make_shared<SlackSettings>(std::move(s))};
    ctx = std::make_unique<SlackRoutingContext>(std::move(services));
  }
  ~RoutingFixture() {
    dispatcher->shutdown();
    std::weak_ptr<void> alive = slack;
    ctx.reset();
    slack.reset();
    testing::wait_released(alive);
  }

  void route(std::string_view event, std::string_view team = "T1") {
    json::object env;
    env["type"] = "events_api";
    json::object payload;
    payload["team_id"] = team;
    payload["event"] = json::parse(event);
    env["payload"] = std::move(payload);
    json::value v(std::move(env));
    on_workers(rt, [](SlackRoutingContext& c, json::value e) -> asio::awaitable<int> {
      co_await route_slack_event(c, e);
      co_return 0;
    }(*ctx, std::move(v)));
  }
  // Turns once the message tasks have settled: no new turn for 250 ms (a
  // loaded machine can take far longer than one pause to route a message).
  std::size_t settled_turns(std::size_t at_least) {
    if (at_least > 0) target->wait_turns(at_least);
    std::size_t n = target->turns().size();
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(250ms);
      const std::size_t now = target->turns().size();
      if (now == n) break;
      n = now;
    }
    return n;
  }

  // The clock and the directory outlive the runtime, so a task still
  // running while the fixture goes never reaches a dead one.
  test::TempDir dir;
  base::time::ManualClock clock;
  base::async::Runtime rt{2};
  FakeSlack fake{rt};
  std::shared_ptr<SlackAdapter> slack;
  std::shared_ptr<adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::testing::FakeTarget> target;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<chat::ThreadRegistry> registry;
  std::unique_ptr<SlackRoutingContext> ctx;
};

TEST(Routing, DirectMessageReachesTheDispatcherWithItsSenderContext) {
  RoutingFixture f;
  f.route(R"({"type":"message","channel":"D1","user":"U1","text":"<@UBOT> hello","ts":"1700000000.123456"})");
  ASSERT_TRUE(f.target->wait_turns(1));
  const auto turn = f.target->turns().at(0);
  EXPECT_EQ(turn.session_key, "slack:1700000000.123456");
  EXPECT_EQ(turn.reply.thread_id, std::optional<std::string>("1700000000.123456"));
  EXPECT_EQ(turn.recipient, (std::optional<chat::StreamRecipient>{chat::StreamRecipient{"U1", "T1"}}));
  ASSERT_GE(turn.texts.size(), 1u);
  const std::string sender =
      R"({"channel":"slack","channel_id":"D1","display_name":"Dee","is_bot":false,"message_id":"1700000000.123456",)"
      R"("receiver_id":"UBOT","schema":"velmar.sender.v1","sender_id":"U1","sender_name":"Dee",)"
      R"("timestamp":"2023-11-14T22:13:20.123Z"})";
  std::string all;
  for (const auto& t : turn.texts) all += t + "\n";
  EXPECT_NE(all.find(sender), std::string::npos) << all;
  EXPECT_NE(all.find("hello"), std::string::npos);
  EXPECT_EQ(all.find("<@UBOT>"), std::string::npos);
  EXPECT_EQ(f.registry->platform_of("1700000000.123456"), std::optional<std::string>("slack"));
}

TEST(Routing, ThreadMessageCarriesThreadTs) {
  RoutingFixture f;
  f.route(R"({"type":"app_mention","channel":"C1","user":"U1","text":"<@UBOT> hi","ts":"5.5","thread_ts":"5.0"})",
          "");
  ASSERT_TRUE(f.target->wait_turns(1));
  const auto turn = f.target->turns().at(0);
  EXPECT_EQ(turn.session_key, "slack:5.0");
  // An empty team id still gives a recipient, with an empty team.
  EXPECT_EQ(turn.recipient, (std::optional<chat::StreamRecipient>{chat::StreamRecipient{"U1", ""}}));
  std::string all;
  for (const auto& t : turn.texts) all += t;
  EXPECT_NE(all.find(R"("thread_ts":"5.0")"), std::string::npos);
  EXPECT_EQ(all.find("thread_id"), std::string::npos);
}

// One table over event type, sender, thread, DM, mention, the two modes,
// participation and multibot.
TEST(Routing, DecisionTable) {
  struct Case {
    const char* what;
    AllowBots bots;
    AllowUsers users;
    std::string event;
    std::string replies;  // conversations.replies answer, when asked
    bool handled;
  };
  const std::string involved = R"({"ok":true,"messages":[{"text":"q"},{"user":"UBOT"}]})";
  const std::string not_involved = R"({"ok":true,"messages":[{"text":"q"}]})";
  const std::vector<Case> cases = {
      {"mention event from a person", AllowBots::Off, AllowUsers::Mentions,
       R"({"type":"app_mention","channel":"C1","user":"U1","text":"<@UBOT> x","ts":"1.1"})", "", true},
      {"channel message that mentions: left to app_mention", AllowBots::Off, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","user":"U1","text":"<@UBOT> x","ts":"1.1"})", "", false},
      {"top-level channel message", AllowBots::Off, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","user":"U1","text":"x","ts":"1.1"})", "", false},
      {"person's DM in mentions mode", AllowBots::Off, AllowUsers::Mentions,
       R"({"type":"message","channel":"D1","user":"U1","text":"x","ts":"1.1"})", "", true},
      {"thread reply, involved", AllowBots::Off, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","user":"U1","text":"x","ts":"1.2","thread_ts":"1.0"})", involved, true},
      {"thread reply, not involved", AllowBots::Off, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","user":"U1","text":"x","ts":"1.2","thread_ts":"1.0"})", not_involved, false},
      {"thread reply, mentions mode", AllowBots::Off, AllowUsers::Mentions,
       R"({"type":"message","channel":"C1","user":"U1","text":"x","ts":"1.2","thread_ts":"1.0"})", involved, false},
      {"edit", AllowBots::All, AllowUsers::Involved,
       R"({"type":"message","subtype":"message_changed","channel":"D1","user":"U1","text":"x","ts":"1.1"})", "", false},
      {"bot in thread, bots off", AllowBots::Off, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.2","thread_ts":"1.0"})", "",
       false},
      {"bot DM outside a thread", AllowBots::All, AllowUsers::Involved,
       R"({"type":"message","channel":"D1","bot_id":"B1","user":"U5","text":"x","ts":"1.2"})", "", false},
      {"bot in thread, all", AllowBots::All, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.2","thread_ts":"1.0"})",
       R"({"ok":true,"messages":[{"user":"U1"},{"bot_id":"B1"}]})", true},
      {"bot in thread, all, history fails", AllowBots::All, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.2","thread_ts":"1.0"})",
       R"({"ok":false,"error":"ratelimited"})", false},
      {"bot's own message", AllowBots::All, AllowUsers::Involved,
       R"({"type":"message","channel":"C1","bot_id":"BME","user":"UBOT","text":"x","ts":"1.2","thread_ts":"1.0"})",
       "", false},
      {"bot mention, bots mentions", AllowBots::Mentions, AllowUsers::Involved,
       R"({"type":"app_mention","channel":"C1","bot_id":"B1","text":"<@UBOT> x","ts":"1.2","thread_ts":"1.0"})", "",
       true},
      {"bot mention, bots off", AllowBots::Off, AllowUsers::Involved,
       R"({"type":"app_mention","channel":"C1","bot_id":"B1","text":"<@UBOT> x","ts":"1.2","thread_ts":"1.0"})", "",
       false},
      {"reaction event", AllowBots::All, AllowUsers::Involved, R"({"type":"reaction_added","user":"U1"})", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SlackSettings s;
    s.allow_bot_messages = c.bots;
    s.allow_user_messages = c.users;
    RoutingFixture f(s);
    if (!c.replies.empty()) f.fake.set_default("conversations.replies", Answer{200, c.replies});
    f.route(c.event);
    EXPECT_EQ(f.settled_turns(c.handled ? 1 : 0), c.handled ? 1u : 0u);
  }
}

TEST(Routing, MultibotThreadsNeedAMention) {
  SlackSettings s;
  s.allow_bot_messages = AllowBots::Off;
  s.allow_user_messages = AllowUsers::MultibotMentions;
  RoutingFixture f(s);
  f.fake.set_default("conversations.replies", Answer{200, R"({"ok":true,"messages":[{"user":"UBOT"}]})"});
  const std::string reply = R"({"type":"message","channel":"C1","user":"U1","text":"x","ts":"1.2","thread_ts":"1.0"})";
  f.route(reply);
  EXPECT_EQ(f.settled_turns(1), 1u);
  // Another bot speaks in the thread: it is now multibot, recorded on disk.
  f.route(R"({"type":"message","channel":"C1","bot_id":"B7","user":"U7","text":"y","ts":"1.3","thread_ts":"1.0"})");
  f.route(reply);
  EXPECT_EQ(f.settled_turns(0), 1u);
  EXPECT_TRUE(f.slack->multibot_cache().is_multibot("1.0"));
}

TEST(Routing, BotTurnLimitIsAnnouncedOnceAndHoldsForMentions) {
  SlackSettings s;
  s.allow_bot_messages = AllowBots::All;
  s.max_bot_turns = 2;
  RoutingFixture f(s);
  const std::string bot = R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.2","thread_ts":"1.0"})";
  for (int i = 0; i < 3; ++i) f.route(bot);
  ASSERT_TRUE(testing::eventually([&] { return f.fake.count("chat.postMessage") == 1; }));
  const auto warning = json::parse(f.fake.requests("chat.postMessage").at(0).body);
  EXPECT_EQ(warning.at("thread_ts").as_string(), "1.0");
  EXPECT_NE(std::string(warning.at("text").as_string()).find("Bot turn limit reached (2/2)"), std::string::npos);
  // A bot's mention in that thread is refused until a person writes.
  const std::string mention = R"({"type":"app_mention","channel":"C1","bot_id":"B1","text":"<@UBOT> x","ts":"1.9","thread_ts":"1.0"})";
  const auto before = f.settled_turns(0);
  f.route(mention);
  EXPECT_EQ(f.settled_turns(0), before);
  f.route(R"({"type":"message","channel":"C1","user":"U1","text":"<@UBOT> go on","ts":"2.0","thread_ts":"1.0"})");
  f.route(mention);
  EXPECT_EQ(f.settled_turns(before + 1), before + 1);
}

TEST(Routing, BotLoopCapPagesThroughTheThread) {
  SlackSettings s;
  s.allow_bot_messages = AllowBots::All;
  s.max_bot_turns = 100000;
  RoutingFixture f(s);
  // Page one ends with 600 bot messages, page two holds 400 more: the cap.
  json::array first, second;
  first.push_back(json::object{{"user", "U1"}});
  for (int i = 0; i < 600; ++i) first.push_back(json::object{{"bot_id", "B1"}});
  for (int i = 0; i < 400; ++i) second.push_back(json::object{{"subtype", "bot_message"}});
  json::object p1{{"ok", true}, {"messages", first}, {"has_more", true}};
  p1["response_metadata"] = json::object{{"next_cursor", "CUR2"}};
  json::object p2{{"ok", true}, {"messages", second}, {"has_more", false}};
  f.fake.script("conversations.replies", Answer{200, json::serialize(p1)});
  f.fake.script("conversations.replies", Answer{200, json::serialize(p2)});
  f.route(R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.2","thread_ts":"1.0"})");
  EXPECT_EQ(f.settled_turns(0), 0u);
  const auto pages = f.fake.requests("conversations.replies");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1].target,
            "/api/conversations.replies?channel=C1&ts=1.0&limit=1000&inclusive=true&cursor=CUR2");

  // A thread that still has more after ten pages is refused.
  f.fake.set_default("conversations.replies", Answer{200, json::serialize(p1)});
  f.route(R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.3","thread_ts":"1.0"})");
  EXPECT_EQ(f.settled_turns(0), 0u);
  EXPECT_EQ(f.fake.count("conversations.replies"), 12u);
}

// Every path that cannot tell whether the event may be handled refuses it,
// with its own WARN line and fields, and nothing reaches the dispatcher.
TEST(Routing, FailClosedPathsRejectWithTheirWarning) {
  struct Case {
    const char* what;
    AllowBots bots;
    std::string event;
    std::vector<std::pair<std::string, Answer>> answers;  // method, default answer
    std::string line;  // from the level on
  };
  const std::string person_reply = R"({"type":"message","channel":"C1","user":"U1","text":"x","ts":"1.2","thread_ts":"1.0"})";
  const std::string bot_reply =
      R"({"type":"message","channel":"C1","bot_id":"B1","user":"U5","text":"x","ts":"1.2","thread_ts":"1.0"})";
  json::object endless{{"ok", true}, {"messages", json::array{json::object{{"user", "U1"}}}}, {"has_more", true}};
  endless["response_metadata"] = json::object{{"next_cursor", "MORE"}};
  const std::vector<Case> cases = {
      {"bot user id unknown for participation", AllowBots::Off, person_reply,
       {{"auth.test", Answer{200, R"({"ok":false,"error":"invalid_auth"})"}}},
       "WARN velmar_core::slack: cannot resolve bot user ID, rejecting (fail-closed)"},
      {"replies fail for participation", AllowBots::Off, person_reply,
       {{"conversations.replies", Answer{200, R"({"ok":false,"error":"ratelimited"})"}}},
       "WARN velmar_core::slack: failed to fetch thread replies, rejecting (fail-closed) channel=C1 thread_ts=1.0 "
       "error=Slack API conversations.replies: ratelimited"},
      {"replies fail for the bot-loop cap", AllowBots::All, bot_reply,
       {{"conversations.replies", Answer{200, R"({"ok":false,"error":"ratelimited"})"}}},
       "WARN velmar_core::slack: failed to fetch thread for bot loop check, rejecting (fail-closed) channel_id=C1 "
       "thread_ts=1.0 error=Slack API conversations.replies: ratelimited"},
      {"replies not JSON for the bot-loop cap", AllowBots::All, bot_reply,
       {{"conversations.replies", Answer{200, "<html>busy</html>"}}},
       "WARN velmar_core::slack: failed to fetch thread for bot loop check, rejecting (fail-closed) channel_id=C1 "
       "thread_ts=1.0 error="},
      {"thread past ten pages for the bot-loop cap", AllowBots::All, bot_reply,
       {{"conversations.replies", Answer{200, json::serialize(endless)}}},
       "WARN velmar_core::slack: thread too long for bot loop check, rejecting (fail-closed) channel_id=C1 "
       "thread_ts=1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    lines.reserve(1 << 12);  // never reallocated while the sink writes
    base::log::Options o;
    o.colour = false;
    o.filter = std::string("velmar_core=warn");
    base::log::init(o);
    base::log::set_capture(&lines);
    {
      SlackSettings s;
      s.allow_bot_messages = c.bots;
      s.allow_user_messages = AllowUsers::Involved;
      RoutingFixture f(s);
      for (const auto& [method, answer] : c.answers) f.fake.set_default(method, answer);
      f.route(c.event);
      EXPECT_EQ(f.settled_turns(0), 0u);
    }
    base::log::set_capture(nullptr);
    base::log::init();
    std::size_t found = 0;
    for (const auto& l : lines) {
      const auto at = l.find("WARN ");
      if (at == std::string::npos) continue;
      const std::string from_level = l.substr(at);
      // The not-JSON case names the parser's error, whatever its wording.
      if (c.line.ends_with("error=") ? from_level.starts_with(c.line) : from_level == c.line) ++found;
    }
    EXPECT_EQ(found, 1u) << ::testing::PrintToString(lines);
  }
}

TEST(Intake, AllowListsAndTrustGate) {
  SlackSettings s;
  s.allow_all_users = false;
  s.allowed_users = {"U1"};
  s.allow_all_channels = false;
  s.allowed_channels = {"D1", "D2"};
  RoutingFixture f(s);
  f.route(R"({"type":"message","channel":"D1","user":"U2","text":"x","ts":"1.1"})");  // denied user
  ASSERT_TRUE(testing::eventually([&] { return f.fake.count("reactions.add") == 1; }));
  EXPECT_EQ(f.fake.requests("reactions.add").at(0).body, R"({"channel":"D1","timestamp":"1.1","name":"no_entry_sign"})");
  f.route(R"({"type":"message","channel":"D9","user":"U1","text":"x","ts":"1.2"})");  // channel not allowed
  f.route(R"({"type":"message","channel":"D1","user":"U1","text":"<@UBOT>","ts":"1.3"})");  // nothing left
  f.route(R"({"type":"message","channel":"D1","text":"x","ts":"1.4"})");  // no sender
  f.route(R"({"type":"message","channel":"D1","user":"U1","text":7,"ts":"1.5"})");  // text of the wrong type
  EXPECT_EQ(f.settled_turns(0), 0u);
  EXPECT_EQ(f.fake.count("reactions.add"), 1u);
  f.route(R"({"type":"message","channel":"D2","user":"U1","text":"ok","ts":"1.6"})");
  EXPECT_EQ(f.settled_turns(1), 1u);
}

TEST(Intake, TrustGateDenialIsSilent) {
  RoutingFixture f;
  trust::PlatformTrustConfigs t;  // no sender allowed
  f.router->with_trust(t);
  f.route(R"({"type":"message","channel":"D1","user":"U1","text":"x","ts":"1.1"})");
  EXPECT_EQ(f.settled_turns(0), 0u);
  EXPECT_EQ(f.fake.count("reactions.add"), 0u);
  EXPECT_EQ(f.fake.count("chat.postMessage"), 0u);
}

}  // namespace
}  // namespace velmar::core::slack

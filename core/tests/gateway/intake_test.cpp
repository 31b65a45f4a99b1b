/*
 * Follows gateway events from the filter and the trust gate to the turns a dispatcher delivers.
 * Fixture tests feed serialized JSON either straight into process_gateway_event or through a
 * broadcast channel that run_unified_bridge reads, then look at two ends: the recording adapter
 * for replies and new threads, and the fake target for turns. Turns arrive asynchronously, so a
 * test calls wait_turns before it reads turns(). The plain tests call the filter, the throttle,
 * the context builder and the attachment converter directly, without a router. Several outcomes
 * show only as log lines, so a LogCapture has to exist before the code it observes runs.
 */
#include "core/src/gateway/intake.hpp"

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/broadcast.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "base/crypto/encoding.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/media/recording_media_ops.hpp"
#include "core/tests/dispatch/fake_target.hpp"
#include "core/tests/gateway/gateway_test_support.hpp"
#include "test/support/env.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::gateway {
namespace {

namespace bj = boost::json;

using testing::open_trust;
using namespace std::chrono_literals;
using testing::LogCapture;

// Names itself "telegram", the platform of the default event. The calls its base class records are
// how the tests see what was sent to a chat.
class TelegramAdapter final : public chat::testing::RecordingAdapter {
 public:
  std::string platform() const override { return "telegram"; }
};

// A valid event with fixed ids, returned as a mutable object so that a test can overwrite single
// keys before serializing it. Sender u1 is the one user the fixture's telegram trust admits, so an
// unedited telegram event passes the gate. The channel id is fixed too: two unedited telegram
// events share the session key telegram:c1.
bj::object event_json(std::string platform, std::string text) {
  return bj::object{{"schema", "velmar.gateway.event.v1"},
                    {"event_id", "evt_1"},
                    {"timestamp", "2024-01-01T00:00:00+00:00"},
                    {"platform", platform},
                    {"channel", bj::object{{"id", "c1"}, {"type", "dm"}, {"thread_id", nullptr}}},
                    {"sender", bj::object{{"id", "u1"}, {"name", "ann"}, {"display_name", "Ann"}, {"is_bot", false}}},
                    {"content", bj::object{{"type", "text"}, {"text", text}}},
                    {"mentions", bj::array{}},
                    {"message_id", "m1"}};
}

// Goes through the real reader, so tests that work on the struct start from exactly what the wire
// form yields, defaults of missing keys included.
GatewayEvent event(std::string platform = "telegram", std::string text = "hi") {
  return read_gateway_event(event_json(std::move(platform), std::move(text)));
}

// A real router and pool (no agent is ever started here) and a dispatcher
// over the recording target.
class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() {
    acp::PoolSettings s;
    s.agent.command = "/nonexistent-agent";
    s.state_dir = dir.path() / "home" / ".velmar";
    pool = std::make_shared<acp::SessionPool>(rt.executor(), std::move(s));
    auto r = std::make_shared<adapter::AdapterRouter>(pool, config::ReactionsConfig{}, config::TableMode::Code, 1800, 30,
                                                      config::StringMap{}, (dir.path() / "home").string());
    // Three shapes of trust. telegram admits only u1, acp admits everyone, and scoped admits every
    // user but no channel, so it refuses by scope and not by identity. A platform without an entry
    // falls to the default, which admits no sender.
    trust::PlatformTrustConfigs t;
    trust::TrustConfig tg;
    tg.allow_all_users = false;
    tg.allowed_users = {"u1"};
    t.insert("telegram", tg);
    t.insert("acp", open_trust());
    trust::TrustConfig scoped;
    scoped.allow_all_channels = false;
    scoped.allow_all_users = true;
    t.insert("scoped", scoped);
    // The trust is set through r while it is still a pointer to a mutable router; the member
    // router only gives const access.
    r->with_trust(t);
    router = r;
    target = std::make_shared<dispatch::testing::FakeTarget>();
    dispatcher = dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false, 10s);
    adapter = std::make_shared<TelegramAdapter>();
    ctx = std::make_shared<GatewayEventContext>();
    ctx->adapter = adapter;
    ctx->dispatcher = dispatcher;
    ctx->router = router;
    ctx->inbound_dir = (dir.path() / "inbound").string();
    // The context points at the fixture's clock instead of reading the system's, so the time given
    // to an event without a timestamp is a fixed value a test can spell out.
    ctx->clock = &clock;
    // The attachment test puts a file and a symbolic link in this directory, so it must exist
    // before the test body runs.
    std::filesystem::create_directories(dir.path() / "inbound");
  }
  // Both shutdowns happen here, while the runtime is still alive, because the pool's is a
  // coroutine that needs the runtime's executor to finish.
  ~IntakeTest() override {
    dispatcher->shutdown();
    testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await pool->shutdown(); });
  }
  // Blocks until process_gateway_event has returned. Replies are recorded by then and can be read
  // at once, while a turn still has to pass through the dispatcher. The coroutine holds v by
  // reference, which works only because this call does not return before the coroutine ends.
  void process(const bj::value& v) {
    testing::run_on(rt, [&]() -> boost::asio::awaitable<void> {
      co_await process_gateway_event(ctx, bj::serialize(v));
    });
  }

  // Declared first so that it is destroyed last: the pool and the spawned coroutines run on its
  // executor. Keep it above the members that use it.
  base::async::Runtime rt{2};
  test::TempDir dir;
  // Stands still until a test advances it, so throttle windows and timestamps don't depend on how
  // fast the test runs.
  base::time::ManualClock clock;
  std::shared_ptr<acp::SessionPool> pool;
  std::shared_ptr<const adapter::AdapterRouter> router;
  std::shared_ptr<dispatch::testing::FakeTarget> target;
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  // Kept under its concrete type so that tests can reach the recorded calls; the context holds the
  // same object.
  std::shared_ptr<TelegramAdapter> adapter;
  std::shared_ptr<GatewayEventContext> ctx;
};

// Each row pairs one event with a filter that departs from the open one in a single rule, so the
// traced row index tells which rule failed.
TEST(GatewayFilter, RulesInOrder) {
  auto bot = event();
  bot.sender.is_bot = true;
  auto group = event();
  group.channel.type = "supergroup";
  group.mentions = {"@velbot", "Velbot"};
  auto threaded = group;
  // The thread id lifts the mention rule: the same mentions that get group skipped under the named
  // filter let threaded through.
  threaded.channel.thread_id = "t";
  auto mentioned = group;
  mentioned.mentions.push_back("velbot");

  GatewayEventFilter open;
  GatewayEventFilter named = open;
  named.bot_username = "velbot";
  GatewayEventFilter trusted = open;
  trusted.trusted_bot_ids = {"u1"};
  GatewayEventFilter bots_ok = open;
  bots_ok.allow_bot_messages = true;
  GatewayEventFilter channels = open;
  channels.allow_all_channels = false;
  channels.allowed_channels = {"other"};
  // The entry U1 differs from the sender's u1 only in case and must not match, so user ids are
  // compared exactly.
  GatewayEventFilter users = open;
  users.allow_all_users = false;
  users.allowed_users = {"U1"};

  // An empty log means that no line is checked. That holds for the accepted rows and also for the
  // mention row, which is skipped without an expected text.
  const struct {
    const GatewayEvent* e;
    const GatewayEventFilter* f;
    bool skip;
    const char* log;
  } cases[] = {
      {&bot, &open, true, "gateway: bot not in trusted_bot_ids, skipping"},
      {&bot, &trusted, false, ""},
      {&bot, &bots_ok, false, ""},
      {&group, &open, false, ""},  // no bot name: no mention rule
      {&group, &named, true, ""},  // "@velbot" and "Velbot" are not "velbot"
      {&mentioned, &named, false, ""},
      {&threaded, &named, false, ""},
      {&group, &channels, true, "gateway: channel not in allowed_channels, skipping"},
      {&group, &users, true, "gateway: user not in allowed_users, skipping"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // A new capture for each row, so that a line logged for an earlier row can't satisfy this one.
    LogCapture logs;
    EXPECT_EQ(should_skip_event(*cases[i].e, *cases[i].f), cases[i].skip);
    if (*cases[i].log) {
      EXPECT_TRUE(logs.has(cases[i].log));
    }
  }
}

// The throttle's state is not an argument of the gate, so the test uses a sender id that no other
// test here uses. That keeps its first call a first one wherever the state is held.
TEST_F(IntakeTest, GateRefusesScopeSilentlyAndThrottlesTheIdentityReply) {
  auto stranger = event();
  stranger.sender.id = "throttle-stranger";
  stranger.channel.thread_id = "t9";
  const auto first = gate_gateway_event(*router, stranger, clock, 300s);
  ASSERT_EQ(first.kind, GateOutcome::Reply);
  EXPECT_EQ(first.text,
            "⚠️ You are not on this bot's trusted list.\nYour ID: throttle-stranger\nAsk the admin to add it to "
            "allowed_users.");
  // The reply has to land in the thread the stranger wrote in and carry the id of the event it
  // answers.
  EXPECT_EQ(first.channel.thread_id, "t9");
  EXPECT_EQ(first.channel.origin_event_id, "evt_1");
  // 299 s is still inside the 300 s window, and one more second lands exactly on its end, where a
  // reply is due again. The silent call at 299 s must not restart the window, or the next reply
  // would come only at 599 s.
  clock.advance(299s);
  EXPECT_EQ(gate_gateway_event(*router, stranger, clock, 300s).kind, GateOutcome::Silent);
  clock.advance(1s);
  EXPECT_EQ(gate_gateway_event(*router, stranger, clock, 300s).kind, GateOutcome::Reply);
  // Another platform is another key.
  auto elsewhere = stranger;
  elsewhere.platform = "line";
  // "line" has no entry: the default admits no sender.
  EXPECT_EQ(gate_gateway_event(*router, elsewhere, clock, 300s).kind, GateOutcome::Reply);

  // The user would be admitted here, but the channel is not. A refusal by scope sends nothing
  // back, so the log is the only trace of the decision.
  auto scoped = event("scoped");
  LogCapture logs;
  EXPECT_EQ(gate_gateway_event(*router, scoped, clock, 300s).kind, GateOutcome::Silent);
  EXPECT_TRUE(logs.has("gateway event denied (scope); silent"));
  EXPECT_TRUE(logs.has("decision=DenyScope"));
  EXPECT_EQ(gate_gateway_event(*router, event(), clock, 300s).kind, GateOutcome::Proceed);
}

// Admission times are passed in, so ten thousand entries and a window of minutes are tested
// without sleeping.
TEST(EchoThrottleMap, SweepsOldEntriesAndStaysBounded) {
  EchoThrottle t;
  // Starting 1000 hours after the clock's epoch keeps every time used here, less the window, above
  // zero.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  // Entries are 1 ms apart, so the whole loop spans about ten seconds. None is old enough for the
  // sweep, which leaves the bound alone to hold the size at kMaxEntries.
  for (std::size_t i = 0; i < EchoThrottle::kMaxEntries + 50; ++i) {
    EXPECT_TRUE(t.admit("p:" + std::to_string(i), t0 + std::chrono::milliseconds(i), 300s));
  }
  EXPECT_EQ(t.size(), EchoThrottle::kMaxEntries);
  // The oldest went first; the newest are still throttled.
  EXPECT_TRUE(t.admit("p:0", t0 + 1s, 300s));
  // This key is the last one inserted while kMaxEntries is 10000 (10000 + 50 - 1), so the literal
  // must follow a change of the constant. It was admitted at t0 + 10.049 s and is asked about at
  // t0 + 1 s: a time before its own entry is still refused.
  EXPECT_FALSE(t.admit("p:10049", t0 + 1s, 300s));
  // Everything 300 s old is swept by the next insert.
  EXPECT_TRUE(t.admit("q", t0 + 400s, 300s));
  // The newest of the old entries dates from t0 + 10.049 s and is 389.951 s old at t0 + 400 s,
  // past the window like the rest. Only q is left.
  EXPECT_EQ(t.size(), 1u);
}

// Only what follows the prefix is hashed, so acp_x gives the tag of x. A bare prefix has nothing
// to hash and comes back unchanged, as does a channel with neither prefix.
TEST(GatewayHelpers, RedactStreamingAndSizes) {
  EXPECT_EQ(redact_channel("acp_"), "acp_");
  EXPECT_EQ(redact_channel("sess_"), "sess_");
  EXPECT_EQ(redact_channel("c123"), "c123");
  EXPECT_EQ(redact_channel("acp_x"), acp::hash_tag("x"));
  EXPECT_EQ(redact_channel("sess_abc"), acp::hash_tag("abc"));
  // Both redactors must give the same tag for one id, or log lines about the same session could
  // not be matched.
  EXPECT_EQ(redact_channel("acp_abc"), acp::redact_session_ids("acp_abc"));
  EXPECT_EQ(redact_channel("acp_abc").size(), 9u);
  EXPECT_FALSE(platform_supports_streaming("line"));
  EXPECT_FALSE(platform_supports_streaming("lineworks"));
  // Platform names are compared exactly. "LINE" is not "line" and falls to the default, which
  // streams.
  EXPECT_TRUE(platform_supports_streaming("LINE"));
  EXPECT_TRUE(platform_supports_streaming("telegram"));
}

TEST(GatewayContext, ReadsTheEnvironmentByTheFoundationsRules) {
  // Entries are trimmed and empty ones dropped, so this value gives the two ids b1 and b2.
  test::ScopedEnv a("GATEWAY_TRUSTED_BOT_IDS", " b1 , ,b2 ");
  // Set but empty is not the same as unset: here the name reads as an empty string, and further
  // down, with the variable removed, the optional holds nothing.
  test::ScopedEnv b("GATEWAY_BOT_USERNAME", "");
  {
    // The flag is read without regard to case or surrounding blanks. The inner scope ends this
    // setting before the loop tries the next values.
    test::ScopedEnv c("GATEWAY_ALLOW_BOT_MESSAGES", " Off ");
    auto ctx = build_gateway_event_context({}, nullptr, nullptr, nullptr, "/in");
    EXPECT_EQ(ctx->trusted_bot_ids, (std::unordered_set<std::string>{"b1", "b2"}));
    EXPECT_EQ(ctx->bot_username, "");
    EXPECT_FALSE(ctx->allow_bot_messages);
    EXPECT_EQ(ctx->inbound_dir, "/in");
  }
  for (const char* on : {"1", "yes", "TRUE"}) {
    test::ScopedEnv c("GATEWAY_ALLOW_BOT_MESSAGES", on);
    EXPECT_TRUE(build_gateway_event_context({}, nullptr, nullptr, nullptr, "")->allow_bot_messages) << on;
  }
  test::ScopedEnv d("GATEWAY_ALLOW_BOT_MESSAGES", std::nullopt);
  test::ScopedEnv e("GATEWAY_BOT_USERNAME", std::nullopt);
  auto ctx = build_gateway_event_context({}, nullptr, nullptr, nullptr, "");
  EXPECT_FALSE(ctx->allow_bot_messages);
  EXPECT_FALSE(ctx->bot_username);
}

TEST_F(IntakeTest, BridgeHandsMessagesToTheDispatcherAndLogsBadTexts) {
  LogCapture logs;
  base::async::BroadcastChannel<std::string> events(16);
  // Subscribed before the bridge is spawned, so an event sent before the bridge first runs is
  // already waiting in its receiver.
  auto rx = events.subscribe();
  // Returns as soon as the bridge is spawned; the bridge then runs on by itself. The coroutine
  // reaches its captures through the temporary lambda, which lives until this whole statement
  // ends, and block_on returns before that.
  rt.block_on(boost::asio::co_spawn(
      rt.executor(),
      [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        base::async::spawn(ex, run_unified_bridge(std::move(rx), ctx), "bridge");
        co_return;
      }(),
      boost::asio::use_awaitable));

  // The padding shows that the text reaches the turn untrimmed. The leading texts must come
  // between the sender context and the message, in their given order.
  auto msg = event_json("telegram", "  hello  ");
  msg["leading_text"] = bj::array{"first", "second"};
  msg["channel"].as_object()["mcp_servers"] = bj::array{bj::object{{"name", "x"}}};
  events.send(bj::serialize(msg));
  // Two bad texts after the good one: the first is not JSON, the second is a well-formed response
  // without an event_id. Seeing the second one logged proves that the bridge went on after the
  // first.
  events.send("not json");
  events.send(
      R"({"schema":"velmar.gateway.response.v1","request_id":"req_1","success":true,"thread_id":null,"message_id":null,"error":null})");
  ASSERT_TRUE(target->wait_turns(1));
  const auto turn = target->turns().at(0);
  EXPECT_EQ(turn.session_key, "telegram:c1");
  EXPECT_EQ(turn.reply.origin_event_id, "evt_1");
  // A fatal check, because the lines below index up to texts[3].
  ASSERT_GE(turn.texts.size(), 4u);
  EXPECT_NE(turn.texts[0].find("\"schema\":\"velmar.sender.v1\""), std::string::npos);
  EXPECT_NE(turn.texts[0].find("\"channel\":\"dm\""), std::string::npos);
  EXPECT_NE(turn.texts[0].find("\"message_id\":\"m1\""), std::string::npos);
  EXPECT_EQ(turn.texts[1], "first");
  EXPECT_EQ(turn.texts[2], "second");
  EXPECT_EQ(turn.texts[3], "  hello  ");
  // Metadata of a non-ACP event never reaches the pool.
  ASSERT_TRUE(logs.wait_for("gateway event metadata dropped"));
  EXPECT_EQ(target->ensures().at(0).mcp_servers, 0u);
  EXPECT_TRUE(logs.wait_for("gateway event received (unified)"));
  EXPECT_TRUE(logs.wait_for("invalid gateway event JSON: invalid JSON"));
  EXPECT_TRUE(logs.wait_for("invalid gateway event JSON: missing field event_id"));
  // One for each bad text. The count is taken only after the waits above, since the bridge logs
  // from the runtime's threads.
  EXPECT_EQ(logs.count("unified bridge: event processing failed"), 2u);
  // Closing the channel ends the stream the bridge is reading.
  events.close();
}

// 1,000 first prompts at once from four threads, far past the broadcast's
// ring of 256: the bridge's lossless receiver takes every one to the
// dispatcher and nothing is reported lagged (with a lagging receiver the
// events past the ring would be lost and their clients left waiting).
TEST_F(IntakeTest, ABurstOfFirstPromptsReachesTheDispatcherWhole) {
  LogCapture logs;
  constexpr int kPrompts = 1000;
  constexpr int kThreads = 4;
  base::async::BroadcastChannel<std::string> events(256);
  // Uses subscribe_bridge where the test above uses the channel's own subscribe(); the receiver
  // that loses nothing comes from here.
  auto rx = subscribe_bridge(events);
  std::vector<std::string> texts;
  for (int i = 0; i < kPrompts; ++i) {
    auto e = event_json("acp", "prompt " + std::to_string(i));
    e["event_id"] = "evt_" + std::to_string(i);
    // A channel for each prompt means a session key for each prompt. The dispatcher then can't
    // join two into one turn, and 1,000 prompts must give 1,000 turns.
    e["channel"].as_object()["id"] = "acp_burst" + std::to_string(i);
    // Serialized before the threads start, so the senders only read this vector and need no lock.
    texts.push_back(bj::serialize(e));
  }
  testing::run_on(rt, [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    base::async::spawn(ex, run_unified_bridge(std::move(rx), ctx), "bridge");
  });
  std::atomic<int> refused{0};
  {
    // A jthread joins in its destructor, so by the closing brace of this block each send has
    // returned and refused has its final value.
    std::vector<std::jthread> senders;
    for (int t = 0; t < kThreads; ++t) {
      senders.emplace_back([&, t] {
        // Thread t takes every fourth prompt from t on: thread 1 sends 1, 5, 9 and so on up to
        // 997. Together the threads cover the prompts without overlap. A send that returns false
        // adds one to refused.
        for (int i = t; i < kPrompts; i += kThreads) refused += !events.send(texts[i]);
      });
    }
  }
  EXPECT_EQ(refused.load(), 0);
  EXPECT_TRUE(target->wait_turns(kPrompts, 60s)) << target->turns().size() << " of " << kPrompts << " prompts reached the dispatcher";
  std::set<std::string> keys;
  for (const auto& t : target->turns()) keys.insert(t.session_key);
  // Duplicates could also bring the number of turns up to 1,000. As many distinct keys show that
  // no prompt was lost behind another's repeat.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kPrompts)) << "each prompt once";
  EXPECT_EQ(logs.count("event_rx lagged"), 0u);
  events.close();
}

// Commands match after the surrounding whitespace is trimmed. No session exists in the pool, so
// each one gets the reply for having none, from the intake itself.
TEST_F(IntakeTest, CommandsAreAnsweredAndNeverReachTheAgent) {
  const struct {
    const char* text;
    const char* reply;
  } cases[] = {
      {" /cancel\n", "⚠️ no session for thread telegram:c1"},
      {"\t/reset ", "⚠️ No active session to reset."},
      {"/model", "⚠️ No model options available. Start a conversation first."},
      {"/agents", "⚠️ No agent options available. Start a conversation first."},
  };
  for (const auto& c : cases) {
    // Clears the previous command's reply, so that exactly one send belongs to this case.
    adapter->reset();
    process(event_json("telegram", c.text));
    ASSERT_EQ(adapter->calls_of("send").size(), 1u) << c.text;
    EXPECT_EQ(adapter->calls_of("send")[0].text, c.reply);
  }
  // Not commands: another case, more words, ACP clients. Each goes to a
  // channel of its own, so the dispatcher never joins two into one turn.
  const std::vector<std::string> plain = {"/Reset", "/reset now", "/cancel please", "/mode"};
  for (std::size_t i = 0; i < plain.size(); ++i) {
    auto e = event_json("telegram", plain[i]);
    e["channel"].as_object()["id"] = "plain-" + std::to_string(i);
    process(e);
  }
  process(event_json("acp", "/cancel"));
  // Five turns: the four texts that are not commands and the ACP event, whose /cancel is ordinary
  // text.
  ASSERT_TRUE(target->wait_turns(5));
  // The one send is the last command's reply. The adapter was not reset since, so a second one
  // would mean that one of the five was answered.
  EXPECT_TRUE(adapter->calls_of("send").size() == 1u);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const std::string key = "telegram:plain-" + std::to_string(i);
    bool seen = false;
    // Turns of different channels may arrive in any order, so each is looked up by its key and not
    // by its position.
    for (const auto& t : target->turns()) {
      if (t.session_key != key) continue;
      seen = true;
      // The sender context comes first in the turn, so the message text is the last entry.
      EXPECT_EQ(t.texts.back(), plain[i]);
    }
    EXPECT_TRUE(seen) << key;
  }
  // The ACP event has no sender context and keeps its metadata.
  bool acp_seen = false;
  for (const auto& t : target->turns()) {
    if (t.session_key == "acp:c1") {
      acp_seen = true;
      EXPECT_EQ(t.texts, std::vector<std::string>{"/cancel"});
    }
  }
  EXPECT_TRUE(acp_seen);
}

TEST_F(IntakeTest, RefusedSendersGetOneRequestAccessReplyAndSupergroupsGetAThread) {
  auto stranger = event_json("telegram", "hi");
  stranger["sender"].as_object()["id"] = "intake-stranger";
  process(stranger);
  process(stranger);
  // Two refused events, one reply: the clock has not moved, so the second falls inside the
  // throttle window.
  ASSERT_EQ(adapter->calls_of("send").size(), 1u);
  EXPECT_NE(adapter->calls_of("send")[0].text.find("Your ID: intake-stranger"), std::string::npos);

  auto group = event_json("telegram", "a long question about the build that needs a thread of its own");
  // A supergroup message outside any thread gets one created, and the turn follows it: its key is
  // telegram:t1 and not telegram:c1.
  group["channel"].as_object()["type"] = "supergroup";
  group["message_id"] = "";
  group["timestamp"] = "";
  process(group);
  ASSERT_TRUE(target->wait_turns(1));
  const auto turn = target->turns().at(0);
  EXPECT_EQ(turn.reply.thread_id, "t1");  // the recording adapter's new thread
  EXPECT_EQ(turn.session_key, "telegram:t1");
  ASSERT_EQ(adapter->calls_of("create_thread").size(), 1u);
  // The title is the first 40 characters of the message followed by three dots, here cut inside
  // "needs".
  EXPECT_EQ(adapter->calls_of("create_thread")[0].text, "a long question about the build that nee...");
  // No message id: none in the sender context; no timestamp: the clock's.
  EXPECT_EQ(turn.texts[0].find("message_id"), std::string::npos);
  EXPECT_NE(turn.texts[0].find("\"timestamp\":\"2024-01-01T00:00:00.000Z\""), std::string::npos);
}

TEST_F(IntakeTest, AttachmentsInProcessReadOnlyTheInboundDirectory) {
  LogCapture logs;
  const auto inbound = dir.path() / "inbound";
  test::write_file(inbound / "a.png", "PNG");
  test::write_file(dir.path() / "secret.png", "SECRET");
  // The link lies in the inbound directory but its target does not, so comparing the link's own
  // path with the directory would not catch it.
  std::filesystem::create_symlink(dir.path() / "secret.png", inbound / "link.png");
  // Leaves out the path key when path is empty and the data key when data is an empty string, so
  // each row chooses which sources its attachment has.
  auto att = [](std::string type, std::string name, std::optional<std::string> path, std::string data) {
    bj::object a{{"type", type}, {"filename", name}, {"mime_type", "image/png"}, {"size", 2048}};
    if (path) a["path"] = *path;
    if (!data.empty()) a["data"] = data;
    return a;
  };
  auto msg = event_json("telegram", "look");
  bj::object refused = att("image", "r.png", (inbound / "a.png").string(), "");
  // The status decides before the path is looked at: a.png exists and is readable, yet this
  // attachment yields only a note.
  refused["status"] = "download failed: network error";
  msg["content"].as_object()["attachments"] = bj::array{
      refused,
      att("image", "a.png", (inbound / "a.png").string(), "AAAA"),  // the path wins in process
      att("image", "out.png", (dir.path() / "secret.png").string(), ""),
      att("image", "link.png", (inbound / "link.png").string(), ""),
      att("image", "dots.png", (inbound / ".." / "secret.png").string(), ""),
      att("image", "b64.png", std::nullopt, "UE5H"),
      att("image", "bad.png", std::nullopt, "###"),
      att("image", "none.png", std::nullopt, ""),
      att("Image", "case.png", std::nullopt, "UE5H"),
      att("video", "v.mp4", std::nullopt, "UE5H"),
  };
  process(msg);
  ASSERT_TRUE(target->wait_turns(1));
  const auto texts = target->turns().at(0).texts;
  // Sender context, the refusal note and the message text; two images.
  ASSERT_GE(texts.size(), 5u);
  // The size 2048 is shown as 2.0 KB, and the status text follows the dash unchanged.
  EXPECT_EQ(texts[1],
            "[System: attachment \"r.png\" (image/png, 2.0 KB) was not delivered — download failed: network error]");
  // These are a.png, read through its path, and b64.png, decoded from its data. "Image" with a
  // capital and "video" match no known type and add no image.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "<image>"), 2);
  EXPECT_TRUE(logs.has("path is outside the inbound media directory"));
  EXPECT_TRUE(logs.has("path goes through a symbolic link"));
  EXPECT_TRUE(logs.has("path has a"));
  EXPECT_TRUE(logs.has("gateway: attachment has no path or data, skipping"));
  // The four are out.png, link.png, dots.png and bad.png. none.png has nothing to read and gets
  // the skip message instead.
  EXPECT_EQ(logs.count("gateway image read failed"), 4u);
}

// The file exists and lies in the configured inbound directory, so the mode is the only reason
// left to refuse its path.
TEST(GatewayAttachments, RemoteModeNeverReadsAPath) {
  LogCapture logs;
  base::async::Runtime rt{1};
  test::TempDir dir;
  test::write_file(dir.path() / "f.txt", "data");
  const std::string path = (dir.path() / "f.txt").string();
  std::vector<GwAttachment> atts;
  for (const char* type : {"image", "text_file", "audio", "video"}) {
    GwAttachment a;
    a.type = type;
    a.filename = std::string(type) + ".bin";
    a.mime_type = "application/octet-stream";
    a.size = 10;
    a.path = path;
    atts.push_back(a);
  }
  // With both sources present the path is ignored and the data used, so this one becomes an image
  // and not a note.
  GwAttachment with_data = atts[0];
  with_data.data = "UE5H";
  atts.push_back(with_data);
  // No path and data that can't be decoded: this reaches the read-failed text, and only when
  // transcription is on.
  GwAttachment bad_audio = atts[2];
  bad_audio.path.reset();
  bad_audio.data = "%%";
  atts.push_back(bad_audio);
  // With transcription off, audio leaves no block at all, neither a note nor a failure text. Video
  // leaves none in either run.
  for (bool stt : {false, true}) {
    AttachmentInputs in;
    in.mode = IntakeMode::Remote;
    in.stt.enabled = stt;
    in.inbound_dir = dir.path().string();
    std::vector<acp::ContentBlock> blocks;
    testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await convert_gateway_attachments(atts, in, blocks); });
    const std::string note =
        " (application/octet-stream, 10 B) was not delivered — security rejected: the remote gateway sent a file path "
        "instead of the file's data]";
    std::vector<std::string> texts;
    for (const auto& b : blocks) {
      if (auto* t = std::get_if<acp::TextBlock>(&b.block)) {
        texts.push_back(t->text);
      } else {
        texts.push_back("<image>");
      }
    }
    std::vector<std::string> want = {"[System: attachment \"image.bin\"" + note,
                                     "[System: attachment \"text_file.bin\"" + note};
    if (stt) want.push_back("[System: attachment \"audio.bin\"" + note);
    want.push_back("<image>");
    if (stt) want.push_back("[Voice message — read failed for audio.bin]");
    EXPECT_EQ(texts, want) << "stt " << stt;
  }
  // Four in each of the two runs: image, text_file, audio and the image that also has data. An
  // audio path is thus logged even with transcription off, when it leaves no note.
  EXPECT_EQ(logs.count("gateway attachment path ignored in remote mode"), 8u);
}

// Audio through the transcription, text files inline or into the file store,
// the attachments' order kept.
TEST(GatewayAttachments, AudioAndTextFilesGoThroughTheMediaOperations) {
  LogCapture logs;
  base::async::Runtime rt{1};
  auto ops = std::make_shared<media::testing::RecordingMediaOps>();
  // Scripted answers, taken in call order; nullopt stands for a failed operation. The second voice
  // message and the second upload are the ones that fail.
  ops->transcribe_answers = {std::string("hello there"), std::nullopt};
  ops->upload_public_answers = {media::TextFileBlock{acp::ContentBlock::text("[stored: big.log]"), 0}, std::nullopt};
  config::FilestoreConfig fc;
  fc.bucket = "bkt";
  // The uploads are answered by ops, so here the store mainly serves to switch storing on.
  auto store = std::make_shared<filestore::Filestore>(fc, nullptr, rt.executor());
  auto b64 = [](std::string_view s) {
    return base::crypto::base64_encode(base::crypto::ByteView(s.data(), s.size()));
  };
  auto att = [&](std::string type, std::string name, std::string mime, std::string bytes) {
    GwAttachment a;
    a.type = std::move(type);
    a.filename = std::move(name);
    a.mime_type = std::move(mime);
    a.size = bytes.size();
    a.data = b64(bytes);
    return a;
  };
  // A text of exactly kInlineTextLimit bytes is still inlined, and one byte more goes to the store
  // when there is one.
  const std::string limit(kInlineTextLimit, 'x');
  const std::string over = limit + "y";
  // The tab in the third name is dropped from the label, and the byte 0xff in its body becomes
  // U+FFFD. That literal is split in two because the hex escape would otherwise take in the
  // following b.
  const std::vector<GwAttachment> atts = {
      att("audio", "v1.ogg", "audio/ogg", "OGG1"),
      att("audio", "v2.ogg", "audio/ogg", "OGG2"),  // the transcription fails
      att("text_file", "n\tame.txt", "text/plain", "a\xff" "b"),
      att("text_file", "exact.txt", "text/plain", limit),
      att("text_file", "big.log", "text/plain", over),
      att("text_file", "huge.log", "text/plain", over),  // the store refuses it
  };
  struct Row {
    bool with_store;
    std::vector<std::string> ops;
    std::vector<std::string> texts;  // each cut to 60 bytes
  };
  // What follows the name in an inlined file: the closing bracket, the fence and the start of the
  // body. Comparing 60 bytes checks label and layout without spelling out half a megabyte.
  const std::string tail = "]\n```\n" + std::string(60, 'x');
  const Row rows[] = {
      {true,
       {"transcribe:v1.ogg", "transcribe:v2.ogg", "upload_public:big.log", "upload_public:huge.log"},
       {"[Voice message transcript]: hello there", "[Voice message — transcription failed for v2.ogg]",
        "[File: name.txt]\n```\na\xef\xbf\xbd" "b\n```", ("[File: exact.txt" + tail).substr(0, 60), "[stored: big.log]",
        "[File: huge.log]\nThis file (512 KB) exceeds the configured upload limit and could not be stored."}},
      // Without a store every text file is inlined, whatever its size.
      {false,
       {"transcribe:v1.ogg", "transcribe:v2.ogg"},
       {"[Voice message transcript]: hello there", "[Voice message — transcription failed for v2.ogg]",
        "[File: name.txt]\n```\na\xef\xbf\xbd" "b\n```", ("[File: exact.txt" + tail).substr(0, 60),
        ("[File: big.log" + tail).substr(0, 60), ("[File: huge.log" + tail).substr(0, 60)}},
  };
  for (const auto& row : rows) {
    // Refilled for each row, because both transcribe two files. The upload answers are set once,
    // since only the row with a store uploads.
    ops->transcribe_answers = {std::string("hello there"), std::nullopt};
    AttachmentInputs in;
    in.mode = IntakeMode::Remote;
    in.stt.enabled = true;
    in.stt.model = "whisper-x";
    in.media = ops;
    if (row.with_store) in.filestore = store;
    // ops keeps its calls across the rows. This index marks where the current row begins, so
    // calls[before] is its first transcription.
    const auto before = ops->calls().size();
    std::vector<acp::ContentBlock> blocks;
    testing::run_on(rt, [&]() -> boost::asio::awaitable<void> { co_await convert_gateway_attachments(atts, in, blocks); });
    std::vector<std::string> seen_ops;
    const auto calls = ops->calls();
    for (std::size_t i = before; i < calls.size(); ++i) seen_ops.push_back(calls[i].op + ":" + calls[i].filename);
    EXPECT_EQ(seen_ops, row.ops) << "store " << row.with_store;
    std::vector<std::string> texts;
    // std::get throws if a block is not text, so an unexpected image fails the test here.
    for (const auto& b : blocks) texts.push_back(std::get<acp::TextBlock>(b.block).text.substr(0, 60));
    std::vector<std::string> want;
    for (const auto& t : row.texts) want.push_back(t.substr(0, 60));
    EXPECT_EQ(texts, want) << "store " << row.with_store;
    // The transcription gets the decoded bytes, the name, the type and the settings.
    EXPECT_EQ(calls[before].body, "OGG1");
    EXPECT_EQ(calls[before].mime, "audio/ogg");
    EXPECT_EQ(calls[before].model, "whisper-x");
  }
  // The store receives the name unchanged and the whole body.
  const auto uploads = ops->calls_of("upload_public");
  ASSERT_EQ(uploads.size(), 2u);
  // One byte over the limit: the body arrives uncut.
  EXPECT_EQ(uploads[0].size, kInlineTextLimit + 1);
  EXPECT_EQ(logs.count("filestore upload refused; emitting degraded hint"), 1u);
  EXPECT_TRUE(logs.has("size=524289"));
}

}  // namespace
}  // namespace velmar::core::gateway

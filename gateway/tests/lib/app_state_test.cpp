// AppState::from_env over the environment, the configuration overlays with
// their wholesale rule, and the webhook authentication check with its texts.
#include "gateway/src/lib/app_state.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/lib/overlays.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/lib/webhook_auth.hpp"
#include "gateway/tests/lib/lib_test_support.hpp"

namespace velmar::gateway::lib {
namespace {

using testing::CleanEnv;
using testing::LogCapture;
using testing::present_slot;

// Builds states from the environment of the process. The environment is read during build(), so a
// test sets its variables before that call.
class StateFixture : public ::testing::Test {
 protected:
  AppState build(const Registrations& regs) {
    auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(kEventCapacity);
    return AppState::from_env(events, regs, rt_.executor());
  }
  // With no registrations no platform has a step to run, and the adapter slots stay empty.
  AppState build() { return build(Registrations{}); }

  CleanEnv env_;
  base::async::Runtime rt_{1};
};

// Each row sets one variable and lists all three flags, so it also shows that the other two keep
// their defaults: rich on, trusted off, streaming unset.
struct FlagCase {
  const char* variable;
  std::optional<std::string> value;
  bool rich;
  bool trusted;
  std::optional<bool> streaming;
};

// The three variables do not share one reading. Rich messages are on unless switched off, trusted
// source is off unless switched on, and streaming has three states: unset, false, or true for the
// other values tried, the empty string among them.
TEST_F(StateFixture, TelegramFlagsFollowTheirOwnReadings) {
  const FlagCase cases[] = {
      {"TELEGRAM_RICH_MESSAGES", std::nullopt, true, false, std::nullopt},
      {"TELEGRAM_RICH_MESSAGES", "FALSE", false, false, std::nullopt},
      {"TELEGRAM_RICH_MESSAGES", "0", false, false, std::nullopt},
      {"TELEGRAM_RICH_MESSAGES", "no", true, false, std::nullopt},  // only false and 0 turn it off
      {"TELEGRAM_RICH_MESSAGES", "", true, false, std::nullopt},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "TRUE", true, true, std::nullopt},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "1", true, true, std::nullopt},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "yes", true, false, std::nullopt},
      {"TELEGRAM_STREAMING", "False", true, false, false},
      {"TELEGRAM_STREAMING", "anything", true, false, true},
      {"TELEGRAM_STREAMING", "", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value.value_or("<unset>"));
    // Lives for one round, so the next row starts without this variable.
    test::ScopedEnv var(c.variable, c.value);
    auto s = build();
    EXPECT_EQ(s.telegram_rich_messages, c.rich);
    EXPECT_EQ(s.telegram_trusted_source_only, c.trusted);
    EXPECT_EQ(s.telegram_streaming, c.streaming);
  }
}

TEST_F(StateFixture, TelegramCredentialsFromTheEnvironmentAreRedactedFromLogs) {
  test::ScopedEnv bot("TELEGRAM_BOT_TOKEN", "4242:env-bot-token-value");
  test::ScopedEnv secret("TELEGRAM_SECRET_TOKEN", "env-secret-token-value");
  // The state itself is not looked at. Building it must make the values known to the redaction as
  // a side effect, so this has to come before redact_secrets().
  auto s = build();
  // The token stands directly behind "bot", as it does in Telegram's API paths, so it has to be
  // found inside a longer word as well.
  const std::string line = base::log::redact_secrets("bot4242:env-bot-token-value/getFile env-secret-token-value");
  EXPECT_EQ(line.find("env-bot-token-value"), std::string::npos) << "the bot token read from the environment logged";
  EXPECT_EQ(line.find("env-secret-token-value"), std::string::npos) << "the secret token logged";
}

TEST_F(StateFixture, LineCredentialsFromTheEnvironmentAreRedactedFromLogs) {
  test::ScopedEnv secret("LINE_CHANNEL_SECRET", "env-line-channel-secret");
  test::ScopedEnv token("LINE_CHANNEL_ACCESS_TOKEN", "env-line-access-token");
  // As for Telegram, reading the environment is what registers the two values; without it the line
  // below would pass through unchanged.
  auto s = build();
  const std::string line = base::log::redact_secrets("key env-line-channel-secret, Bearer env-line-access-token");
  EXPECT_EQ(line.find("env-line-channel-secret"), std::string::npos) << "the channel secret logged";
  EXPECT_EQ(line.find("env-line-access-token"), std::string::npos) << "the access token logged";
}

// An empty string is treated in two ways. For a secret it means absent, so it can never count as
// authentication. For a token it means present, so the platform is configured and the check has to
// report it.
TEST_F(StateFixture, AnEmptyWebhookSecretIsNoSecretButAnEmptyTokenStillConfigures) {
  test::ScopedEnv bot("TELEGRAM_BOT_TOKEN", "");
  test::ScopedEnv secret("TELEGRAM_SECRET_TOKEN", "");
  test::ScopedEnv line_secret("LINE_CHANNEL_SECRET", "");
  test::ScopedEnv line_token("LINE_CHANNEL_ACCESS_TOKEN", "");
  auto s = build();
  ASSERT_TRUE(s.telegram_bot_token.has_value());
  EXPECT_TRUE(s.telegram_bot_token->empty());
  EXPECT_FALSE(s.telegram_secret_token.has_value());
  EXPECT_FALSE(s.line_channel_secret.has_value());
  EXPECT_TRUE(s.line_channel_access_token.has_value());
  // Both configured platforms now lack their authentication.
  const std::vector<UnauthenticatedWebhook> want = {
      {"telegram", "set TELEGRAM_SECRET_TOKEN (or [telegram].secret_token), or enable TELEGRAM_TRUSTED_SOURCE_ONLY"},
      {"line", "set LINE_CHANNEL_SECRET"}};
  EXPECT_EQ(unenforceable_l1(s, true, Registrations{}), want);
}

TEST_F(StateFixture, DefaultsAndTheEmptyRest) {
  auto s = build();
  EXPECT_EQ(s.line_webhook_path, "/webhook/line");
  EXPECT_EQ(s.teams_webhook_path, "/webhook/teams");
  EXPECT_EQ(s.googlechat_webhook_path, "/webhook/googlechat");
  // One expression for several members: it is false only if none of them holds a value.
  EXPECT_FALSE(s.telegram_bot_token || s.line_channel_secret || s.line_channel_access_token);
  EXPECT_FALSE(s.teams || s.feishu || s.google_chat || s.wecom || s.lineworks || s.acp || s.reply_sinks || s.tunnels);
  EXPECT_FALSE(s.session_state_hook || s.cancel_hook || s.steer_hook || s.credentials_hook || s.list_sessions_hook ||
               s.cleanup_hook || s.gate_hook);
  EXPECT_FALSE(s.pool_cancel || s.pool_alive_tx || s.pool_config_tx || s.pool_reset_tx || s.pool_config_query_tx);
  // These four must exist even with an empty environment; the lines after it follow pointers
  // without a test.
  ASSERT_TRUE(s.http_client && s.event_tx && s.teams_conversations && s.line_reply_tokens);
  EXPECT_EQ(s.event_tx->capacity(), 256u);
  EXPECT_EQ(s.line_permits->capacity(), 8u);
  EXPECT_EQ(s.lineworks_permits->capacity(), 8u);
  EXPECT_EQ(s.lineworks_ingress->capacity(), 64u);
  EXPECT_FALSE(s.is_shutting_down());
  // Copies of the state share the one flag.
  AppState copy = s;
  // Set through the original after the copy was made. The copy sees it because both hold a pointer
  // to one flag; a flag held by value would stay false in the copy.
  s.shutting_down->store(true);
  EXPECT_TRUE(copy.is_shutting_down());
}

// The platforms are registered in an order that differs from the expected one, so the result shows
// that the order comes from from_env() and not from the registrations.
TEST_F(StateFixture, PlatformStepsRunInOrderAndGoogleChatOnlyForExactlyOneOrTrue) {
  std::vector<std::string> order;
  std::optional<GoogleChatParts> parts;
  Registrations regs;
  for (const char* name : {"lineworks", "wecom", "feishu", "teams"}) {
    WebhookRegistration r;
    // `name` is captured by value because it changes with each round, while `order` has to be the
    // test's own vector.
    r.from_env = [&order, name, this](AppState&, boost::asio::any_io_executor ex) {
      order.push_back(name);
      EXPECT_TRUE(ex == boost::asio::any_io_executor(rt_.executor())) << "a platform step not handed the state's executor";
    };
    regs.add_webhook(name, std::move(r));
  }
  WebhookRegistration gc;
  // Google Chat has a step of another form: it receives the parts read from the environment, which
  // are kept here to be looked at below.
  gc.from_parts = [&](AppState&, boost::asio::any_io_executor, const GoogleChatParts& p) {
    order.push_back("googlechat");
    parts = p;
  };
  regs.add_webhook("googlechat", std::move(gc));
  AcpRegistration acp;
  acp.from_env = [&order](AppState&) { order.push_back("acp"); };
  regs.set_acp(std::move(acp));

  test::ScopedEnv key("GOOGLE_CHAT_SA_KEY_FILE", "/keys/sa.json");
  test::ScopedEnv audience("GOOGLE_CHAT_AUDIENCE", "");
  // "TRUE" does not switch Google Chat on, although the Telegram flags accept capitals. Only the
  // exact strings "true" and "1" do.
  for (const char* value : {"TRUE", "yes", "true", "1"}) {
    SCOPED_TRACE(value);
    // Both are filled by the steps during build(), so they are emptied first; otherwise a value
    // that is off could pass on the parts of an earlier round.
    order.clear();
    parts.reset();
    test::ScopedEnv enabled("GOOGLE_CHAT_ENABLED", value);
    build(regs);
    const bool on = std::string_view(value) == "true" || std::string_view(value) == "1";
    std::vector<std::string> want = {"teams", "feishu"};
    // When on, Google Chat comes between feishu and wecom; when off, the rest keep their places.
    if (on) want.push_back("googlechat");
    want.insert(want.end(), {"wecom", "acp", "lineworks"});
    EXPECT_EQ(order, want);
    if (on) {
      ASSERT_TRUE(parts);
      EXPECT_EQ(parts->sa_key_file, "/keys/sa.json");
      EXPECT_FALSE(parts->audience);  // empty counts as absent
      EXPECT_FALSE(parts->sa_key_json || parts->access_token);
    }
  }
}

// Covers one state with filled slots and a configuration that has sections for some platforms
// only. A section clears its platform's slot first, and then the platform's registration may fill
// it again.
TEST_F(StateFixture, APresentSectionReplacesItsPlatformWholesale) {
  namespace config = core::config;
  Registrations regs;
  WebhookRegistration gc;
  gc.from_parts = [](AppState& s, boost::asio::any_io_executor, const GoogleChatParts&) {
    s.google_chat = present_slot<adapters::googlechat::GoogleChatAdapter>();
  };
  regs.add_webhook("googlechat", std::move(gc));
  std::vector<std::string> teams_calls;
  WebhookRegistration teams;
  // Leaves s.teams empty on purpose: it only notes the call, so the test can tell the removal of
  // the old adapter from the making of a new one.
  teams.apply_config = [&](AppState& s, boost::asio::any_io_executor ex, const config::Config& c) {
    EXPECT_TRUE(ex == boost::asio::any_io_executor(rt_.executor())) << "an overlay part not handed the start-up executor";
    EXPECT_FALSE(s.teams);  // the old adapter is gone before the platform part runs
    teams_calls.push_back(c.teams->app_id.value_or(""));
  };
  regs.add_webhook("teams", std::move(teams));

  test::ScopedEnv enabled("GOOGLE_CHAT_ENABLED", "1");
  auto s = build(regs);
  ASSERT_TRUE(s.google_chat);
  // Filled by hand, since no registration made these adapters, so that the overlay has something
  // to remove or to leave alone.
  s.teams = present_slot<adapters::teams::TeamsAdapter>();
  s.lineworks = present_slot<adapters::lineworks::LineWorksAdapter>();
  s.wecom = present_slot<adapters::wecom::WecomAdapter>();

  config::Config cfg;
  cfg.googlechat = config::GoogleChatConfig{};
  // Set explicitly to oppose GOOGLE_CHAT_ENABLED=1, which has already switched the adapter on in
  // build().
  cfg.googlechat->enabled = false;
  cfg.googlechat->webhook_path = "/gc";
  cfg.teams = config::TeamsConfig{};
  cfg.teams->app_id = "app";
  cfg.teams->webhook_path = "/t";
  cfg.lineworks = config::LineWorksConfig{};  // no registration: nothing replaces the old adapter
  cfg.line = config::LineConfig{};
  cfg.line->webhook_path = "/l";
  // The Telegram webhook path is handed back to the caller and not stored in the state. There is
  // no [telegram] section here, so there is no path.
  auto telegram_path = apply_config_sections(s, cfg, regs, rt_.executor());

  EXPECT_FALSE(telegram_path);
  EXPECT_FALSE(s.google_chat);  // a disabled section switches it off over GOOGLE_CHAT_ENABLED
  EXPECT_EQ(s.googlechat_webhook_path, "/gc");
  EXPECT_FALSE(s.teams);
  EXPECT_EQ(s.teams_webhook_path, "/t");
  // Compares the whole list, so it also shows that the platform part ran exactly once.
  EXPECT_EQ(teams_calls, std::vector<std::string>{"app"});
  EXPECT_FALSE(s.lineworks);
  EXPECT_TRUE(s.wecom);  // no [wecom] section: untouched
  EXPECT_EQ(s.line_webhook_path, "/l");

  // An enabled section builds the adapter from its own parts.
  cfg.googlechat->enabled = true;
  // Google Chat's slot is filled here by from_parts, the same function that build() used, so the
  // platform needs no apply_config of its own.
  apply_config_sections(s, cfg, regs, rt_.executor());
  EXPECT_TRUE(s.google_chat);
}

// No value of the environment survives next to a configured one: what the section leaves out is
// cleared, not kept.
TEST_F(StateFixture, TelegramOverlayReplacesEveryValueAbsentOnesIncluded) {
  auto s = build();
  s.telegram_bot_token = Secret("old");
  s.telegram_secret_token = Secret("old");
  s.telegram_streaming = true;
  s.telegram_trusted_source_only = true;
  core::config::ResolvedTelegram resolved;
  // The state was built with the default true, so false shows that the value really came from the
  // overlay.
  resolved.rich_messages = false;
  apply_telegram_config(s, resolved);
  EXPECT_FALSE(s.telegram_bot_token || s.telegram_secret_token || s.telegram_streaming);
  EXPECT_FALSE(s.telegram_rich_messages);
  EXPECT_FALSE(s.telegram_trusted_source_only);

  core::config::Config cfg;
  cfg.telegram = core::config::TelegramConfig{};
  cfg.telegram->bot_token = Secret("123:abc");
  cfg.telegram->webhook_path = "/tg";
  // The same overlay reached through the sections. Here the path comes back, because the
  // configuration has a [telegram] section that names one.
  EXPECT_EQ(apply_config_sections(s, cfg, Registrations{}, rt_.executor()), "/tg");
  EXPECT_EQ(s.telegram_bot_token->expose(), "123:abc");
}

TEST(WebhookPath, APathMustBeginWithASlashAndHoldNoBraces) {
  struct Case {
    const char* path;
    bool ok;
    const char* fault;
  };
  const Case cases[] = {
      {"/webhook/wecom", true, "a plain path refused"},
      {"/", true, "the root refused"},
      {"hooks/wecom", false, "a relative path reached the router"},
      {"", false, "an empty path reached the router"},
      {"/hooks/{name}", false, "a router parameter taken from the setting"},
      {"/hooks/}", false, "a lone closing brace passed"},
  };
  for (const auto& c : cases) {
    // Cases that pass are done here; the rest of the loop is for paths that must throw.
    if (c.ok) {
      EXPECT_NO_THROW(check_webhook_path("wecom", c.path)) << c.fault;
      continue;
    }
    try {
      check_webhook_path("wecom", c.path);
      // Reached only if the call above did not throw. It records the failure and lets the loop go
      // on to the other paths.
      ADD_FAILURE() << c.fault;
    } catch (const base::Error& e) {
      // In a format string "{{" and "}}" stand for single braces, so the expected text ends in:
      // contain no "{" or "}". The path goes in as an argument, so its own braces are not
      // interpreted.
      EXPECT_EQ(e.message(), fmt::format(R"(wecom webhook path "{}" must begin with "/" and contain no "{{" or "}}")",
                                         c.path));
    }
  }
}

// `set` changes a freshly built state, and `platforms` lists who must be reported, in order. An
// empty list means that the check finds nothing.
struct L1Case {
  const char* name;
  std::function<void(AppState&)> set;
  bool check_feishu;
  std::optional<bool> registration_says;  // nullopt: no l1_authenticated
  std::vector<std::string> platforms;
};

TEST_F(StateFixture, AuthenticationCheckRows) {
  // Telegram and LINE are judged by the state's own values, feishu and googlechat by what their
  // registration says. A feishu with no such answer counts as unauthenticated. check_feishu
  // concerns feishu alone: googlechat is reported with it set to false.
  const L1Case cases[] = {
      {"telegram token only", [](AppState& s) { s.telegram_bot_token = Secret("t"); }, true, {}, {"telegram"}},
      {"telegram with trusted source",
       [](AppState& s) {
         s.telegram_bot_token = Secret("t");
         s.telegram_trusted_source_only = true;
       },
       true, {}, {}},
      {"telegram with secret",
       [](AppState& s) {
         s.telegram_bot_token = Secret("t");
         s.telegram_secret_token = Secret("s");
       },
       true, {}, {}},
      {"line access token only", [](AppState& s) { s.line_channel_access_token = Secret("a"); }, true, {}, {"line"}},
      {"line secret", [](AppState& s) { s.line_channel_secret = Secret("s"); }, true, {}, {}},
      {"feishu unchecked", [](AppState& s) { s.feishu = present_slot<adapters::feishu::FeishuAdapter>(); }, false, {},
       {}},
      {"feishu without encrypt key", [](AppState& s) { s.feishu = present_slot<adapters::feishu::FeishuAdapter>(); },
       true, false, {"feishu"}},
      {"feishu, no row of its own", [](AppState& s) { s.feishu = present_slot<adapters::feishu::FeishuAdapter>(); },
       true, std::nullopt, {"feishu"}},
      {"feishu with encrypt key", [](AppState& s) { s.feishu = present_slot<adapters::feishu::FeishuAdapter>(); },
       true, true, {}},
      {"googlechat without audience",
       [](AppState& s) { s.google_chat = present_slot<adapters::googlechat::GoogleChatAdapter>(); }, false, false,
       {"googlechat"}},
      {"googlechat with audience",
       [](AppState& s) { s.google_chat = present_slot<adapters::googlechat::GoogleChatAdapter>(); }, true, true, {}},
      {"teams, wecom and lineworks are not checked",
       [](AppState& s) {
         s.teams = present_slot<adapters::teams::TeamsAdapter>();
         s.wecom = present_slot<adapters::wecom::WecomAdapter>();
         s.lineworks = present_slot<adapters::lineworks::LineWorksAdapter>();
       },
       true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registrations regs;
    // Without a value nothing is registered at all, which is another case than a registration that
    // answers false.
    if (c.registration_says) {
      // Both get the same answer, although a row fills at most one of the two slots; the check
      // must pass over a platform that is not configured, whatever its registration says.
      for (const char* name : {"feishu", "googlechat"}) {
        WebhookRegistration r;
        r.l1_authenticated = [says = *c.registration_says](const AppState&) { return says; };
        regs.add_webhook(name, std::move(r));
      }
    }
    auto s = build();
    // Comes after build(), so the row's values are the only ones in the state.
    c.set(s);
    std::vector<std::string> got;
    for (const auto& f : unenforceable_l1(s, c.check_feishu, regs)) got.push_back(f.platform);
    EXPECT_EQ(got, c.platforms);
  }
}

// The first half has no platform configured and expects silence. The second has two, and both must
// be logged before the one exception that names them together.
TEST_F(StateFixture, TheCheckLogsEachPairAndStopsWithAllOfThem) {
  auto s = build();
  {
    // Kept in its own block, so this capture ends before the second one begins.
    LogCapture logs;
    EXPECT_NO_THROW(warn_unenforceable_l1(s, true, Registrations{}));
    EXPECT_TRUE(logs.matching("webhook authentication").empty());
  }
  s.telegram_bot_token = Secret("t");
  s.line_channel_access_token = Secret("a");
  LogCapture logs;
  try {
    warn_unenforceable_l1(s, true, Registrations{});
    // Reached only if nothing was thrown; the checks on the log lines would then have no meaning,
    // so the test stops.
    FAIL() << "the check passed";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.message()),
              "webhook authentication is not configured — telegram: set TELEGRAM_SECRET_TOKEN (or "
              "[telegram].secret_token), or enable TELEGRAM_TRUSTED_SOURCE_ONLY; line: set LINE_CHANNEL_SECRET");
  }
  auto lines = logs.matching(
      "webhook authentication is not configured: this platform's webhook would accept unauthenticated requests and "
      "its allowed-users list could be forged; configure its webhook secret or signature");
  // One line for each platform, in the order of the message: telegram, then line. The size is
  // asserted because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("velmar_gateway"), std::string::npos);
  EXPECT_NE(lines[0].find("platform=telegram"), std::string::npos);
  EXPECT_NE(lines[1].find("platform=line"), std::string::npos);
  EXPECT_NE(lines[1].find("set LINE_CHANNEL_SECRET"), std::string::npos);
}

// A webhook event the bridge has no room for is dropped with an ERROR line
// that counts the drops; one that is carried, or that finds no receiver at
// all, gives no line.
TEST(PublishEvent, AnEventTheBridgeCannotTakeIsDroppedWithACountingErrorLine) {
  AppState s;
  // The channel's room for 4 is never used up here. What runs out is the single place of the
  // lossless receiver subscribed below.
  s.event_tx = std::make_shared<base::async::BroadcastChannel<std::string>>(4);
  LogCapture logs;
  const std::string line = "unified bridge: event dropped, the bridge has no room for it";
  publish_event(s, "{\"unheard\":1}", "telegram");  // no receiver: as before, silent
  // Has room for one event and is not read until the end. The first event fills it, so the second
  // and the third find no place. It subscribes after the unheard event and so never sees that one.
  auto bridge = s.event_tx->subscribe_lossless(1);
  publish_event(s, "{\"first\":1}", "telegram");
  EXPECT_TRUE(logs.matching(line).empty()) << "a carried event was reported dropped";
  publish_event(s, "{\"second\":1}", "teams");
  publish_event(s, "{\"third\":1}", "wecom");
  const auto lines = logs.matching(line);
  ASSERT_EQ(lines.size(), 2u) << "each dropped event has its line";
  for (const auto& l : lines) EXPECT_NE(l.find("ERROR"), std::string::npos) << l;
  // The count belongs to all platforms together: the drop for teams is number 1, and the one for
  // wecom goes on with 2 instead of starting anew.
  EXPECT_NE(lines[0].find("platform=teams"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("dropped=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("platform=wecom"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("dropped=2"), std::string::npos) << "the count goes on: " << lines[1];
  // The event that had a place is kept unharmed, and the dropped ones do not turn up later when
  // the place is free again.
  EXPECT_EQ(std::get<std::string>(*bridge.try_receive()), "{\"first\":1}");
  EXPECT_FALSE(bridge.try_receive().has_value());
}

}  // namespace
}  // namespace velmar::gateway::lib

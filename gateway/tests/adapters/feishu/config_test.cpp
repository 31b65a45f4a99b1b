/*
 * Checks how a Feishu configuration is built from string values, mostly without touching the
 * process environment. read() gives from_reader a lookup over a map, so a test states exactly
 * which keys are present, and with() supplies the two credentials so that a test can concentrate
 * on one other key. In the table-driven tests the `fault` text names the mistake that a failing
 * row would reveal, and SCOPED_TRACE prints it with the failure. Warnings are observed through
 * LogLines by their text. One test goes through from_env with scoped variables instead, and the
 * last calls the streaming-mode parser directly.
 */
#include "gateway/src/adapters/feishu/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// Builds a config from a map in place of the environment. When `asked` is given, a key is recorded
// before it is looked up, so the list shows the order and number of lookups even for keys that the
// map lacks. An absent key yields nullopt and a present key with an empty value yields an empty
// string, so the two cases stay distinguishable for the code under test. The lambda captures by
// reference, which is sound as long as it is called only during from_reader.
std::optional<FeishuConfig> read(const Values& values, std::vector<std::string>* asked = nullptr) {
  return FeishuConfig::from_reader([&](std::string_view key) -> std::optional<std::string> {
    if (asked) asked->emplace_back(key);
    // The map is declared with std::less<>, whose transparent comparison lets find() take the
    // string_view without building a std::string first.
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

Values with(Values extra) {
  Values v{{"FEISHU_APP_ID", "cli_a"}, {"FEISHU_APP_SECRET", "sec"}};
  // Assignment through v[k] makes `extra` win: passing FEISHU_APP_ID here would replace "cli_a"
  // instead of being ignored as a duplicate, which insert() would do.
  for (auto& [k, x] : extra) v[k] = x;
  return v;
}

// Comparing the whole list of lookups with keys() catches a key that is skipped, asked twice or
// asked out of order.
TEST(FeishuConfigReader, AsksEveryKeyOnceInTableOrder) {
  std::vector<std::string> asked;
  ASSERT_TRUE(read(with({}), &asked));
  std::vector<std::string> want(FeishuConfig::keys().begin(), FeishuConfig::keys().end());
  EXPECT_EQ(asked, want);
  // The comparison above takes its expectation from keys() itself, so it would still pass if the
  // table and the reader changed together. The count and these three positions pin the table
  // independently; adding a key means updating them.
  ASSERT_EQ(want.size(), 21u);
  EXPECT_EQ(want.front(), "FEISHU_APP_ID");
  EXPECT_EQ(want[5], "FEISHU_VERIFICATION_TOKEN");
  EXPECT_EQ(want.back(), "FEISHU_CARD_IDLE_FINALIZE_MS");
}

// `asked` shows how far the reader got: 21 means that it went through every key, 1 that it stopped
// after the app id, 2 that it stopped after the secret. A secret without an app id is expected to
// end quietly, while an app id without a secret must also leave a warning.
TEST(FeishuConfigReader, MissingCredentials) {
  test_fakes::LogLines logs;
  struct Case {
    const char* fault;
    Values values;
    bool built;
    bool warned;
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"an empty app id taken as missing", {{"FEISHU_APP_ID", ""}, {"FEISHU_APP_SECRET", "s"}}, true, false, 21},
      {"a secret alone starting the adapter or warning", {{"FEISHU_APP_SECRET", "s"}}, false, false, 1},
      {"an adapter without a secret", {{"FEISHU_APP_ID", "a"}}, false, true, 2},
      {"an empty secret accepted", {{"FEISHU_APP_ID", "a"}, {"FEISHU_APP_SECRET", ""}}, false, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The captured log spans all the cases, so the warning is counted before and after the read
    // and the difference compared. Comparing totals would make a row depend on the rows before it.
    const auto before = logs.count("FEISHU_APP_ID set but FEISHU_APP_SECRET is empty");
    std::vector<std::string> asked;
    const auto cfg = read(c.values, &asked);
    EXPECT_EQ(cfg.has_value(), c.built);
    EXPECT_EQ(logs.count("FEISHU_APP_ID set but FEISHU_APP_SECRET is empty") - before, c.warned ? 1u : 0u);
    EXPECT_EQ(asked.size(), c.asked);
  }
}

// Only the credentials are set, so the remaining fields show what an absent key produces. A
// changed default must be changed here on purpose.
TEST(FeishuConfigReader, DefaultsOfEveryField) {
  const auto c = read(with({}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->domain, "feishu");
  EXPECT_EQ(c->connection_mode, ConnectionMode::WebSocket);
  EXPECT_EQ(c->webhook_path, "/webhook/feishu");
  EXPECT_FALSE(c->verification_token);
  EXPECT_FALSE(c->encrypt_key);
  EXPECT_TRUE(c->allowed_groups.empty());
  EXPECT_TRUE(c->require_mention);
  EXPECT_EQ(c->allow_bots, AllowBots::Off);
  EXPECT_EQ(c->allow_user_messages, AllowUserMessages::MultibotMentions);
  EXPECT_EQ(c->max_bot_turns, 20u);
  EXPECT_EQ(c->dedupe_ttl_secs, 300u);
  EXPECT_EQ(c->message_limit, 4000u);
  // The default is one day in seconds: 24 * 3600 = 86400. The key that sets it counts in hours.
  EXPECT_EQ(c->session_ttl_secs, 86400u);
  EXPECT_EQ(c->card_streaming_mode, StreamingMode::Auto);
  EXPECT_TRUE(c->card_fallback_to_post);
  EXPECT_EQ(c->card_promote_bytes, 4000u);
  EXPECT_EQ(c->card_idle_finalize_ms, 3000u);
  // The address is not a key of its own here; it follows from the domain, so this checks the
  // default "feishu" through to its effect.
  EXPECT_EQ(c->api_base(), "https://open.feishu.cn");
}

// A refused value is expected to leave the field at its default, not to fail the build: " 5" and
// "-5" both give 20 turns. 4294967296 is 2^32, one more than a u32 can hold; wrapped, it would
// read as 0. For the hours, 18446744073709551615 is the u64 maximum, and multiplying it by 3600
// would wrap, so the result must stay at the maximum.
TEST(FeishuConfigReader, ParsingRulesPerField) {
  struct Case {
    const char* fault;
    const char* key;
    const char* value;
    std::function<bool(const FeishuConfig&)> holds;
  };
  // The text rules differ from field to field, so they cannot be merged into one helper without
  // changing results. Booleans and the domain are compared exactly, so "False" stays true and
  // "Lark" keeps the Feishu address. The connection mode ignores case but not blanks, the
  // streaming mode ignores both, list items are trimmed, and the webhook path is kept with its
  // blanks. An unknown streaming word gives Off, although an absent one gives Auto.
  const std::vector<Case> cases = {
      {"a capitalised False taken as false", "FEISHU_REQUIRE_MENTION", "False", [](auto& c) { return c.require_mention; }},
      {"the word no taken as false", "FEISHU_REQUIRE_MENTION", "no", [](auto& c) { return c.require_mention; }},
      {"false not read", "FEISHU_REQUIRE_MENTION", "false", [](auto& c) { return !c.require_mention; }},
      {"0 not read as false", "FEISHU_CARD_FALLBACK_TO_POST", "0", [](auto& c) { return !c.card_fallback_to_post; }},
      {"an empty boolean taken as false", "FEISHU_CARD_FALLBACK_TO_POST", "", [](auto& c) { return c.card_fallback_to_post; }},
      {"a leading blank accepted in a number", "FEISHU_MAX_BOT_TURNS", " 5", [](auto& c) { return c.max_bot_turns == 20; }},
      {"a minus accepted", "FEISHU_MAX_BOT_TURNS", "-5", [](auto& c) { return c.max_bot_turns == 20; }},
      {"u32 overflow wrapped", "FEISHU_MAX_BOT_TURNS", "4294967296", [](auto& c) { return c.max_bot_turns == 20; }},
      {"a plus sign refused", "FEISHU_MAX_BOT_TURNS", "+5", [](auto& c) { return c.max_bot_turns == 5; }},
      {"zero range-checked", "FEISHU_DEDUPE_TTL_SECS", "0", [](auto& c) { return c.dedupe_ttl_secs == 0; }},
      {"a capital L selecting Lark", "FEISHU_DOMAIN", "Lark", [](auto& c) { return c.api_base() == "https://open.feishu.cn"; }},
      {"lark not selecting Lark", "FEISHU_DOMAIN", "lark", [](auto& c) { return c.api_base() == "https://open.larksuite.com"; }},
      {"the mode compared case-sensitively", "FEISHU_CONNECTION_MODE", "WEBHOOK",
       [](auto& c) { return c.connection_mode == ConnectionMode::Webhook; }},
      {"a hyphenated web-hook taken as webhook", "FEISHU_CONNECTION_MODE", "web-hook",
       [](auto& c) { return c.connection_mode == ConnectionMode::WebSocket; }},
      {"the mode trimmed", "FEISHU_CONNECTION_MODE", " webhook",
       [](auto& c) { return c.connection_mode == ConnectionMode::WebSocket; }},
      {"the hyphen of multibot-mentions not mapped", "FEISHU_ALLOW_USER_MESSAGES", "MultiBot-Mentions",
       [](auto& c) { return c.allow_user_messages == AllowUserMessages::MultibotMentions; }},
      {"INVOLVED compared case-sensitively", "FEISHU_ALLOW_USER_MESSAGES", "INVOLVED",
       [](auto& c) { return c.allow_user_messages == AllowUserMessages::Involved; }},
      {"mentions not read", "FEISHU_ALLOW_USER_MESSAGES", "mentions",
       [](auto& c) { return c.allow_user_messages == AllowUserMessages::Mentions; }},
      {"an unknown word not the default", "FEISHU_ALLOW_USER_MESSAGES", "sometimes",
       [](auto& c) { return c.allow_user_messages == AllowUserMessages::MultibotMentions; }},
      {"ALL compared case-sensitively", "FEISHU_ALLOW_BOTS", "ALL", [](auto& c) { return c.allow_bots == AllowBots::All; }},
      {"mentions of bots not read", "FEISHU_ALLOW_BOTS", "Mentions",
       [](auto& c) { return c.allow_bots == AllowBots::Mentions; }},
      {"an unknown bots word enabling bots", "FEISHU_ALLOW_BOTS", "yes", [](auto& c) { return c.allow_bots == AllowBots::Off; }},
      {"the streaming mode not trimmed or lowered", "FEISHU_CARD_STREAMING_MODE", "  Card\t",
       [](auto& c) { return c.card_streaming_mode == StreamingMode::Card; }},
      {"blanks not taken as auto", "FEISHU_CARD_STREAMING_MODE", " \u3000 ",
       [](auto& c) { return c.card_streaming_mode == StreamingMode::Auto; }},
      {"an unknown streaming word not off", "FEISHU_CARD_STREAMING_MODE", "stream",
       [](auto& c) { return c.card_streaming_mode == StreamingMode::Off; }},
      {"hours not turned into seconds", "FEISHU_SESSION_TTL_HOURS", "2", [](auto& c) { return c.session_ttl_secs == 7200; }},
      {"TTL 0 changed", "FEISHU_SESSION_TTL_HOURS", "0", [](auto& c) { return c.session_ttl_secs == 0; }},
      {"hours times 3600 overflowing", "FEISHU_SESSION_TTL_HOURS", "18446744073709551615",
       [](auto& c) { return c.session_ttl_secs == std::numeric_limits<std::uint64_t>::max(); }},
      {"list items not trimmed or empty pieces kept", "FEISHU_ALLOWED_USERS", " ou_1 ,, ou_2 ,",
       [](auto& c) { return c.allowed_users == std::vector<std::string>{"ou_1", "ou_2"}; }},
      {"the path changed", "FEISHU_WEBHOOK_PATH", " /x ", [](auto& c) { return c.webhook_path == " /x "; }},
      {"an empty verification token kept as a key", "FEISHU_VERIFICATION_TOKEN", "",
       [](auto& c) { return !c.verification_token; }},
      {"an empty encrypt key kept as a key", "FEISHU_ENCRYPT_KEY", "", [](auto& c) { return !c.encrypt_key; }},
      {"an encrypt key dropped", "FEISHU_ENCRYPT_KEY", "k", [](auto& c) { return c.encrypt_key && c.encrypt_key->expose() == "k"; }},
  };
  for (const auto& c : cases) {
    // Several rows differ only in blanks or case, so the trace shows the key and the quoted value
    // as well as the fault.
    SCOPED_TRACE(std::string(c.fault) + " (" + c.key + "=\"" + c.value + "\")");
    // The row's key is the one addition to the credentials, so no other setting can influence the
    // result.
    const auto cfg = read(with({{c.key, c.value}}));
    ASSERT_TRUE(cfg);
    EXPECT_TRUE(c.holds(*cfg));
  }
}

// Values under the minimum are raised instead of falling back to the default of 4000: both 0 and 3
// must end as 4.
TEST(FeishuConfigReader, AMessageLimitBelowFourIsRaisedWithAWarning) {
  test_fakes::LogLines logs;
  for (const char* v : {"0", "3"}) {
    const auto c = read(with({{"FEISHU_MESSAGE_LIMIT", v}}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->message_limit, 4u) << v;
  }
  // Two values were read, so exactly two warnings are due, and the one for 3 must carry the value
  // as it was given, not the raised one.
  EXPECT_EQ(logs.count("FEISHU_MESSAGE_LIMIT below 4 raised to 4"), 2u);
  EXPECT_TRUE(logs.has("value=3"));
  // 4 is the boundary: it is accepted as it stands, and the count staying at 2 proves that no
  // third warning was written.
  EXPECT_EQ(read(with({{"FEISHU_MESSAGE_LIMIT", "4"}}))->message_limit, 4u);
  EXPECT_EQ(logs.count("FEISHU_MESSAGE_LIMIT below 4 raised to 4"), 2u) << "4 itself is not raised";
}

// The byte 0xff cannot occur in valid UTF-8, so the path must fall back to its default. The domain
// is set properly in the same environment and must still take effect, which shows that one bad
// value does not discard the others.
TEST(FeishuConfigReader, TheEnvironmentCountsInvalidUtf8AsUnset) {
  velmar::test::ScopedEnv id("FEISHU_APP_ID", "cli"), secret("FEISHU_APP_SECRET", "s"),
      path("FEISHU_WEBHOOK_PATH", std::string("/w\xff")), domain("FEISHU_DOMAIN", "lark");
  const auto c = FeishuConfig::from_env();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->webhook_path, "/webhook/feishu");
  EXPECT_EQ(c->api_base(), "https://open.larksuite.com");
}

// The match is on the whole word after trimming and lowering: "cards" is not taken as "card" but
// counts as unknown and gives Off.
TEST(FeishuStreamingMode, ParseTrimsAndLowers) {
  EXPECT_EQ(parse_streaming_mode(""), StreamingMode::Auto);
  EXPECT_EQ(parse_streaming_mode(" AUTO "), StreamingMode::Auto);
  EXPECT_EQ(parse_streaming_mode("Card"), StreamingMode::Card);
  EXPECT_EQ(parse_streaming_mode("off"), StreamingMode::Off);
  EXPECT_EQ(parse_streaming_mode("cards"), StreamingMode::Off);
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

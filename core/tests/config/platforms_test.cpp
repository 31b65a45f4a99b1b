// The chat-platform sections: their readers, the sender trust resolution and
// the environment fallbacks of the webhook platforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/tests/config/config_test_support.hpp"
#include "test/support/temp_dir.hpp"

extern char** environ;

namespace velmar::core::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::parse;
using testing::parse_error;
using testing::ScopedEnv;

// Unsets every variable whose name starts with one of the prefixes for the
// scope of a test, so that the machine's environment cannot leak in.
class CleanEnv {
 public:
  explicit CleanEnv(std::vector<std::string> prefixes) {
    std::vector<std::pair<std::string, std::string>> found;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      const std::string name = entry.substr(0, eq);
      for (const auto& p : prefixes) {
        if (name.rfind(p, 0) == 0) found.emplace_back(name, entry.substr(eq + 1));
      }
    }
    for (const auto& [name, value] : found) {
      saved_.emplace_back(name, value);
      ::unsetenv(name.c_str());
    }
    prefixes_ = std::move(prefixes);
  }
  ~CleanEnv() {
    // Whatever a test set under the prefixes goes, then the old values return.
    std::vector<std::string> now;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      for (const auto& p : prefixes_) {
        if (name.rfind(p, 0) == 0) now.push_back(name);
      }
    }
    for (const auto& n : now) ::unsetenv(n.c_str());
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  CleanEnv(const CleanEnv&) = delete;
  CleanEnv& operator=(const CleanEnv&) = delete;

  static void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  std::vector<std::string> prefixes_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

const std::vector<std::string> kPlatformPrefixes = {"TELEGRAM_", "LINE_", "LINEWORKS_", "WECOM_",
                                                    "FEISHU_",   "GOOGLE_CHAT_", "TEAMS_"};

std::optional<std::string> exposed(const std::optional<Secret>& s) {
  if (!s) return std::nullopt;
  return s->expose();
}

const std::string kNotUtf8 = "x\xff";

// ----- the three sections read from the file only -----

TEST(DiscordSlackGateway, DefaultsWithOnlyTheRequiredKeys) {
  const DiscordConfig d = *parse("[discord]\nbot_token = 'tok'\n").discord;
  DiscordConfig expected;
  expected.bot_token = Secret("tok");
  EXPECT_EQ(d, expected);
  EXPECT_FALSE(d.allow_all_channels || d.allow_all_users);
  EXPECT_EQ(d.allow_bot_messages, AllowBots::Off);
  EXPECT_EQ(d.allow_user_messages, AllowUsers::MultibotMentions);
  EXPECT_EQ(d.max_bot_turns, 100u);
  EXPECT_FALSE(d.allow_dm);

  const SlackConfig s = *parse("[slack]\nbot_token = 'b'\napp_token = 'a'\nallow_dm = 'ignored'\n").slack;
  EXPECT_EQ(s.app_token.expose(), "a");
  EXPECT_TRUE(s.assistant_mode);
  EXPECT_TRUE(s.streaming);
  EXPECT_EQ(s.max_batch_tokens, 24000u);

  const GatewayConfig g = *parse("[gateway]\nurl = 'wss://g'\nallow_dm = 1\nmax_bot_turns = 'x'\n").gateway;
  EXPECT_EQ(g.platform, "telegram");
  EXPECT_FALSE(g.token || g.bot_username);
  EXPECT_FALSE(g.allow_bot_messages || g.streaming);
  EXPECT_TRUE(g.streaming_placeholder && g.telegram_rich_messages);
  // The inline table reads as the table does.
  EXPECT_EQ(*parse("gateway = { url = 'wss://g' }\n").gateway, g);
}

TEST(DiscordSlackGateway, ReadingErrors) {
  struct Row {
    const char* doc;
    const char* error;  // substring of the message
  };
  for (const Row& row : std::initializer_list<Row>{
           {"[discord]\nallow_dm = true\n", "`discord`, line 1, column 1: missing field `bot_token`"},
           {"[slack]\nbot_token = 'b'\n", "missing field `app_token`"},
           {"[gateway]\nplatform = 'line'\n", "missing field `url`"},
           {"[discord]\nbot_token = 't'\nallow_bot_messages = true\n",
            "`discord.allow_bot_messages`, line 3, column 22: invalid type: boolean, expected a string"},
           {"[slack]\nbot_token = 'b'\napp_token = 'a'\nallow_bot_messages = 'All-Bots'\n",
            "unknown variant `all-bots`, expected one of `off`, `mentions`, `all`"},
           {"[discord]\nbot_token = 't'\nallow_user_messages = 'Multibot Mentions'\n",
            "unknown variant `multibot mentions`, expected one of `involved`, `mentions`, `multibot-mentions`"},
           {"[discord]\nbot_token = 't'\nallow_user_messages = 'Bad-Value'\n", "unknown variant `bad_value`"},
           {"[discord]\nbot_token = 't'\nallow_user_messages = ' mentions'\n", "unknown variant ` mentions`"},
           {"[discord]\nbot_token = 't'\nallowed_channels = [123]\n",
            "`discord.allowed_channels[0]`, line 3, column 21: invalid type: integer, expected a string"},
           {"[slack]\nbot_token = 'b'\napp_token = 'a'\nallowed_channels = [1]\n", "invalid type: integer"},
           {"[gateway]\nurl = 'u'\nallowed_channels = [1]\n", "invalid type: integer"},
           {"[discord]\nbot_token = 't'\nmax_bot_turns = 4294967296\n",
            "invalid value: integer `4294967296`, expected u32"},
           {"[discord]\nbot_token = 't'\nmax_bot_turns = -1\n", "invalid value: integer `-1`, expected u32"},
           {"[gateway]\nurl = 'u'\nmax_buffered_messages = -1\n", "expected u64"},
           {"[discord]\nbot_token = 't'\nmessage_processing_mode = 'batch'\n", "unknown variant `batch`"},
           {"discord = ['t', true]\n", "invalid length 2, expected struct DiscordConfig with 14 elements"},
           {"slack = ['b', 'a', true]\n", "invalid length 3, expected struct SlackConfig with 15 elements"},
           {"gateway = ['u', 'p', 't', 'n', true]\n", "invalid length 5, expected struct GatewayConfig with 16 elements"},
       }) {
    EXPECT_THAT(parse_error(row.doc), HasSubstr(row.error)) << row.doc;
  }
  // Nothing a reading error says quotes a token.
  EXPECT_THAT(parse_error("[discord]\nbot_token = 'very-secret'\nmax_bot_turns = 'x'\n"),
              ::testing::Not(HasSubstr("very-secret")));
}

TEST(DiscordSlackGateway, EnumerationTextsAndArrayForm) {
  const auto discord = [](const std::string& keys) { return *parse("[discord]\nbot_token = 't'\n" + keys).discord; };
  EXPECT_EQ(discord("allow_user_messages = 'MULTIBOT-MENTIONS'\n").allow_user_messages, AllowUsers::MultibotMentions);
  EXPECT_EQ(discord("allow_user_messages = 'multibot_mentions'\n").allow_user_messages, AllowUsers::MultibotMentions);
  EXPECT_EQ(discord("allow_user_messages = 'Involved'\n").allow_user_messages, AllowUsers::Involved);
  EXPECT_EQ(discord("allow_bot_messages = 'NONE'\n").allow_bot_messages, AllowBots::Off);
  EXPECT_EQ(discord("allow_bot_messages = 'False'\n").allow_bot_messages, AllowBots::Off);
  EXPECT_EQ(discord("allow_bot_messages = 'TRUE'\n").allow_bot_messages, AllowBots::All);
  EXPECT_EQ(discord("allow_bot_messages = 'Mentions'\n").allow_bot_messages, AllowBots::Mentions);
  EXPECT_EQ(discord("max_bot_turns = 0\nmax_buffered_messages = 1\n").max_bot_turns, 0u);
  EXPECT_TRUE(parse("[gateway]\nurl = 'u'\nallow_bot_messages = true\n").gateway->allow_bot_messages);
  EXPECT_EQ(name_of(AllowUsers::MultibotMentions), "MultibotMentions");
  EXPECT_EQ(name_of(AllowBots::All), "All");

  // Array form: the leading keys up to allow_all_users have no default.
  const DiscordConfig a = *parse("discord = ['t', false, true, ['1']]\n").discord;
  EXPECT_EQ(a.allow_all_channels, false);
  EXPECT_EQ(a.allow_all_users, true);
  EXPECT_THAT(a.allowed_channels, ElementsAre("1"));
  EXPECT_EQ(a.max_batch_tokens, 24000u);
  EXPECT_EQ(parse("gateway = ['u', 'slack', 'tok', 'bot', true, false]\n").gateway->platform, "slack");
  EXPECT_EQ(parse("slack = ['b', 'a', true, false]\n").slack->allow_all_users, false);

  // The tokens are secrets: they never format.
  EXPECT_EQ(fmt::format("{}", a.bot_token), "[redacted]");
}

TEST(DiscordSlackGateway, LoaderRefusesZeroDispatcherLimits) {
  EXPECT_EQ(parse_error("[discord]\nbot_token = 't'\nmax_buffered_messages = 0\n"),
            "discord.max_buffered_messages must be > 0");
  EXPECT_EQ(parse_error("[slack]\nbot_token = 'b'\napp_token = 'a'\nmax_batch_tokens = 0\n"),
            "slack.max_batch_tokens must be > 0");
  EXPECT_EQ(parse_error("[gateway]\nurl = 'u'\nmax_batch_tokens = 0\n"), "gateway.max_batch_tokens must be > 0");
}

// ----- sender trust -----

TEST(PlatformTrust, ResolveWithEnv) {
  struct Row {
    const char* name;
    std::optional<bool> file_all;
    std::optional<std::vector<std::string>> file_users;
    std::optional<std::string> users_env;
    std::optional<std::string> all_env;
    ResolvedTrust expected;
  };
  using V = std::vector<std::string>;
  const std::vector<Row> rows = {
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {{}, false}},
      {"list rule", std::nullopt, std::nullopt, " a , ,b,\xE3\x80\x80" "c\xE3\x80\x80,a,", std::nullopt, {V{"a", "b", "c", "a"}, false}},
      {"only commas and blanks", std::nullopt, std::nullopt, " , ,, ", std::nullopt, {{}, false}},
      {"empty list value", std::nullopt, std::nullopt, "", std::nullopt, {{}, false}},
      {"not utf-8 is unset", std::nullopt, std::nullopt, kNotUtf8, kNotUtf8, {{}, false}},
      {"present empty list hides the variable", std::nullopt, V{}, "u1,u2", std::nullopt, {{}, false}},
      {"file list kept as written", std::nullopt, V{" x ", ""}, "u1", std::nullopt, {V{" x ", ""}, false}},
      {"file flag wins", false, std::nullopt, "u1", "1", {V{"u1"}, false}},
      {"file flag true", true, V{}, std::nullopt, "0", {{}, true}},
      {"flag FALSE", std::nullopt, std::nullopt, std::nullopt, "FALSE", {{}, false}},
      {"flag 0", std::nullopt, std::nullopt, std::nullopt, "0", {{}, false}},
      {"flag empty", std::nullopt, std::nullopt, std::nullopt, "", {{}, false}},
      {"flag 1", std::nullopt, std::nullopt, std::nullopt, "1", {{}, true}},
      {"flag True", std::nullopt, std::nullopt, std::nullopt, "True", {{}, true}},
      // The foundation's access-flag reading: the natural "no" words close.
      {"flag no", std::nullopt, std::nullopt, std::nullopt, "no", {{}, false}},
      {"flag off", std::nullopt, std::nullopt, std::nullopt, "Off", {{}, false}},
      {"flag padded false", std::nullopt, std::nullopt, std::nullopt, " false", {{}, false}},
      {"flag other word", std::nullopt, std::nullopt, std::nullopt, "2", {{}, true}},
  };
  for (const std::string prefix : {"WECOM", "GOOGLE_CHAT", "TEAMS", "FEISHU", "LINEWORKS"}) {
    for (const auto& row : rows) {
      CleanEnv clean(kPlatformPrefixes);
      if (row.users_env) CleanEnv::set((prefix + "_ALLOWED_USERS").c_str(), *row.users_env);
      if (row.all_env) CleanEnv::set((prefix + "_ALLOW_ALL_USERS").c_str(), *row.all_env);
      PlatformTrustConfig record;
      record.allow_all_users = row.file_all;
      record.allowed_users = row.file_users;
      EXPECT_EQ(record.resolve_with_env(prefix), row.expected) << prefix << ": " << row.name;
    }
  }
}

TEST(PlatformTrust, EnvTrustPresentPerPrefix) {
  struct Row {
    const char* prefix;
    std::optional<std::string> users;
    std::optional<std::string> all;
    bool present;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"GOOGLE_CHAT", std::nullopt, std::nullopt, false},
           {"GOOGLE_CHAT", "", std::nullopt, true},
           {"TEAMS", std::nullopt, "", true},
           {"FEISHU", kNotUtf8, std::nullopt, false},
           {"FEISHU", kNotUtf8, "0", true},
           {"LINEWORKS", "a", std::nullopt, true},
       }) {
    CleanEnv clean(kPlatformPrefixes);
    if (row.users) CleanEnv::set((std::string(row.prefix) + "_ALLOWED_USERS").c_str(), *row.users);
    if (row.all) CleanEnv::set((std::string(row.prefix) + "_ALLOW_ALL_USERS").c_str(), *row.all);
    EXPECT_EQ(PlatformTrustConfig::env_trust_present(row.prefix), row.present) << row.prefix;
  }
  CleanEnv clean(kPlatformPrefixes);
  EXPECT_FALSE(LineConfig::env_trust_present());
  CleanEnv::set("LINE_ALLOWED_USERS", "");
  EXPECT_TRUE(LineConfig::env_trust_present());
}

TEST(PlatformTrust, TrustConfigCopiesTheSectionAndReadsNoEnvironment) {
  CleanEnv clean(kPlatformPrefixes);
  CleanEnv::set("TEAMS_ALLOWED_USERS", "env");
  CleanEnv::set("TEAMS_ALLOW_ALL_USERS", "1");
  const Config c = parse(
      "[teams]\nallowed_users = []\n[googlechat]\nallow_all_users = false\n[lineworks]\n"
      "allowed_users = ['a']\nallow_all_users = true\n[wecom]\n[feishu]\nallowed_users = ['x', 'y']\n");
  EXPECT_EQ(c.teams->trust_config(), (PlatformTrustConfig{std::nullopt, std::vector<std::string>{}}));
  EXPECT_EQ(c.googlechat->trust_config(), (PlatformTrustConfig{false, std::nullopt}));
  EXPECT_EQ(c.lineworks->trust_config(), (PlatformTrustConfig{true, std::vector<std::string>{"a"}}));
  EXPECT_EQ(c.wecom->trust_config(), PlatformTrustConfig{});
  EXPECT_EQ(c.feishu->trust_config().allowed_users, (std::vector<std::string>{"x", "y"}));
}

// ----- the string rules of the webhook resolvers -----

// One row per (file value, environment value) pair; the three columns are the
// rules: the plain text rule, the rule of verification secrets (never empty)
// and the LINE WORKS rule (empty counts as absent on both sides).
TEST(WebhookResolvers, StringRules) {
  struct Row {
    std::optional<std::string> file;
    std::optional<std::string> env;
    std::optional<std::string> text;
    std::optional<std::string> verifying;
  };
  const std::vector<Row> rows = {
      {"f", "e", "f", "f"},
      {"f", std::nullopt, "f", "f"},
      {"", "e", "e", "e"},
      {"", "", "", std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "e", "e", "e"},
      {std::nullopt, "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, kNotUtf8, std::nullopt, std::nullopt},
      {"", kNotUtf8, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    CleanEnv clean(kPlatformPrefixes);
    const auto opt_secret = [&] { return row.file ? std::optional<Secret>(Secret(*row.file)) : std::nullopt; };
    const std::string label = fmt::format("file={} env={}", row.file.value_or("<absent>"), row.env.value_or("<unset>"));
    for (const char* v : {"TELEGRAM_BOT_TOKEN", "TELEGRAM_SECRET_TOKEN", "LINE_CHANNEL_SECRET", "LINE_CHANNEL_ACCESS_TOKEN",
                          "WECOM_SECRET", "WECOM_TOKEN", "WECOM_ENCODING_AES_KEY", "WECOM_AGENT_ID", "GOOGLE_CHAT_AUDIENCE",
                          "GOOGLE_CHAT_SA_KEY_FILE", "TEAMS_APP_SECRET", "LINEWORKS_BOT_ID", "LINEWORKS_BOT_SECRET",
                          "FEISHU_APP_ID", "FEISHU_VERIFICATION_TOKEN", "FEISHU_ENCRYPT_KEY"}) {
      if (row.env) CleanEnv::set(v, *row.env);
    }
    const auto lineworks_rule = [&] {
      // Empty is absent on both sides: the verifying column, except that a
      // non-empty file value always wins.
      return row.verifying;
    };

    TelegramConfig tg;
    tg.bot_token = opt_secret();
    tg.secret_token = opt_secret();
    const ResolvedTelegram rt = tg.resolve();
    EXPECT_EQ(exposed(rt.bot_token), row.text) << "telegram bot_token " << label;
    EXPECT_EQ(exposed(rt.secret_token), row.verifying) << "telegram secret_token " << label;

    LineConfig line;
    line.channel_secret = opt_secret();
    line.channel_access_token = opt_secret();
    const ResolvedLine rl = line.resolve();
    EXPECT_EQ(exposed(rl.channel_secret), row.verifying) << "line channel_secret " << label;
    EXPECT_EQ(exposed(rl.channel_access_token), row.text) << "line access token " << label;

    WecomConfig wc;
    wc.secret = wc.token = wc.encoding_aes_key = opt_secret();
    wc.agent_id = row.file;
    const ResolvedWecom rw = wc.resolve();
    EXPECT_EQ(exposed(rw.secret), row.text) << "wecom secret " << label;
    EXPECT_EQ(exposed(rw.token), row.verifying) << "wecom token " << label;
    EXPECT_EQ(exposed(rw.encoding_aes_key), row.verifying) << "wecom aes key " << label;
    EXPECT_EQ(rw.agent_id, row.text) << "wecom agent_id " << label;

    GoogleChatConfig gc;
    gc.audience = row.file;
    gc.sa_key_file = row.file;
    const ResolvedGoogleChat rg = gc.resolve();
    EXPECT_EQ(rg.audience, row.verifying) << "googlechat audience " << label;
    EXPECT_EQ(rg.sa_key_file, row.text) << "googlechat sa_key_file " << label;

    TeamsConfig tm;
    tm.app_secret = opt_secret();
    EXPECT_EQ(exposed(tm.resolve().app_secret), row.text) << "teams app_secret " << label;

    LineWorksConfig lw;
    lw.bot_id = row.file;
    lw.bot_secret = opt_secret();
    const ResolvedLineWorks rlw = lw.resolve();
    EXPECT_EQ(rlw.bot_id, lineworks_rule()) << "lineworks bot_id " << label;
    EXPECT_EQ(exposed(rlw.bot_secret), lineworks_rule()) << "lineworks bot_secret " << label;

    FeishuConfig fs;
    fs.app_id = row.file;
    fs.verification_token = fs.encrypt_key = opt_secret();
    const FeishuSettings pairs = fs.resolve_pairs();
    const auto entry = [&](const char* name) -> std::optional<std::string> {
      auto it = pairs.find(name);
      if (it == pairs.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(entry("FEISHU_APP_ID"), row.text) << "feishu app_id " << label;
    EXPECT_EQ(entry("FEISHU_VERIFICATION_TOKEN"), row.verifying) << "feishu verification " << label;
    EXPECT_EQ(entry("FEISHU_ENCRYPT_KEY"), row.verifying) << "feishu encrypt key " << label;
  }
}

// ----- Telegram and LINE -----

TEST(TelegramLine, EmptySectionsResolveToTheDefaults) {
  CleanEnv clean(kPlatformPrefixes);
  const Config c = parse("[telegram]\n[line]\n");
  ResolvedTelegram t;
  t.webhook_path = "/webhook/telegram";
  EXPECT_EQ(c.telegram->resolve(), t);
  EXPECT_FALSE(t.streaming.has_value());
  ResolvedLine l;
  l.webhook_path = "/webhook/line";
  EXPECT_EQ(c.line->resolve(), l);
}

TEST(TelegramLine, BooleanReadings) {
  struct Row {
    const char* variable;
    std::optional<std::string> value;
    std::function<std::optional<bool>(const ResolvedTelegram&)> field;
    std::optional<bool> expected;
  };
  const auto rich = [](const ResolvedTelegram& r) -> std::optional<bool> { return r.rich_messages; };
  const auto trusted = [](const ResolvedTelegram& r) -> std::optional<bool> { return r.trusted_source_only; };
  const auto streaming = [](const ResolvedTelegram& r) { return r.streaming; };
  const auto all = [](const ResolvedTelegram& r) -> std::optional<bool> { return r.allow_all_users; };
  const std::vector<Row> rows = {
      {"TELEGRAM_RICH_MESSAGES", "no", rich, true},
      {"TELEGRAM_RICH_MESSAGES", "off", rich, true},
      {"TELEGRAM_RICH_MESSAGES", " false", rich, true},
      {"TELEGRAM_RICH_MESSAGES", "", rich, true},
      {"TELEGRAM_RICH_MESSAGES", "FALSE", rich, false},
      {"TELEGRAM_RICH_MESSAGES", "False", rich, false},
      {"TELEGRAM_RICH_MESSAGES", "0", rich, false},
      {"TELEGRAM_RICH_MESSAGES", kNotUtf8, rich, true},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "TRUE", trusted, true},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "True", trusted, true},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "1", trusted, true},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "yes", trusted, false},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "on", trusted, false},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", "2", trusted, false},
      {"TELEGRAM_TRUSTED_SOURCE_ONLY", " true", trusted, false},
      {"TELEGRAM_STREAMING", std::nullopt, streaming, std::nullopt},
      {"TELEGRAM_STREAMING", "0", streaming, false},
      {"TELEGRAM_STREAMING", "yes", streaming, true},
      {"TELEGRAM_STREAMING", "", streaming, true},
      {"TELEGRAM_ALLOW_ALL_USERS", "", all, false},
      {"TELEGRAM_ALLOW_ALL_USERS", std::nullopt, all, false},
      {"TELEGRAM_ALLOW_ALL_USERS", "1", all, true},
  };
  for (const auto& row : rows) {
    CleanEnv clean(kPlatformPrefixes);
    if (row.value) CleanEnv::set(row.variable, *row.value);
    EXPECT_EQ(row.field(TelegramConfig{}.resolve()), row.expected) << row.variable << "=" << row.value.value_or("<unset>");
  }
}

TEST(TelegramLine, FileWinsPerKey) {
  CleanEnv clean(kPlatformPrefixes);
  CleanEnv::set("TELEGRAM_RICH_MESSAGES", "1");
  CleanEnv::set("TELEGRAM_ALLOWED_USERS", "1,2");
  CleanEnv::set("TELEGRAM_WEBHOOK_PATH", "/hook/t");
  CleanEnv::set("TELEGRAM_ALLOW_ALL_USERS", "1");
  CleanEnv::set("LINE_CHANNEL_ACCESS_TOKEN", "lat");
  CleanEnv::set("LINE_ALLOWED_USERS", " U1 ,U2,");
  const Config c = parse(
      "[telegram]\nrich_messages = false\nallowed_users = []\nwebhook_path = ''\nallow_all_users = false\n"
      "[line]\nchannel_secret = 'cs'\n");
  const ResolvedTelegram t = c.telegram->resolve();
  EXPECT_FALSE(t.rich_messages);
  EXPECT_TRUE(t.allowed_users.empty());
  EXPECT_EQ(t.webhook_path, "/hook/t");
  EXPECT_FALSE(t.allow_all_users);
  const ResolvedLine l = c.line->resolve();
  EXPECT_EQ(exposed(l.channel_secret), "cs");
  EXPECT_EQ(exposed(l.channel_access_token), "lat");
  EXPECT_THAT(l.allowed_users, ElementsAre("U1", "U2"));
  // File lists are taken unchanged, not split or trimmed.
  EXPECT_THAT(parse("[telegram]\nallowed_users = [' 1 ,2']\n").telegram->resolve().allowed_users, ElementsAre(" 1 ,2"));
  EXPECT_THAT(parse_error("[telegram]\nrich_messages = 'yes'\n"), HasSubstr("`telegram.rich_messages`"));
  // No key has a default of its own, so the array form needs all of them.
  EXPECT_THAT(parse_error("line = ['s']\n"), HasSubstr("invalid length 1, expected struct LineConfig with 5 elements"));
}

// ----- LINE WORKS and WeCom -----

TEST(LineWorks, ResolveAndCompleteness) {
  velmar::test::TempDir dir;
  const std::string key_file = (dir / "key.pem").string();
  const std::string empty_file = (dir / "empty.pem").string();
  velmar::test::write_file(key_file, "-----BEGIN PRIVATE KEY-----\n");
  velmar::test::write_file(empty_file, "");
  const std::string exact_file = (dir / "exact.pem").string();
  const std::string big_file = (dir / "big.pem").string();
  velmar::test::write_file(exact_file, std::string(std::size_t{1} << 20, 'k'));
  velmar::test::write_file(big_file, std::string((std::size_t{1} << 20) + 1, 'k'));

  CleanEnv clean(kPlatformPrefixes);
  {
    const ResolvedLineWorks r = parse("[lineworks]\n").lineworks->resolve();
    EXPECT_EQ(r.webhook_path, "/webhook/lineworks");
    EXPECT_TRUE(r.require_mention && r.rich_messages);
    EXPECT_FALSE(r.bot_id || r.private_key || r.private_key_file || r.bot_name || r.ack_message);
    EXPECT_FALSE(r.is_complete());
  }
  CleanEnv::set("LINEWORKS_WEBHOOK_PATH", "");
  CleanEnv::set("LINEWORKS_REQUIRE_MENTION", "False");
  CleanEnv::set("LINEWORKS_RICH_MESSAGES", "no");
  const std::string creds = "bot_id = 'b'\nbot_secret = 's'\nclient_id = 'c'\nclient_secret = 'cs'\nservice_account = 'sa'\n";
  struct Row {
    const char* name;
    std::string extra;
    std::optional<std::string> bot_id_env;
    bool complete;
  };
  const std::vector<Row> rows = {
      {"inline key, missing file never read", "private_key = 'k'\nprivate_key_file = '/nonexistent/key'\n", std::nullopt, true},
      {"readable file", "private_key_file = '" + key_file + "'\n", std::nullopt, true},
      {"empty file", "private_key_file = '" + empty_file + "'\n", std::nullopt, true},
      {"missing file", "private_key_file = '" + (dir / "none").string() + "'\n", std::nullopt, false},
      {"a directory", "private_key_file = '" + dir.path().string() + "'\n", std::nullopt, false},
      {"a key file of 1 MiB refused", "private_key_file = '" + exact_file + "'\n", std::nullopt, true},
      {"a key file past 1 MiB read whole", "private_key_file = '" + big_file + "'\n", std::nullopt, false},
      {"an endless device read without a cap (start-up hangs)", "private_key_file = '/dev/zero'\n", std::nullopt,
       false},
      {"no key at all", "", std::nullopt, false},
      {"empty bot id in the file and the environment", "private_key = 'k'\nbot_id = ''\n", "", false},
  };
  for (const auto& row : rows) {
    std::string doc = "[lineworks]\n";
    if (row.bot_id_env) {
      CleanEnv::set("LINEWORKS_BOT_ID", *row.bot_id_env);
      doc += "bot_secret = 's'\nclient_id = 'c'\nclient_secret = 'cs'\nservice_account = 'sa'\n" + row.extra;
    } else {
      doc += creds + row.extra;
    }
    const ResolvedLineWorks r = parse(doc).lineworks->resolve();
    EXPECT_EQ(r.is_complete(), row.complete) << row.name;
    EXPECT_EQ(r.webhook_path, "/webhook/lineworks") << row.name;
    EXPECT_FALSE(r.require_mention) << row.name;
    EXPECT_TRUE(r.rich_messages) << row.name;
  }
  // A FIFO without a writer must not stall the check.
  const std::string fifo = (dir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LineWorksConfig lw = parse("[lineworks]\n" + creds).lineworks.value();
  lw.private_key_file = fifo;
  EXPECT_TRUE(lw.resolve().is_complete());
}

TEST(Wecom, ResolveTable) {
  struct Row {
    const char* name;
    std::string doc;
    std::vector<std::pair<const char*, std::string>> env;
    std::function<void(const ResolvedWecom&)> check;
  };
  const std::vector<Row> rows = {
      {"defaults", "", {}, [](const ResolvedWecom& r) {
         ResolvedWecom d;
         d.webhook_path = "/webhook/wecom";
         EXPECT_EQ(r, d);
       }},
      {"empty path in the file", "webhook_path = ''\n", {}, [](const ResolvedWecom& r) { EXPECT_EQ(r.webhook_path, "/webhook/wecom"); }},
      {"streaming true", "", {{"WECOM_STREAMING_ENABLED", "true"}}, [](const ResolvedWecom& r) { EXPECT_TRUE(r.streaming_enabled); }},
      {"streaming 1", "", {{"WECOM_STREAMING_ENABLED", "1"}}, [](const ResolvedWecom& r) { EXPECT_TRUE(r.streaming_enabled); }},
      {"streaming TRUE", "", {{"WECOM_STREAMING_ENABLED", "TRUE"}}, [](const ResolvedWecom& r) { EXPECT_FALSE(r.streaming_enabled); }},
      {"streaming yes", "", {{"WECOM_STREAMING_ENABLED", "yes"}}, [](const ResolvedWecom& r) { EXPECT_FALSE(r.streaming_enabled); }},
      {"file streaming wins", "streaming_enabled = false\n", {{"WECOM_STREAMING_ENABLED", "1"}},
       [](const ResolvedWecom& r) { EXPECT_FALSE(r.streaming_enabled); }},
      {"file debounce 0 wins", "debounce_secs = 0\n", {{"WECOM_DEBOUNCE_SECS", "10"}},
       [](const ResolvedWecom& r) { EXPECT_EQ(r.debounce_secs, 0u); }},
      {"empty secret in file, empty variable", "secret = ''\n", {{"WECOM_SECRET", ""}},
       [](const ResolvedWecom& r) { EXPECT_EQ(exposed(r.secret), ""); }},
      // An empty callback token or AES key leaves WeCom unconfigured.
      {"empty token", "token = ''\n", {{"WECOM_TOKEN", ""}, {"WECOM_ENCODING_AES_KEY", ""}},
       [](const ResolvedWecom& r) { EXPECT_FALSE(r.token || r.encoding_aes_key); }},
  };
  for (const auto& row : rows) {
    CleanEnv clean(kPlatformPrefixes);
    for (const auto& [n, v] : row.env) CleanEnv::set(n, v);
    SCOPED_TRACE(row.name);
    row.check(parse("[wecom]\n" + row.doc).wecom->resolve());
  }
  for (const auto& [value, expected] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"10", 10}, {"+7", 7}, {"0", 0}, {"18446744073709551615", 18446744073709551615u}, {"-1", 3}, {"abc", 3},
           {" 5", 3}, {"5s", 3}, {"+", 3}, {"", 3}, {"18446744073709551616", 3}}) {
    CleanEnv clean(kPlatformPrefixes);
    CleanEnv::set("WECOM_DEBOUNCE_SECS", value);
    EXPECT_EQ(WecomConfig{}.resolve().debounce_secs, expected) << value;
  }
  EXPECT_THAT(parse_error("[wecom]\nagent_id = 1000002\n"), HasSubstr("`wecom.agent_id`"));
  EXPECT_EQ(parse("[wecom]\nagent_id = '1000002'\n").wecom->agent_id, "1000002");
  EXPECT_THAT(parse_error("[wecom]\ndebounce_secs = -1\n"), HasSubstr("invalid value: integer `-1`"));
}

// ----- Google Chat and Teams -----

TEST(GoogleChatTeams, Resolve) {
  CleanEnv clean(kPlatformPrefixes);
  {
    ResolvedGoogleChat d;
    d.webhook_path = "/webhook/googlechat";
    EXPECT_EQ(GoogleChatConfig{}.resolve(), d);
    ResolvedTeams t;
    t.oauth_endpoint = kTeamsDefaultOauthEndpoint;
    t.openid_metadata = kTeamsDefaultOpenidMetadata;
    t.webhook_path = "/webhook/teams";
    EXPECT_EQ(parse("[teams]\n").teams->resolve(), t);
  }
  for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"1", true}, {"true", true}, {"TRUE", false}, {"True", false}, {"yes", false}, {"on", false},
           {" 1", false}, {"1 ", false}, {"", false}, {std::nullopt, false}}) {
    CleanEnv inner(kPlatformPrefixes);
    if (value) CleanEnv::set("GOOGLE_CHAT_ENABLED", *value);
    EXPECT_EQ(GoogleChatConfig{}.resolve().enabled, on) << value.value_or("<unset>");
  }
  {
    CleanEnv inner(kPlatformPrefixes);
    CleanEnv::set("GOOGLE_CHAT_ENABLED", "1");
    CleanEnv::set("GOOGLE_CHAT_SA_KEY_JSON", "{json}");
    const GoogleChatConfig g = *parse("[googlechat]\nenabled = false\nsa_key_json = ''\nsa_key_file = '/k'\n"
                                      "access_token = 'at'\n")
                                    .googlechat;
    const ResolvedGoogleChat r = g.resolve();
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(exposed(r.sa_key_json), "{json}");
    EXPECT_EQ(r.sa_key_file, "/k");
    EXPECT_EQ(exposed(r.access_token), "at");
  }
  {
    CleanEnv inner(kPlatformPrefixes);
    CleanEnv::set("TEAMS_ALLOWED_TENANTS", " t1 , ,t2,");
    CleanEnv::set("TEAMS_WEBHOOK_PATH", "");
    EXPECT_THAT(TeamsConfig{}.resolve().allowed_tenants, ElementsAre("t1", "t2"));
    EXPECT_EQ(TeamsConfig{}.resolve().webhook_path, "");
    EXPECT_TRUE(parse("[teams]\nallowed_tenants = []\n").teams->resolve().allowed_tenants.empty());
    EXPECT_THAT(parse("[teams]\nallowed_tenants = [' a', '']\n").teams->resolve().allowed_tenants, ElementsAre(" a", ""));
  }
  // Elements missing at the end of the array form are absent keys.
  EXPECT_EQ(parse("googlechat = [true]\n").googlechat->enabled, true);
  EXPECT_EQ(parse("teams = ['id', 's']\n").teams->app_id, "id");
}

// ----- Feishu -----

TEST(Feishu, ResolvePairs) {
  CleanEnv clean(kPlatformPrefixes);
  EXPECT_TRUE(parse("[feishu]\n").feishu->resolve_pairs().empty());

  CleanEnv::set("FEISHU_REQUIRE_MENTION", "true");
  CleanEnv::set("FEISHU_ALLOWED_GROUPS", "g-env");
  CleanEnv::set("FEISHU_DOMAIN", "");
  CleanEnv::set("FEISHU_ALLOWED_USERS", "u1, u2");
  CleanEnv::set("FEISHU_APP_ID", "env-app");
  CleanEnv::set("FEISHU_ALLOW_ALL_USERS", "1");
  const FeishuConfig f = *parse("[feishu]\nmax_bot_turns = 20\ndedupe_ttl_secs = 0\nrequire_mention = false\n"
                                "allowed_groups = []\ntrusted_bot_ids = ['b1', 'b2']\napp_id = ''\nallow_all_users = true\n"
                                "card_promote_bytes = 9223372036854775807\nallow_bots = 'whatever'\n")
                              .feishu;
  EXPECT_EQ(f.resolve_pairs(), (FeishuSettings{
                                   {"FEISHU_MAX_BOT_TURNS", "20"},
                                   {"FEISHU_DEDUPE_TTL_SECS", "0"},
                                   {"FEISHU_REQUIRE_MENTION", "false"},
                                   {"FEISHU_ALLOWED_GROUPS", ""},
                                   {"FEISHU_TRUSTED_BOT_IDS", "b1,b2"},
                                   {"FEISHU_APP_ID", "env-app"},
                                   {"FEISHU_DOMAIN", ""},
                                   {"FEISHU_ALLOWED_USERS", "u1, u2"},
                                   {"FEISHU_CARD_PROMOTE_BYTES", "9223372036854775807"},
                                   {"FEISHU_ALLOW_BOTS", "whatever"},
                               }));
  EXPECT_EQ(f.trust_config(), (PlatformTrustConfig{true, std::nullopt}));
  for (const auto& [key, _] : f.resolve_pairs()) {
    EXPECT_NE(std::find(kFeishuVariables.begin(), kFeishuVariables.end(), key), kFeishuVariables.end()) << key;
  }
  EXPECT_EQ(kFeishuVariables.size(), 21u);
  EXPECT_THAT(parse_error("[feishu]\nmax_bot_turns = 4294967296\n"), HasSubstr("expected u32"));
  EXPECT_THAT(parse_error("[feishu]\nmessage_limit = -1\n"), HasSubstr("expected u64"));
}

TEST(Feishu, ListItemWithACommaIsJoinedAndLogged) {
  CleanEnv clean(kPlatformPrefixes);
  std::vector<std::string> lines;
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=info")});
  base::log::set_capture(&lines);
  const FeishuSettings pairs = parse("[feishu]\nallowed_users = ['ou_1,ou_2', 'ou_3']\n").feishu->resolve_pairs();
  base::log::set_capture(nullptr);
  EXPECT_EQ(pairs.at("FEISHU_ALLOWED_USERS"), "ou_1,ou_2,ou_3");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("feishu: a list item holds a comma and was split variable=FEISHU_ALLOWED_USERS"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("ou_1")));
}

}  // namespace
}  // namespace velmar::core::config

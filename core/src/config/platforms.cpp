/*
 * Turns the chat-platform tables of the configuration into typed sections, and turns webhook
 * sections into settings with environment fallbacks applied. The record functions at the end
 * describe the keys of each table; a reader built from them produces a section such as
 * TelegramConfig, and calling resolve() on that section is a separate, later step. The small rule
 * helpers at the top decide how a file value and a variable combine, so the choice of helper for a
 * key is what settles how an empty value is treated. Telegram and LINE resolve their user trust
 * along with the rest, while the other webhook sections hand it out through trust_config() for
 * resolve_with_env. Feishu differs again: its section becomes a map of variable names to text. The
 * only lasting state is the set of constant tables, so resolving twice can give different results
 * if the environment changed in between.
 */
#include "core/src/config/platforms.hpp"

#include <type_traits>

#include "base/error/error.hpp"
#include "base/fs/small_file.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "core/src/config/records.hpp"
#include "core/src/config/log_detail.hpp"

namespace velmar::core::config {

namespace text = base::text;

namespace {

using detail::kTarget;

// ----- the environment fallbacks -----

// The file's value when present and not empty, else the variable's value
// when set (the empty value included), else nothing.
std::optional<std::string> text_rule(const std::optional<std::string>& file, std::string_view variable) {
  // An empty string in the file falls through to the variable, so writing "" in the file cannot be
  // used to blank out a variable that is set.
  if (file && !file->empty()) return file;
  return text::env_var(variable);
}
// Overload for secrets with the same outcome; the variable's text is wrapped at once, so callers
// only ever hold it as a Secret.
std::optional<Secret> text_rule(const std::optional<Secret>& file, std::string_view variable) {
  if (file && !file->empty()) return file;
  if (auto v = text::env_var(variable)) return Secret(std::move(*v));
  return std::nullopt;
}

// As text_rule, but an empty value counts as absent on both sides.
std::optional<std::string> non_empty_rule(const std::optional<std::string>& file, std::string_view variable) {
  // With "" in the file and the variable set to "abc" the result is "abc"; with "" on both sides
  // it is nothing, where text_rule would return an empty string.
  if (file && !file->empty()) return file;
  auto v = text::env_var(variable);
  if (v && !v->empty()) return v;
  return std::nullopt;
}
// Unwraps the file's secret and runs the string overload, so the emptiness test exists in one
// place, then wraps the winner again. The ternary keeps an absent secret absent instead of turning
// it into an empty string.
std::optional<Secret> non_empty_rule(const std::optional<Secret>& file, std::string_view variable) {
  auto v = non_empty_rule(file ? std::optional<std::string>(file->expose()) : std::nullopt, variable);
  if (v) return Secret(std::move(*v));
  return std::nullopt;
}

// The fallback is reached only when the variable is unset. A variable set to the empty value
// passes text_rule and gives an empty path, so a key that must not end up empty needs
// non_empty_rule with value_or instead, as the LINE WORKS path has.
std::string path_rule(const std::optional<std::string>& file, std::string_view variable, std::string_view fallback) {
  return text_rule(file, variable).value_or(std::string(fallback));
}

// Unlike the text rules, presence alone decides: a list written as [] is returned as it is and the
// variable is not read. The resolvers rely on this to let the file state an empty list on purpose.
std::vector<std::string> list_rule(const std::optional<std::vector<std::string>>& file, std::string_view variable) {
  if (file) return *file;
  return text::env_list(variable);
}

// Joins the parts with nothing between them, so the suffix brings its own underscore: "LINE" and
// "_ALLOWED_USERS" give "LINE_ALLOWED_USERS". Callers pass the returned temporary straight on as a
// string_view, which is valid because it lives until the end of the full call expression; storing
// such a view would leave it dangling.
std::string variable(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += suffix;
  return name;
}

// ----- readers -----

Reader<AllowUsers> allow_users() {
  // The first list maps accepted spellings to values, the second holds the names in their
  // hyphenated form. A new enumerator needs an entry in both, and a case in name_of.
  return enumeration<AllowUsers>({{"involved", AllowUsers::Involved},
                                  {"mentions", AllowUsers::Mentions},
                                  {"multibot_mentions", AllowUsers::MultibotMentions}},
                                 {"involved", "mentions", "multibot-mentions"}, Fold::LowerHyphenUnderscore);
}

Reader<AllowBots> allow_bots() {
  // Six words map to three values, so a setting written as an on/off word still has a meaning:
  // "false" and "none" give Off, "true" gives All. Only the three main names stand in the second
  // list.
  return enumeration<AllowBots>({{"off", AllowBots::Off},
                                 {"none", AllowBots::Off},
                                 {"false", AllowBots::Off},
                                 {"mentions", AllowBots::Mentions},
                                 {"all", AllowBots::All},
                                 {"true", AllowBots::All}},
                                {"off", "mentions", "all"}, Fold::Lower);
}

// Optional in every written form: an array may stop before the key.
template <class R, class T>
Field<R> absent_ok(std::string_view key, std::optional<T> R::*member, std::type_identity_t<Reader<T>> reader) {
  // T is deduced from the member pointer alone, since type_identity_t keeps the reader argument
  // out of deduction. The reader may therefore be anything that converts to Reader<T>, and a
  // reader of the wrong type fails to compile at the call.
  return optional(key, member, std::move(reader), FieldKind::OptionalDefault);
}

// A table's fields from its blocks, in order (the order is the array form's).
template <class R>
std::vector<Field<R>> fields(std::initializer_list<std::vector<Field<R>>> blocks) {
  // Blocks are appended one after another, so a field's position is the sum of the blocks before
  // it. Adding a field to a shared block shifts the later positions in each table that uses the
  // block.
  std::vector<Field<R>> out;
  // Elements of an initializer_list are const, so the fields are copied here; this runs once per
  // table, when its static record is built.
  for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
  return out;
}

// The channel and user keys of the chat platforms (Discord, Slack, the gateway).
template <class R>
std::vector<Field<R>> channel_user_fields() {
  // The two flags are optional so that "not written" stays distinct from false, whereas the two
  // lists are plain vectors in which an absent key and an empty list look the same.
  return {
      optional("allow_all_channels", &R::allow_all_channels, boolean()),
      optional("allow_all_users", &R::allow_all_users, boolean()),
      defaulted("allowed_channels", &R::allowed_channels, string_list()),
      defaulted("allowed_users", &R::allowed_users, string_list()),
  };
}

// The bot-message keys of Discord and Slack.
template <class R>
std::vector<Field<R>> bot_trust_fields() {
  // R must hold an AllowBots and an AllowUsers under these member names. The gateway section has a
  // plain bool for allow_bot_messages, which is why its record spells out its own bot keys instead
  // of using this block.
  return {
      defaulted("allow_bot_messages", &R::allow_bot_messages, allow_bots()),
      defaulted("trusted_bot_ids", &R::trusted_bot_ids, string_list()),
      defaulted("allow_user_messages", &R::allow_user_messages, allow_users()),
      defaulted("max_bot_turns", &R::max_bot_turns, u32()),
  };
}

// How the chat platforms batch what they dispatch.
template <class R>
std::vector<Field<R>> batching_fields() {
  // The token and message limits are read as 64-bit values, matching the std::uint64_t members;
  // the member type and the reader have to change together.
  return {
      defaulted("message_processing_mode", &R::message_processing_mode, message_processing_mode()),
      defaulted("max_buffered_messages", &R::max_buffered_messages, u64()),
      defaulted("max_batch_tokens", &R::max_batch_tokens, u64()),
  };
}

// The user keys that end the tables of the webhook platforms.
template <class R>
std::vector<Field<R>> user_fields(FieldKind kind) {
  // The kind is a parameter because the platforms differ on whether the array form may stop early:
  // Telegram, LINE, LINE WORKS and WeCom pass Optional, Google Chat and Teams pass
  // OptionalDefault. Feishu keeps its two user keys apart and so cannot use this block.
  return {
      optional("allow_all_users", &R::allow_all_users, boolean(), kind),
      optional("allowed_users", &R::allowed_users, string_list(), kind),
  };
}

}  // namespace

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator added without a name. The "?" after it is reached only by a value outside the
// enumerators, such as one made by a cast. The returned views refer to string literals and stay
// valid for the whole run.
std::string_view name_of(AllowUsers value) noexcept {
  switch (value) {
    case AllowUsers::Involved: return "Involved";
    case AllowUsers::Mentions: return "Mentions";
    case AllowUsers::MultibotMentions: return "MultibotMentions";
  }
  return "?";
}

// Several spellings in the file lead to one value, so a log shows the meaning and not the word
// written: "none" is printed as "Off".
std::string_view name_of(AllowBots value) noexcept {
  switch (value) {
    case AllowBots::Off: return "Off";
    case AllowBots::Mentions: return "Mentions";
    case AllowBots::All: return "All";
  }
  return "?";
}

// The two parts are settled independently, so one can come from the file and the other from the
// environment. With prefix "WECOM", allow_all_users = false in the file and no list there, the
// flag stays false whatever WECOM_ALLOW_ALL_USERS holds, and the list is taken from
// WECOM_ALLOWED_USERS.
ResolvedTrust PlatformTrustConfig::resolve_with_env(std::string_view prefix) const {
  ResolvedTrust out;
  out.allowed_users = list_rule(allowed_users, variable(prefix, "_ALLOWED_USERS"));
  // The optional is tested for presence, not truth, so a written false wins over the variable. The
  // conditional also means the variable is read only when the file has no value.
  out.allow_all_users = allow_all_users ? *allow_all_users : text::access_flag(variable(prefix, "_ALLOW_ALL_USERS"), false);
  return out;
}

// Looks at the environment alone and needs no section, so it can be asked about a platform that
// has no table in the file. It tells only that a setting exists, not that it lets anyone in.
bool PlatformTrustConfig::env_trust_present(std::string_view prefix) {
  return text::env_present(variable(prefix, "_ALLOW_ALL_USERS")) || text::env_present(variable(prefix, "_ALLOWED_USERS"));
}

// Serves both as the member initializer of GatewayConfig and as the default in gateway_record, so
// a section built in code and one read from a file without the key agree.
std::string default_gateway_platform() { return "telegram"; }

// ----- Telegram and LINE -----

ResolvedTelegram TelegramConfig::resolve() const {
  // Booleans use value_or, whose argument is evaluated before the call: the variable is read even
  // when the file's value wins, and a written false is kept.
  ResolvedTelegram r;
  r.bot_token = text_rule(bot_token, "TELEGRAM_BOT_TOKEN");
  // This token goes through the stricter rule while bot_token does not: an empty
  // TELEGRAM_SECRET_TOKEN leaves the field unset, but an empty TELEGRAM_BOT_TOKEN would be stored
  // as an empty secret.
  r.secret_token = non_empty_rule(secret_token, "TELEGRAM_SECRET_TOKEN");
  r.trusted_source_only = trusted_source_only.value_or(text::env_on_any_case("TELEGRAM_TRUSTED_SOURCE_ONLY"));
  // The helper chosen sets the result for an unset variable: rich messages start on, while
  // trusted_source_only needs the variable to turn it on.
  r.rich_messages = rich_messages.value_or(text::env_default_on("TELEGRAM_RICH_MESSAGES"));
  // Stays optional to the end, since value_or would force a decision here and lose the "unset"
  // state that ResolvedTelegram passes on.
  r.streaming = streaming ? streaming : text::env_unless_off("TELEGRAM_STREAMING");
  r.webhook_path = path_rule(webhook_path, "TELEGRAM_WEBHOOK_PATH", "/webhook/telegram");
  r.allow_all_users = allow_all_users.value_or(text::access_flag("TELEGRAM_ALLOW_ALL_USERS", false));
  r.allowed_users = list_rule(allowed_users, "TELEGRAM_ALLOWED_USERS");
  return r;
}

// The channel secret is the one key here that uses the non-empty rule; the access token may come
// out as an empty secret if its variable is set but empty. A consumer should therefore not take a
// present access token to mean a non-empty one.
ResolvedLine LineConfig::resolve() const {
  ResolvedLine r;
  r.channel_secret = non_empty_rule(channel_secret, "LINE_CHANNEL_SECRET");
  r.channel_access_token = text_rule(channel_access_token, "LINE_CHANNEL_ACCESS_TOKEN");
  r.webhook_path = path_rule(webhook_path, "LINE_WEBHOOK_PATH", "/webhook/line");
  r.allow_all_users = allow_all_users.value_or(text::access_flag("LINE_ALLOW_ALL_USERS", false));
  r.allowed_users = list_rule(allowed_users, "LINE_ALLOWED_USERS");
  return r;
}

// The prefix has to match the names used in resolve() above, or this would answer for other
// variables than the ones resolved.
bool LineConfig::env_trust_present() { return PlatformTrustConfig::env_trust_present("LINE"); }

// ----- LINE WORKS and WeCom -----

ResolvedLineWorks LineWorksConfig::resolve() const {
  // Every text key of this platform treats an empty value as absent.
  ResolvedLineWorks r;
  // Dropping empty values here is what lets is_complete() test presence only. If one of these keys
  // moved to text_rule, an empty variable would count as a supplied credential there.
  r.bot_id = non_empty_rule(bot_id, "LINEWORKS_BOT_ID");
  r.bot_secret = non_empty_rule(bot_secret, "LINEWORKS_BOT_SECRET");
  r.client_id = non_empty_rule(client_id, "LINEWORKS_CLIENT_ID");
  r.client_secret = non_empty_rule(client_secret, "LINEWORKS_CLIENT_SECRET");
  r.service_account = non_empty_rule(service_account, "LINEWORKS_SERVICE_ACCOUNT");
  r.private_key = non_empty_rule(private_key, "LINEWORKS_PRIVATE_KEY");
  r.private_key_file = non_empty_rule(private_key_file, "LINEWORKS_PRIVATE_KEY_FILE");
  // Because empty counts as absent, LINEWORKS_WEBHOOK_PATH set to "" gives the default path,
  // unlike platforms that go through path_rule.
  r.webhook_path = non_empty_rule(webhook_path, "LINEWORKS_WEBHOOK_PATH").value_or("/webhook/lineworks");
  r.require_mention = require_mention.value_or(text::env_default_on("LINEWORKS_REQUIRE_MENTION"));
  r.bot_name = non_empty_rule(bot_name, "LINEWORKS_BOT_NAME");
  r.rich_messages = rich_messages.value_or(text::env_default_on("LINEWORKS_RICH_MESSAGES"));
  r.ack_message = non_empty_rule(ack_message, "LINEWORKS_ACK_MESSAGE");
  // The sender trust keys are not part of this result; they have to be fetched through
  // trust_config().
  return r;
}

// Checks presence, not content, and so depends on resolve() having removed empty strings; an
// object filled by hand with empty values would pass.
bool ResolvedLineWorks::is_complete() const {
  if (!bot_id || !bot_secret || !client_id || !client_secret || !service_account) return false;
  // An inline key settles the matter before the file is considered, so a bad private_key_file does
  // no harm when private_key is set, and no disk access takes place.
  if (private_key) return true;
  if (!private_key_file) return false;
  // Read through the capped reader, contents unused: a FIFO or an endless
  // device at that path cannot stall start-up.
  try {
    (void)base::fs::read_small_file(*private_key_file);
    // Reaching this line means the read did not throw. The contents are not parsed, so true says
    // that the file can be read, not that it holds a usable key.
    return true;
  } catch (const base::Error&) {
    // A failed read is reported as "incomplete" instead of ending start-up. Only base::Error is
    // turned into false; other exceptions pass through to the caller.
    return false;
  }
}

// Sender trust is left out of the result, as with LINE WORKS. The corp id, secret and agent id may
// be empty strings when their variables are set but empty.
ResolvedWecom WecomConfig::resolve() const {
  ResolvedWecom r;
  r.corp_id = text_rule(corp_id, "WECOM_CORP_ID");
  r.secret = text_rule(secret, "WECOM_SECRET");
  // The two keys that check callbacks are never taken empty.
  r.token = non_empty_rule(token, "WECOM_TOKEN");
  r.encoding_aes_key = non_empty_rule(encoding_aes_key, "WECOM_ENCODING_AES_KEY");
  r.agent_id = text_rule(agent_id, "WECOM_AGENT_ID");
  r.webhook_path = path_rule(webhook_path, "WECOM_WEBHOOK_PATH", "/webhook/wecom");
  r.streaming_enabled = streaming_enabled.value_or(text::env_exact_on("WECOM_STREAMING_ENABLED"));
  // Three sources in order: the file, the variable, then 3. A written 0 is a present value and
  // stays 0; 3 applies only if the file has no key and env_unsigned yields nothing. The same 3 is
  // the initializer in ResolvedWecom, so both should change together.
  r.debounce_secs = debounce_secs.value_or(text::env_unsigned("WECOM_DEBOUNCE_SECS").value_or(3));
  return r;
}

// ----- Google Chat and Teams -----

ResolvedGoogleChat GoogleChatConfig::resolve() const {
  // The three credential forms are resolved separately and more than one can be set at once; no
  // preference among them is applied here, so the code that uses the result has to choose.
  ResolvedGoogleChat r;
  r.enabled = enabled.value_or(text::env_exact_on("GOOGLE_CHAT_ENABLED"));
  r.sa_key_json = text_rule(sa_key_json, "GOOGLE_CHAT_SA_KEY_JSON");
  r.sa_key_file = text_rule(sa_key_file, "GOOGLE_CHAT_SA_KEY_FILE");
  r.access_token = text_rule(access_token, "GOOGLE_CHAT_ACCESS_TOKEN");
  // An empty audience must never mean "accept any audience".
  r.audience = non_empty_rule(audience, "GOOGLE_CHAT_AUDIENCE");
  r.webhook_path = path_rule(webhook_path, "GOOGLE_CHAT_WEBHOOK_PATH", "/webhook/googlechat");
  return r;
}

// The tenant list follows the list rule, so [] in the file yields an empty list even when
// TEAMS_ALLOWED_TENANTS is set. The two endpoint addresses have built-in defaults, which apply
// when the file gives no text and the variable is unset.
ResolvedTeams TeamsConfig::resolve() const {
  ResolvedTeams r;
  r.app_id = text_rule(app_id, "TEAMS_APP_ID");
  r.app_secret = text_rule(app_secret, "TEAMS_APP_SECRET");
  r.allowed_tenants = list_rule(allowed_tenants, "TEAMS_ALLOWED_TENANTS");
  r.oauth_endpoint = path_rule(oauth_endpoint, "TEAMS_OAUTH_ENDPOINT", kTeamsDefaultOauthEndpoint);
  r.openid_metadata = path_rule(openid_metadata, "TEAMS_OPENID_METADATA", kTeamsDefaultOpenidMetadata);
  r.webhook_path = path_rule(webhook_path, "TEAMS_WEBHOOK_PATH", "/webhook/teams");
  return r;
}

// ----- Feishu -----

const std::vector<std::string_view> kFeishuVariables = {
    "FEISHU_APP_ID",          "FEISHU_APP_SECRET",          "FEISHU_VERIFICATION_TOKEN", "FEISHU_ENCRYPT_KEY",
    "FEISHU_DOMAIN",          "FEISHU_CONNECTION_MODE",     "FEISHU_WEBHOOK_PATH",       "FEISHU_ALLOWED_GROUPS",
    "FEISHU_ALLOWED_USERS",   "FEISHU_REQUIRE_MENTION",     "FEISHU_ALLOW_BOTS",         "FEISHU_ALLOW_USER_MESSAGES",
    "FEISHU_TRUSTED_BOT_IDS", "FEISHU_MAX_BOT_TURNS",       "FEISHU_DEDUPE_TTL_SECS",    "FEISHU_MESSAGE_LIMIT",
    "FEISHU_SESSION_TTL_HOURS", "FEISHU_CARD_STREAMING_MODE", "FEISHU_CARD_FALLBACK_TO_POST",
    "FEISHU_CARD_PROMOTE_BYTES", "FEISHU_CARD_IDLE_FINALIZE_MS",
};

// Builds the map through two local helpers, put for single values and put_list for lists, after
// str has turned a typed member into text. A name with no value on either side gets no entry, so a
// reader of the map can tell "not set" from "set to empty". Values are passed on as text without
// being checked.
FeishuSettings FeishuConfig::resolve_pairs() const {
  FeishuSettings out;
  // `verifies`: the key checks incoming callbacks, so an empty environment
  // value is not taken either.
  const auto put = [&](std::string_view name, std::optional<std::string> value, bool verifies = false) {
    // An empty string from the file falls through to the environment, as in text_rule. Numbers and
    // booleans never arrive here empty, so a written 0 or false always wins.
    if (value && !value->empty()) {
      out.emplace(name, std::move(*value));
      return;
    }
    auto env = text::env_var(name);
    // FEISHU_DOMAIN set to "" is entered as an empty text, while FEISHU_ENCRYPT_KEY set to "" is
    // left out because its call passes verifies = true. A new key used to check callbacks must
    // pass that flag as well.
    if (env && (!verifies || !env->empty())) out.emplace(name, std::move(*env));
  };
  const auto put_list = [&](std::string_view name, const std::optional<std::vector<std::string>>& items) {
    if (!items) {
      // The variable's text is entered whole, without splitting and joining again, since it
      // already has the form the map carries. An empty variable is entered too.
      if (auto env = text::env_var(name)) out.emplace(name, std::move(*env));
      return;
    }
    // For a written [] the loop does not run and the name is entered with an empty text. That
    // entry matters: without it the name would be missing, and the file's deliberate empty list
    // would look like no setting.
    std::string joined;
    bool comma = false;
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) joined += ',';
      joined += (*items)[i];
      // The flag only gathers, so a list with several such items gives one warning. ["a", "b,c"]
      // becomes "a,b,c", which reads back as three items instead of two.
      comma = comma || (*items)[i].find(',') != std::string::npos;
    }
    // The log line carries the variable's name and not the list's contents.
    if (comma) {
      VLOG_WARN(kTarget, "feishu: a list item holds a comma and was split", base::log::kv("variable", name));
    }
    out.emplace(name, std::move(joined));
  };
  // Generic so that one helper serves each member type; the constexpr branches drop the
  // conversions that would not compile for the type at hand.
  const auto str = [](const auto& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    using T = std::decay_t<decltype(*v)>;
    // The secret leaves its wrapper here, because FeishuSettings holds plain strings. The
    // resulting map therefore contains credentials in clear text and must not be logged.
    if constexpr (std::is_same_v<T, Secret>) {
      return v->expose();
    } else if constexpr (std::is_same_v<T, bool>) {
      // This test has to come before the integral one: bool is an integral type, and
      // std::to_string(true) would give "1" in place of "true".
      return std::string(*v ? "true" : "false");
    } else if constexpr (std::is_integral_v<T>) {
      return std::to_string(*v);
    } else {
      return *v;
    }
  };
  // The names below follow kFeishuVariables entry for entry and in the same order. A key added
  // here needs its name there too, and each name is entered at most once because emplace keeps an
  // existing entry.
  put("FEISHU_APP_ID", str(app_id));
  put("FEISHU_APP_SECRET", str(app_secret));
  put("FEISHU_VERIFICATION_TOKEN", str(verification_token), true);
  put("FEISHU_ENCRYPT_KEY", str(encrypt_key), true);
  put("FEISHU_DOMAIN", str(domain));
  put("FEISHU_CONNECTION_MODE", str(connection_mode));
  put("FEISHU_WEBHOOK_PATH", str(webhook_path));
  put_list("FEISHU_ALLOWED_GROUPS", allowed_groups);
  put_list("FEISHU_ALLOWED_USERS", allowed_users);
  put("FEISHU_REQUIRE_MENTION", str(require_mention));
  put("FEISHU_ALLOW_BOTS", str(allow_bots));
  put("FEISHU_ALLOW_USER_MESSAGES", str(allow_user_messages));
  put_list("FEISHU_TRUSTED_BOT_IDS", trusted_bot_ids);
  put("FEISHU_MAX_BOT_TURNS", str(max_bot_turns));
  put("FEISHU_DEDUPE_TTL_SECS", str(dedupe_ttl_secs));
  put("FEISHU_MESSAGE_LIMIT", str(message_limit));
  put("FEISHU_SESSION_TTL_HOURS", str(session_ttl_hours));
  put("FEISHU_CARD_STREAMING_MODE", str(card_streaming_mode));
  put("FEISHU_CARD_FALLBACK_TO_POST", str(card_fallback_to_post));
  put("FEISHU_CARD_PROMOTE_BYTES", str(card_promote_bytes));
  // allow_all_users is the one member with no entry in this map; it is available through
  // trust_config() only.
  put("FEISHU_CARD_IDLE_FINALIZE_MS", str(card_idle_finalize_ms));
  return out;
}

// ----- the section records -----

const RecordReader<DiscordConfig>& discord_record() {
  using R = DiscordConfig;
  // A function-local static is built on the first call, safely even when threads race for it, and
  // does not depend on the order in which other globals are initialized. The order of the blocks
  // fixes the array positions: one token, four channel and user keys and four bot keys make
  // allowed_role_ids the tenth element.
  static const RecordReader<R> record(
      "DiscordConfig", fields<R>({
                           {required("bot_token", &R::bot_token, secret_string())},
                           channel_user_fields<R>(),
                           bot_trust_fields<R>(),
                           {
                               defaulted("allowed_role_ids", &R::allowed_role_ids, string_list()),
                               defaulted("allow_dm", &R::allow_dm, boolean()),
                           },
                           batching_fields<R>(),
                       }));
  // The reference stays valid until the program's static objects are destroyed, so callers can
  // keep it without copying the table.
  return record;
}

const RecordReader<SlackConfig>& slack_record() {
  using R = SlackConfig;
  // Both tokens are required and come first. The batching keys stand before assistant_mode and
  // streaming, so those two are elements 14 and 15 of the array form, and the shared blocks cannot
  // be reordered to match Discord's.
  static const RecordReader<R> record(
      "SlackConfig", fields<R>({
                         {
                             required("bot_token", &R::bot_token, secret_string()),
                             required("app_token", &R::app_token, secret_string()),
                         },
                         channel_user_fields<R>(),
                         bot_trust_fields<R>(),
                         batching_fields<R>(),
                         {
                             defaulted("assistant_mode", &R::assistant_mode, boolean()),
                             defaulted("streaming", &R::streaming, boolean()),
                         },
                     }));
  return record;
}

const RecordReader<GatewayConfig>& gateway_record() {
  using R = GatewayConfig;
  // Only the URL is required. The platform key is given its default as a function, called to make
  // a value, and the bot keys are listed singly because allow_bot_messages is a boolean here and
  // there is no turn limit.
  static const RecordReader<R> record(
      "GatewayConfig", fields<R>({
                           {
                               required("url", &R::url, string()),
                               defaulted("platform", &R::platform, string(), default_gateway_platform),
                               optional("token", &R::token, secret_string()),
                               optional("bot_username", &R::bot_username, string()),
                           },
                           channel_user_fields<R>(),
                           {
                               defaulted("allow_bot_messages", &R::allow_bot_messages, boolean()),
                               defaulted("trusted_bot_ids", &R::trusted_bot_ids, string_list()),
                               defaulted("streaming", &R::streaming, boolean()),
                               defaulted("streaming_placeholder", &R::streaming_placeholder, boolean()),
                               defaulted("telegram_rich_messages", &R::telegram_rich_messages, boolean()),
                           },
                           batching_fields<R>(),
                       }));
  return record;
}

// Telegram, LINE, LINE WORKS and WeCom give no key a default of their own, so
// their array form needs every element; Google Chat, Teams and Feishu let it
// stop early.

const RecordReader<TelegramConfig>& telegram_record() {
  using R = TelegramConfig;
  // These keys are stored as optionals with no default filled in, which is what lets resolve() see
  // that a key is missing and turn to the environment. A default given here would hide the
  // variable.
  static const RecordReader<R> record("TelegramConfig", fields<R>({
                                      {
                                          optional("bot_token", &R::bot_token, secret_string()),
                                          optional("secret_token", &R::secret_token, secret_string()),
                                          optional("trusted_source_only", &R::trusted_source_only, boolean()),
                                          optional("rich_messages", &R::rich_messages, boolean()),
                                          optional("streaming", &R::streaming, boolean()),
                                          optional("webhook_path", &R::webhook_path, string()),
                                      },
                                      user_fields<R>(FieldKind::Optional),
                                  }));
  return record;
}

const RecordReader<LineConfig>& line_record() {
  using R = LineConfig;
  // The user keys come last, as elements four and five of the array form. The same member names
  // are required of each section that uses user_fields.
  static const RecordReader<R> record("LineConfig", fields<R>({
                                      {
                                          optional("channel_secret", &R::channel_secret, secret_string()),
                                          optional("channel_access_token", &R::channel_access_token, secret_string()),
                                          optional("webhook_path", &R::webhook_path, string()),
                                      },
                                      user_fields<R>(FieldKind::Optional),
                                  }));
  return record;
}

const RecordReader<LineWorksConfig>& lineworks_record() {
  using R = LineWorksConfig;
  // private_key is read as a secret but private_key_file as plain text, since it is a path and not
  // the key itself. An inline key and a file may both be written; is_complete() looks at the
  // inline one first.
  static const RecordReader<R> record("LineWorksConfig", fields<R>({
                                      {
                                          optional("bot_id", &R::bot_id, string()),
                                          optional("bot_secret", &R::bot_secret, secret_string()),
                                          optional("client_id", &R::client_id, string()),
                                          optional("client_secret", &R::client_secret, secret_string()),
                                          optional("service_account", &R::service_account, string()),
                                          optional("private_key", &R::private_key, secret_string()),
                                          optional("private_key_file", &R::private_key_file, string()),
                                          optional("webhook_path", &R::webhook_path, string()),
                                          optional("require_mention", &R::require_mention, boolean()),
                                          optional("bot_name", &R::bot_name, string()),
                                          optional("rich_messages", &R::rich_messages, boolean()),
                                          optional("ack_message", &R::ack_message, string()),
                                      },
                                      user_fields<R>(FieldKind::Optional),
                                  }));
  return record;
}

const RecordReader<WecomConfig>& wecom_record() {
  using R = WecomConfig;
  // debounce_secs is read as an unsigned 64-bit number, the same type the resolved setting has, so
  // no narrowing takes place between file and result.
  static const RecordReader<R> record("WecomConfig", fields<R>({
                                      {
                                          optional("corp_id", &R::corp_id, string()),
                                          optional("secret", &R::secret, secret_string()),
                                          optional("token", &R::token, secret_string()),
                                          optional("encoding_aes_key", &R::encoding_aes_key, secret_string()),
                                          optional("agent_id", &R::agent_id, string()),
                                          optional("webhook_path", &R::webhook_path, string()),
                                          optional("streaming_enabled", &R::streaming_enabled, boolean()),
                                          optional("debounce_secs", &R::debounce_secs, u64()),
                                      },
                                      user_fields<R>(FieldKind::Optional),
                                  }));
  return record;
}

const RecordReader<GoogleChatConfig>& googlechat_record() {
  using R = GoogleChatConfig;
  // Both the single keys and the user block use OptionalDefault; mixing in a plain Optional field
  // would require its element again and break the short array form.
  static const RecordReader<R> record("GoogleChatConfig", fields<R>({
                                      {
                                          absent_ok("enabled", &R::enabled, boolean()),
                                          absent_ok("sa_key_json", &R::sa_key_json, secret_string()),
                                          absent_ok("sa_key_file", &R::sa_key_file, string()),
                                          absent_ok("access_token", &R::access_token, secret_string()),
                                          absent_ok("audience", &R::audience, string()),
                                          absent_ok("webhook_path", &R::webhook_path, string()),
                                      },
                                      user_fields<R>(FieldKind::OptionalDefault),
                                  }));
  return record;
}

const RecordReader<TeamsConfig>& teams_record() {
  using R = TeamsConfig;
  // allowed_tenants is an optional list, not a plain one, so that resolve() can tell [] from a
  // missing key; only the latter lets TEAMS_ALLOWED_TENANTS in.
  static const RecordReader<R> record("TeamsConfig", fields<R>({
                                      {
                                          absent_ok("app_id", &R::app_id, string()),
                                          absent_ok("app_secret", &R::app_secret, secret_string()),
                                          absent_ok("allowed_tenants", &R::allowed_tenants, string_list()),
                                          absent_ok("oauth_endpoint", &R::oauth_endpoint, string()),
                                          absent_ok("openid_metadata", &R::openid_metadata, string()),
                                          absent_ok("webhook_path", &R::webhook_path, string()),
                                      },
                                      user_fields<R>(FieldKind::OptionalDefault),
                                  }));
  return record;
}

const RecordReader<FeishuConfig>& feishu_record() {
  using R = FeishuConfig;
  // The fields are listed directly, without fields(), because no shared block fits: allowed_users
  // is ninth and allow_all_users is last, at position 22. connection_mode, allow_bots and
  // allow_user_messages are read as free text instead of enumerations, so an unknown word is not
  // refused here and reaches the map from resolve_pairs unchanged.
  static const RecordReader<R> record(
      "FeishuConfig", {
                          absent_ok("app_id", &R::app_id, string()),
                          absent_ok("app_secret", &R::app_secret, secret_string()),
                          absent_ok("verification_token", &R::verification_token, secret_string()),
                          absent_ok("encrypt_key", &R::encrypt_key, secret_string()),
                          absent_ok("domain", &R::domain, string()),
                          absent_ok("connection_mode", &R::connection_mode, string()),
                          absent_ok("webhook_path", &R::webhook_path, string()),
                          absent_ok("allowed_groups", &R::allowed_groups, string_list()),
                          absent_ok("allowed_users", &R::allowed_users, string_list()),
                          absent_ok("require_mention", &R::require_mention, boolean()),
                          absent_ok("allow_bots", &R::allow_bots, string()),
                          absent_ok("allow_user_messages", &R::allow_user_messages, string()),
                          absent_ok("trusted_bot_ids", &R::trusted_bot_ids, string_list()),
                          absent_ok("max_bot_turns", &R::max_bot_turns, u32()),
                          absent_ok("dedupe_ttl_secs", &R::dedupe_ttl_secs, u64()),
                          absent_ok("message_limit", &R::message_limit, u64()),
                          absent_ok("session_ttl_hours", &R::session_ttl_hours, u64()),
                          absent_ok("card_streaming_mode", &R::card_streaming_mode, string()),
                          absent_ok("card_fallback_to_post", &R::card_fallback_to_post, boolean()),
                          absent_ok("card_promote_bytes", &R::card_promote_bytes, u64()),
                          absent_ok("card_idle_finalize_ms", &R::card_idle_finalize_ms, u64()),
                          absent_ok("allow_all_users", &R::allow_all_users, boolean()),
                      });
  return record;
}

}  // namespace velmar::core::config

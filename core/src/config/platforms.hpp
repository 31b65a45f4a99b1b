// The chat-platform sections of `Config`, the sender trust settings they
// share, and the resolvers of the webhook platforms, which fill what the file
// leaves out from the platform's environment variables.
//
// Resolvers read the process environment at the moment of the call, hold no
// state and never fail; a variable whose value is not UTF-8 counts as unset.
// An empty string in the file counts as an absent key. Verification secrets
// (the keys that check an incoming request) are never taken empty, from the
// file or the environment: an empty key must not make a signature check pass.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/redact.hpp"

namespace velmar::core::config {

using base::log::Secret;

// How one conversation's messages are queued by its dispatcher.
enum class MessageProcessingMode : std::uint8_t { PerMessage, PerThread, PerLane };

// ----- sender trust -----

// Which human messages the Discord or Slack adapter takes up in a thread.
enum class AllowUsers : std::uint8_t { Involved, Mentions, MultibotMentions };
// Whether messages written by other bots are taken up.
enum class AllowBots : std::uint8_t { Off, Mentions, All };

// The names logs print: "Involved", "MultibotMentions", "Off", ...
std::string_view name_of(AllowUsers value) noexcept;
std::string_view name_of(AllowBots value) noexcept;

// The user part of a platform's trust after the environment fallback.
struct ResolvedTrust {
  std::vector<std::string> allowed_users;
  bool allow_all_users = false;
  friend bool operator==(const ResolvedTrust&, const ResolvedTrust&) = default;
};

// The trust keys of one webhook platform section, copied as written.
struct PlatformTrustConfig {
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  // Each part the record leaves absent comes from <prefix>_ALLOWED_USERS (the
  // list rule) or <prefix>_ALLOW_ALL_USERS (the access-flag reading, unset off).
  // A present list, even an empty one, hides the variable.
  ResolvedTrust resolve_with_env(std::string_view prefix) const;
  // Whether either variable is set (the empty value counts; values unread).
  static bool env_trust_present(std::string_view prefix);
  friend bool operator==(const PlatformTrustConfig&, const PlatformTrustConfig&) = default;
};

// ----- sections read from the file only -----

struct DiscordConfig {
  Secret bot_token;
  std::optional<bool> allow_all_channels;
  std::optional<bool> allow_all_users;
  std::vector<std::string> allowed_channels;
  std::vector<std::string> allowed_users;
  AllowBots allow_bot_messages = AllowBots::Off;
  std::vector<std::string> trusted_bot_ids;
  AllowUsers allow_user_messages = AllowUsers::MultibotMentions;
  std::uint32_t max_bot_turns = 100;
  // Makes a mention of one of these roles count as a mention of the bot; it
  // grants no access.
  std::vector<std::string> allowed_role_ids;
  bool allow_dm = false;
  MessageProcessingMode message_processing_mode = MessageProcessingMode::PerMessage;
  std::uint64_t max_buffered_messages = 10;
  std::uint64_t max_batch_tokens = 24000;
  friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
};

struct SlackConfig {
  Secret bot_token;
  Secret app_token;
  std::optional<bool> allow_all_channels;
  std::optional<bool> allow_all_users;
  std::vector<std::string> allowed_channels;
  std::vector<std::string> allowed_users;
  AllowBots allow_bot_messages = AllowBots::Off;
  std::vector<std::string> trusted_bot_ids;
  AllowUsers allow_user_messages = AllowUsers::MultibotMentions;
  std::uint32_t max_bot_turns = 100;
  MessageProcessingMode message_processing_mode = MessageProcessingMode::PerMessage;
  std::uint64_t max_buffered_messages = 10;
  std::uint64_t max_batch_tokens = 24000;
  bool assistant_mode = true;
  bool streaming = true;
  friend bool operator==(const SlackConfig&, const SlackConfig&) = default;
};

std::string default_gateway_platform();  // "telegram"

struct GatewayConfig {
  std::string url;
  std::string platform = default_gateway_platform();
  std::optional<Secret> token;
  std::optional<std::string> bot_username;
  std::optional<bool> allow_all_channels;
  std::optional<bool> allow_all_users;
  std::vector<std::string> allowed_channels;
  std::vector<std::string> allowed_users;
  bool allow_bot_messages = false;
  std::vector<std::string> trusted_bot_ids;
  bool streaming = false;
  bool streaming_placeholder = true;
  bool telegram_rich_messages = true;
  MessageProcessingMode message_processing_mode = MessageProcessingMode::PerMessage;
  std::uint64_t max_buffered_messages = 10;
  std::uint64_t max_batch_tokens = 24000;
  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

// ----- Telegram and LINE -----

struct ResolvedTelegram {
  std::optional<Secret> bot_token;
  std::optional<Secret> secret_token;
  bool trusted_source_only = false;
  bool rich_messages = true;
  std::optional<bool> streaming;  // unset: the adapter decides
  std::string webhook_path;
  bool allow_all_users = false;
  std::vector<std::string> allowed_users;
  friend bool operator==(const ResolvedTelegram&, const ResolvedTelegram&) = default;
};

struct TelegramConfig {
  std::optional<Secret> bot_token;
  std::optional<Secret> secret_token;
  std::optional<bool> trusted_source_only;
  std::optional<bool> rich_messages;
  std::optional<bool> streaming;
  std::optional<std::string> webhook_path;
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  ResolvedTelegram resolve() const;
  friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
};

struct ResolvedLine {
  std::optional<Secret> channel_secret;
  std::optional<Secret> channel_access_token;
  std::string webhook_path;
  bool allow_all_users = false;
  std::vector<std::string> allowed_users;
  friend bool operator==(const ResolvedLine&, const ResolvedLine&) = default;
};

struct LineConfig {
  std::optional<Secret> channel_secret;
  std::optional<Secret> channel_access_token;
  std::optional<std::string> webhook_path;
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  ResolvedLine resolve() const;
  // LINE_ALLOW_ALL_USERS or LINE_ALLOWED_USERS is set (the empty value counts).
  static bool env_trust_present();
  friend bool operator==(const LineConfig&, const LineConfig&) = default;
};

// ----- LINE WORKS and WeCom -----

struct ResolvedLineWorks {
  std::optional<std::string> bot_id;
  std::optional<Secret> bot_secret;
  std::optional<std::string> client_id;
  std::optional<Secret> client_secret;
  std::optional<std::string> service_account;
  std::optional<Secret> private_key;
  std::optional<std::string> private_key_file;
  std::string webhook_path;
  bool require_mention = true;
  std::optional<std::string> bot_name;
  bool rich_messages = true;
  std::optional<std::string> ack_message;

  // The five credentials are set and there is a key: `private_key`, or a
  // `private_key_file` that the capped key-file reader reads whole (at most
  // 1 MiB; read on every call, contents unused).
  bool is_complete() const;
  friend bool operator==(const ResolvedLineWorks&, const ResolvedLineWorks&) = default;
};

struct LineWorksConfig {
  std::optional<std::string> bot_id;
  std::optional<Secret> bot_secret;
  std::optional<std::string> client_id;
  std::optional<Secret> client_secret;
  std::optional<std::string> service_account;
  std::optional<Secret> private_key;
  std::optional<std::string> private_key_file;
  std::optional<std::string> webhook_path;
  std::optional<bool> require_mention;
  std::optional<std::string> bot_name;
  std::optional<bool> rich_messages;
  std::optional<std::string> ack_message;
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  ResolvedLineWorks resolve() const;
  PlatformTrustConfig trust_config() const { return {allow_all_users, allowed_users}; }
  friend bool operator==(const LineWorksConfig&, const LineWorksConfig&) = default;
};

struct ResolvedWecom {
  std::optional<std::string> corp_id;
  std::optional<Secret> secret;
  std::optional<Secret> token;
  std::optional<Secret> encoding_aes_key;
  std::optional<std::string> agent_id;
  std::string webhook_path;
  bool streaming_enabled = false;
  std::uint64_t debounce_secs = 3;
  friend bool operator==(const ResolvedWecom&, const ResolvedWecom&) = default;
};

struct WecomConfig {
  std::optional<std::string> corp_id;
  std::optional<Secret> secret;
  std::optional<Secret> token;
  std::optional<Secret> encoding_aes_key;
  std::optional<std::string> agent_id;
  std::optional<std::string> webhook_path;
  std::optional<bool> streaming_enabled;
  std::optional<std::uint64_t> debounce_secs;
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  ResolvedWecom resolve() const;
  PlatformTrustConfig trust_config() const { return {allow_all_users, allowed_users}; }
  friend bool operator==(const WecomConfig&, const WecomConfig&) = default;
};

// ----- Google Chat and Teams -----

inline constexpr const char* kTeamsDefaultOauthEndpoint =
    "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token";
inline constexpr const char* kTeamsDefaultOpenidMetadata =
    "https://login.botframework.com/v1/.well-known/openidconfiguration";

struct ResolvedGoogleChat {
  bool enabled = false;
  std::optional<Secret> sa_key_json;
  std::optional<std::string> sa_key_file;
  std::optional<Secret> access_token;
  std::optional<std::string> audience;
  std::string webhook_path;
  friend bool operator==(const ResolvedGoogleChat&, const ResolvedGoogleChat&) = default;
};

struct GoogleChatConfig {
  std::optional<bool> enabled;
  std::optional<Secret> sa_key_json;
  std::optional<std::string> sa_key_file;
  std::optional<Secret> access_token;
  std::optional<std::string> audience;
  std::optional<std::string> webhook_path;
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  ResolvedGoogleChat resolve() const;
  PlatformTrustConfig trust_config() const { return {allow_all_users, allowed_users}; }
  friend bool operator==(const GoogleChatConfig&, const GoogleChatConfig&) = default;
};

struct ResolvedTeams {
  std::optional<std::string> app_id;
  std::optional<Secret> app_secret;
  std::vector<std::string> allowed_tenants;
  std::string oauth_endpoint;
  std::string openid_metadata;
  std::string webhook_path;
  friend bool operator==(const ResolvedTeams&, const ResolvedTeams&) = default;
};

struct TeamsConfig {
  std::optional<std::string> app_id;
  std::optional<Secret> app_secret;
  std::optional<std::vector<std::string>> allowed_tenants;
  std::optional<std::string> oauth_endpoint;
  std::optional<std::string> openid_metadata;
  std::optional<std::string> webhook_path;
  std::optional<bool> allow_all_users;
  std::optional<std::vector<std::string>> allowed_users;

  ResolvedTeams resolve() const;
  PlatformTrustConfig trust_config() const { return {allow_all_users, allowed_users}; }
  friend bool operator==(const TeamsConfig&, const TeamsConfig&) = default;
};

// ----- Feishu -----

// Environment-variable name -> text, which the gateway's Feishu settings
// reader consults in place of the process environment.
using FeishuSettings = std::map<std::string, std::string>;

struct FeishuConfig {
  std::optional<std::string> app_id;
  std::optional<Secret> app_secret;
  std::optional<Secret> verification_token;
  std::optional<Secret> encrypt_key;
  std::optional<std::string> domain;
  std::optional<std::string> connection_mode;
  std::optional<std::string> webhook_path;
  std::optional<std::vector<std::string>> allowed_groups;
  std::optional<std::vector<std::string>> allowed_users;
  std::optional<bool> require_mention;
  std::optional<std::string> allow_bots;
  std::optional<std::string> allow_user_messages;
  std::optional<std::vector<std::string>> trusted_bot_ids;
  std::optional<std::uint32_t> max_bot_turns;
  std::optional<std::uint64_t> dedupe_ttl_secs;
  std::optional<std::uint64_t> message_limit;
  std::optional<std::uint64_t> session_ttl_hours;
  std::optional<std::string> card_streaming_mode;
  std::optional<bool> card_fallback_to_post;
  std::optional<std::uint64_t> card_promote_bytes;
  std::optional<std::uint64_t> card_idle_finalize_ms;
  std::optional<bool> allow_all_users;

  // The section's values over the environment's, name by name. Lists are
  // joined with ","; an item holding a comma is joined as it is (and logged).
  FeishuSettings resolve_pairs() const;
  PlatformTrustConfig trust_config() const { return {allow_all_users, allowed_users}; }
  friend bool operator==(const FeishuConfig&, const FeishuConfig&) = default;
};

// The names that resolve_pairs may enter, in the section's key order.
extern const std::vector<std::string_view> kFeishuVariables;

}  // namespace velmar::core::config

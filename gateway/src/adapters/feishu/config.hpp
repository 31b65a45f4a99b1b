// The Feishu (and Lark) adapter's settings: its own record, distinct from
// the configuration file's `[feishu]` section, read from the FEISHU_
// variables or from the pairs that section resolves to. Never changed once
// built, so read without locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/redact.hpp"
#include "gateway/src/adapters/feishu_card/streaming_mode.hpp"

namespace velmar::gateway::adapters::feishu {

using base::log::Secret;

enum class ConnectionMode { WebSocket, Webhook };
enum class AllowBots { Off, Mentions, All };
enum class AllowUserMessages { Involved, Mentions, MultibotMentions };

// The card streaming mode: the card module's, which acts on it.
using StreamingMode = feishu_card::StreamingMode;
// Trimmed of white space and lower-cased: "" and "auto" give Auto, "card"
// Card, every other text Off.
StreamingMode parse_streaming_mode(std::string_view text);

inline constexpr std::string_view kFeishuOrigin = "https://open.feishu.cn";
inline constexpr std::string_view kLarkOrigin = "https://open.larksuite.com";

struct FeishuConfig {
  std::string app_id;
  Secret app_secret;
  std::string domain = "feishu";
  ConnectionMode connection_mode = ConnectionMode::WebSocket;
  std::string webhook_path = "/webhook/feishu";
  // Absent when unset or empty (an empty key verifies nothing).
  std::optional<Secret> verification_token;
  std::optional<Secret> encrypt_key;
  std::vector<std::string> allowed_groups;
  std::vector<std::string> allowed_users;
  bool require_mention = true;
  AllowBots allow_bots = AllowBots::Off;
  std::vector<std::string> trusted_bot_ids;
  AllowUserMessages allow_user_messages = AllowUserMessages::MultibotMentions;
  std::uint32_t max_bot_turns = 20;
  std::uint64_t dedupe_ttl_secs = 300;
  // The longest reply chunk in bytes; never below 4.
  std::uint64_t message_limit = 4000;
  std::uint64_t session_ttl_secs = 86'400;
  StreamingMode card_streaming_mode = StreamingMode::Auto;
  bool card_fallback_to_post = true;
  std::uint64_t card_promote_bytes = 4000;
  std::uint64_t card_idle_finalize_ms = 3000;

  // The answer for one key: nullopt when it is unset (or not valid UTF-8).
  using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

  // The keys in this order, each asked at most once.
  static const std::vector<std::string_view>& keys();

  // Nothing without FEISHU_APP_ID (no other key asked); nothing, with a
  // WARN, when FEISHU_APP_SECRET is absent or empty. No other value fails:
  // one that does not parse takes its default.
  static std::optional<FeishuConfig> from_reader(const Lookup& lookup);
  static std::optional<FeishuConfig> from_env();

  // The Lark origin when `domain` is exactly "lark", else the Feishu one;
  // no trailing slash.
  std::string api_base() const;
};

}  // namespace velmar::gateway::adapters::feishu

/*
 * Turns a key lookup into a FeishuConfig. from_env only supplies a lookup over the environment and
 * from_reader does all the work, so every source follows the same rules. The app id and secret are
 * read first and decide whether there is a configuration at all; the later keys cannot fail the
 * read and fall back to defaults. The small rule functions at the top hold the shared readings of
 * booleans, numbers and keys.
 */
#include "gateway/src/adapters/feishu/config.hpp"

#include <limits>

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/feishu/log_detail.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

// False only for exactly "0" or "false"; absent is true.
bool boolean_rule(const std::optional<std::string>& v) { return !v || (*v != "0" && *v != "false"); }

// The parsed number is checked against the maximum of T before the cast, because narrowing would
// wrap: as a uint32_t, 4294967296 would become 0, whereas here it yields the fallback. A parsed 0
// is a value in its own right and does not take the fallback.
template <class T>
T number_rule(const std::optional<std::string>& v, T fallback) {
  if (!v) return fallback;
  const auto n = base::text::parse_unsigned(*v);
  if (!n || *n > std::numeric_limits<T>::max()) return fallback;
  return static_cast<T>(*n);
}

// A verification key: an empty value verifies nothing and counts as absent.
std::optional<Secret> key_rule(std::optional<std::string> v) {
  if (!v || v->empty()) return std::nullopt;
  return Secret(std::move(*v));
}

}  // namespace

StreamingMode parse_streaming_mode(std::string_view text) {
  const auto lowered = base::text::to_lower(base::text::trim(text));
  if (lowered.empty() || lowered == "auto") return StreamingMode::Auto;
  if (lowered == "card") return StreamingMode::Card;
  return StreamingMode::Off;
}

// The list is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its order is the order in which from_reader asks; a key added there belongs at the
// same place here.
const std::vector<std::string_view>& FeishuConfig::keys() {
  static const std::vector<std::string_view> k = {
      "FEISHU_APP_ID",          "FEISHU_APP_SECRET",        "FEISHU_DOMAIN",
      "FEISHU_CONNECTION_MODE", "FEISHU_WEBHOOK_PATH",      "FEISHU_VERIFICATION_TOKEN",
      "FEISHU_ENCRYPT_KEY",     "FEISHU_ALLOWED_GROUPS",    "FEISHU_ALLOWED_USERS",
      "FEISHU_REQUIRE_MENTION", "FEISHU_ALLOW_BOTS",        "FEISHU_TRUSTED_BOT_IDS",
      "FEISHU_ALLOW_USER_MESSAGES", "FEISHU_MAX_BOT_TURNS", "FEISHU_DEDUPE_TTL_SECS",
      "FEISHU_MESSAGE_LIMIT",   "FEISHU_SESSION_TTL_HOURS", "FEISHU_CARD_STREAMING_MODE",
      "FEISHU_CARD_FALLBACK_TO_POST", "FEISHU_CARD_PROMOTE_BYTES", "FEISHU_CARD_IDLE_FINALIZE_MS",
  };
  return k;
}

std::optional<FeishuConfig> FeishuConfig::from_env() {
  return from_reader([](std::string_view key) { return base::text::env_var(key); });
}

std::optional<FeishuConfig> FeishuConfig::from_reader(const Lookup& lookup) {
  auto app_id = lookup("FEISHU_APP_ID");
  // An absent id ends the read silently, while an id without a usable secret is logged below, as
  // half of the pair cannot obtain a token.
  if (!app_id) return std::nullopt;
  auto app_secret = lookup("FEISHU_APP_SECRET");
  if (!app_secret || app_secret->empty()) {
    VLOG_WARN(detail::kTarget, "FEISHU_APP_ID set but FEISHU_APP_SECRET is empty");
    return std::nullopt;
  }
  FeishuConfig c;
  c.app_id = std::move(*app_id);
  c.app_secret = Secret(std::move(*app_secret));
  if (auto v = lookup("FEISHU_DOMAIN")) c.domain = std::move(*v);
  // "Webhook" in any letter case selects the webhook; other text keeps the WebSocket default.
  if (auto v = lookup("FEISHU_CONNECTION_MODE"); v && base::text::to_lower(*v) == "webhook")
    c.connection_mode = ConnectionMode::Webhook;
  if (auto v = lookup("FEISHU_WEBHOOK_PATH")) c.webhook_path = std::move(*v);
  c.verification_token = key_rule(lookup("FEISHU_VERIFICATION_TOKEN"));
  c.encrypt_key = key_rule(lookup("FEISHU_ENCRYPT_KEY"));
  c.allowed_groups = base::text::split_list(lookup("FEISHU_ALLOWED_GROUPS").value_or(""));
  c.allowed_users = base::text::split_list(lookup("FEISHU_ALLOWED_USERS").value_or(""));
  c.require_mention = boolean_rule(lookup("FEISHU_REQUIRE_MENTION"));
  if (auto v = lookup("FEISHU_ALLOW_BOTS")) {
    const auto l = base::text::to_lower(*v);
    // Text that is neither "all" nor "mentions" gives Off, which is also the default for an unset
    // key.
    c.allow_bots = l == "all" ? AllowBots::All : l == "mentions" ? AllowBots::Mentions : AllowBots::Off;
  }
  c.trusted_bot_ids = base::text::split_list(lookup("FEISHU_TRUSTED_BOT_IDS").value_or(""));
  if (auto v = lookup("FEISHU_ALLOW_USER_MESSAGES")) {
    auto l = base::text::to_lower(*v);
    for (auto& ch : l)
      if (ch == '-') ch = '_';
    // MultibotMentions is not compared by name: it is the last branch, taken for its own name and
    // for unknown text alike, and matches the member's default.
    c.allow_user_messages = l == "involved"   ? AllowUserMessages::Involved
                            : l == "mentions" ? AllowUserMessages::Mentions
                                              : AllowUserMessages::MultibotMentions;
  }
  c.max_bot_turns = number_rule<std::uint32_t>(lookup("FEISHU_MAX_BOT_TURNS"), 20);
  c.dedupe_ttl_secs = number_rule<std::uint64_t>(lookup("FEISHU_DEDUPE_TTL_SECS"), 300);
  c.message_limit = number_rule<std::uint64_t>(lookup("FEISHU_MESSAGE_LIMIT"), 4000);
  if (c.message_limit < 4) {
    // The splitter needs room for one whole character of up to 4 bytes.
    VLOG_WARN(detail::kTarget, "FEISHU_MESSAGE_LIMIT below 4 raised to 4", base::log::kv("value", c.message_limit));
    // Assigned after the log call so that the warning shows the configured value, for example 0.
    c.message_limit = 4;
  }
  const auto hours = number_rule<std::uint64_t>(lookup("FEISHU_SESSION_TTL_HOURS"), 24);
  // Saturates instead of wrapping. The largest hour count that still fits is 5124095576030431; one
  // more gives the maximum number of seconds. The default of 24 hours becomes 86400.
  c.session_ttl_secs = hours > std::numeric_limits<std::uint64_t>::max() / 3600
                           ? std::numeric_limits<std::uint64_t>::max()
                           : hours * 3600;
  // A blank value counts as unset and leaves the member's default, Auto.
  if (auto v = lookup("FEISHU_CARD_STREAMING_MODE"); v && !base::text::trim(*v).empty())
    c.card_streaming_mode = parse_streaming_mode(*v);
  c.card_fallback_to_post = boolean_rule(lookup("FEISHU_CARD_FALLBACK_TO_POST"));
  c.card_promote_bytes = number_rule<std::uint64_t>(lookup("FEISHU_CARD_PROMOTE_BYTES"), 4000);
  c.card_idle_finalize_ms = number_rule<std::uint64_t>(lookup("FEISHU_CARD_IDLE_FINALIZE_MS"), 3000);
  return c;
}

// The comparison is case-sensitive and from_reader stores the domain as read, so "Lark" gives the
// Feishu origin.
std::string FeishuConfig::api_base() const { return std::string(domain == "lark" ? kLarkOrigin : kFeishuOrigin); }

}  // namespace velmar::gateway::adapters::feishu

/*
 * Builds the start-up trust table in layers, keyed by platform name. assemble_trust first gives
 * the webhook platforms an entry from the GATEWAY_* variables, then inserts entries from the
 * configured sections and the platforms' own variables under the same names, relying on the later
 * insert to replace the earlier one. The order of the inserts therefore decides which setting
 * wins. parse_id_set stands apart and turns lists of textual ids into numbers.
 */
#include "src/trust_assembly.hpp"

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "src/log_detail.hpp"
#include "src/platform_detect.hpp"

namespace velmar::app {

using detail::kTarget;

namespace {

using core::trust::TrustConfig;

// The gateway-wide flags read like every access flag: trimmed; "0", "false",
// "no" and "off" in any case are off; an empty value counts as unset; other
// unknown words are on, with a warning naming the variable.
bool gateway_flag(std::string_view name, bool default_value) { return base::text::access_flag(name, default_value); }

// Steers only the deprecation warnings; the values of both variables are read in assemble_trust.
bool either_gateway_user_variable_set() {
  return base::text::env_present("GATEWAY_ALLOW_ALL_USERS") || base::text::env_present("GATEWAY_ALLOWED_USERS");
}

}  // namespace

bool effective_all(std::optional<bool> configured, const std::vector<std::string>& list) {
  // A configured flag wins over the list: unset with {"U1"} gives false, unset with {} gives true,
  // and a configured true stays true beside {"U1"}.
  return configured.value_or(list.empty());
}

// Channels and users are judged independently, so a section that lists users but no channels, with
// neither flag set, restricts users only.
TrustConfig gateway_section_trust(const core::config::GatewayConfig& s) {
  return TrustConfig(effective_all(s.allow_all_channels, s.allowed_channels), s.allowed_channels, std::nullopt,
                     effective_all(s.allow_all_users, s.allowed_users), s.allowed_users);
}

void platform_trust_override(core::trust::PlatformTrustConfigs& table, std::string_view platform,
                             const std::optional<core::config::PlatformTrustConfig>& section, std::string_view prefix,
                             bool activated, bool gateway_allow_all_channels,
                             const std::vector<std::string>& gateway_channels) {
  // Stays empty only when there is neither a section nor a trust variable with this prefix.
  std::optional<core::config::ResolvedTrust> resolved;
  if (section) {
    resolved = section->resolve_with_env(prefix);
  } else if (core::config::PlatformTrustConfig::env_trust_present(prefix)) {
    // A default section stands in for the absent one, so the platform's variables alone are enough
    // to produce an entry.
    resolved = core::config::PlatformTrustConfig{}.resolve_with_env(prefix);
  }
  if (!resolved) {
    if (activated && either_gateway_user_variable_set()) {
      VLOG_WARN(kTarget,
                fmt::format("platform trust is driven by deprecated GATEWAY_ALLOW_ALL_USERS/GATEWAY_ALLOWED_USERS env "
                            "vars — migrate to a [{}] section (allow_all_users/allowed_users) or "
                            "{}_ALLOW_ALL_USERS/{}_ALLOWED_USERS; the uniform GATEWAY_* fallback will become a startup "
                            "error in Phase 2 (#1356)",
                            platform, prefix, prefix),
                base::log::kv("platform", platform));
    }
    // Nothing is inserted here, so the caller must have put the gateway-wide entry into the table
    // beforehand.
    return;
  }
  // Only the user half is specific to the platform; the channel half repeats the gateway-wide
  // values.
  table.insert(platform, TrustConfig(gateway_allow_all_channels, gateway_channels, std::nullopt,
                                     resolved->allow_all_users, resolved->allowed_users));
}

core::trust::PlatformTrustConfigs assemble_trust(const core::config::Config& config) {
  // The two flags have opposite defaults: with no variable set, the channel flag is on and the
  // user flag is off.
  const bool all_channels = gateway_flag("GATEWAY_ALLOW_ALL_CHANNELS", true);
  const std::vector<std::string> channels = base::text::env_list("GATEWAY_ALLOWED_CHANNELS");
  const bool all_users = gateway_flag("GATEWAY_ALLOW_ALL_USERS", false);
  const std::vector<std::string> users = base::text::env_list("GATEWAY_ALLOWED_USERS");

  core::trust::PlatformTrustConfigs table;
  for (const char* p : {"telegram", "line", "feishu", "wecom", "googlechat", "teams", "lineworks"}) {
    table.insert(p, TrustConfig(all_channels, channels, std::nullopt, all_users, users));
  }
  // The endpoint has authenticated and scoped every ACP caller already, and
  // its one sender id tells no two callers apart: "acp" admits every sender,
  // whatever the gateway-wide variables say.
  table.insert("acp", TrustConfig(true, {}, true, true, {}));
  // The name comes from the config and may equal one filled above. Inserting before the platform
  // sections lets a dedicated section, such as [telegram], have the last word over a gateway
  // section for "telegram".
  if (config.gateway) table.insert(config.gateway->platform, gateway_section_trust(*config.gateway));
  auto chat_section = [&](std::string_view name, std::optional<bool> allow_all_users,
                          const std::vector<std::string>& allowed_users) {
    // These entries restrict users only: the channel flag is on and the channel list empty,
    // whatever the GATEWAY_* variables hold.
    table.insert(name, TrustConfig(true, {}, true, effective_all(allow_all_users, allowed_users), allowed_users));
  };
  if (config.discord) chat_section("discord", config.discord->allow_all_users, config.discord->allowed_users);
  if (config.slack) chat_section("slack", config.slack->allow_all_users, config.slack->allowed_users);

  auto resolved_entry = [&](std::string_view name, bool allow_all, const std::vector<std::string>& allowed) {
    table.insert(name, TrustConfig(all_channels, channels, std::nullopt, allow_all, allowed));
  };
  // Either variable is enough without a section, since a default TelegramConfig is then resolved
  // in its place.
  if (config.telegram || base::text::env_present("TELEGRAM_ALLOWED_USERS") ||
      base::text::env_present("TELEGRAM_ALLOW_ALL_USERS")) {
    const auto r = config.telegram.value_or(core::config::TelegramConfig{}).resolve();
    resolved_entry("telegram", r.allow_all_users, r.allowed_users);
  }
  if (config.line || core::config::LineConfig::env_trust_present()) {
    const auto r = config.line.value_or(core::config::LineConfig{}).resolve();
    // Reached only when LINE has neither a section nor trust variables of its own; the entry from
    // the GATEWAY_* variables then stays, and the warning changes nothing in the table.
    resolved_entry("line", r.allow_all_users, r.allowed_users);
  } else if (base::text::env_present("LINE_CHANNEL_SECRET") && either_gateway_user_variable_set()) {
    VLOG_WARN(kTarget,
              "LINE trust is driven by deprecated GATEWAY_ALLOW_ALL_USERS/GATEWAY_ALLOWED_USERS env vars — migrate to "
              "a [line] section (allow_all_users/allowed_users) or LINE_ALLOW_ALL_USERS/LINE_ALLOWED_USERS; the "
              "uniform GATEWAY_* fallback will become a startup error in Phase 2 (#1356)");
  }

  // The sections have different types, hence the generic lambda. An absent section must remain
  // nullopt, because platform_trust_override looks at the environment alone only in that case.
  auto trust_of = [](const auto& section) -> std::optional<core::config::PlatformTrustConfig> {
    if (!section) return std::nullopt;
    return section->trust_config();
  };
  platform_trust_override(table, "wecom", trust_of(config.wecom), "WECOM", base::text::env_present("WECOM_CORP_ID"),
                          all_channels, channels);
  // The variable prefix is "GOOGLE_CHAT" while the table key is "googlechat"; the two must not be
  // derived from each other. The activation argument affects only the warning, not the entry.
  platform_trust_override(table, "googlechat", trust_of(config.googlechat), "GOOGLE_CHAT",
                          base::text::env_exact_on("GOOGLE_CHAT_ENABLED"), all_channels, channels);
  platform_trust_override(table, "teams", trust_of(config.teams), "TEAMS", base::text::env_present("TEAMS_APP_ID"),
                          all_channels, channels);
  platform_trust_override(table, "feishu", trust_of(config.feishu), "FEISHU", base::text::env_present("FEISHU_APP_ID"),
                          all_channels, channels);
  platform_trust_override(table, "lineworks", trust_of(config.lineworks), "LINEWORKS",
                          lineworks_activated(config.lineworks), all_channels, channels);
  return table;
}

// Duplicates collapse in the set: {"12", "x", "12"} gives {12} and one warning for "x".
std::set<std::uint64_t> parse_id_set(const std::vector<std::string>& entries, std::string_view label) {
  std::set<std::uint64_t> ids;
  for (const auto& e : entries) {
    if (auto n = base::text::parse_unsigned(e)) {
      ids.insert(*n);
    } else {
      VLOG_WARN(kTarget, "ignoring invalid entry", base::log::kv("value", e), base::log::kv("label", label));
    }
  }
  // An empty input is valid and returns an empty set. A list such as {"x"} must throw instead,
  // because its empty result would look the same as no list at all.
  if (!entries.empty() && ids.empty()) {
    throw base::Error(fmt::format("all {} entries failed to parse — refusing to start with an empty allowlist", label));
  }
  return ids;
}

}  // namespace velmar::app

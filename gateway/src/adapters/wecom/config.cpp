/*
 * Turns eight named settings into a checked adapter configuration. One routine does the checking
 * and pulls its values through a callback, so the environment and a configuration section differ
 * just in how a name is looked up. Required values are read first, and the first one that is
 * absent ends the reading with no result.
 */
#include "gateway/src/adapters/wecom/config.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/wecom/log_detail.hpp"

namespace velmar::gateway::adapters::wecom {

using base::log::kv;
using detail::kTarget;

std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently. At n =
    // 1844674407370955161 a next digit of 5 still fits, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<WecomConfig> WecomConfig::from_reader(const Reader& read) {
  WecomConfig c;
  auto corp_id = read("WECOM_CORP_ID");
  if (!corp_id) return std::nullopt;
  auto secret = read("WECOM_SECRET");
  if (!secret) return std::nullopt;
  auto token = read("WECOM_TOKEN");
  if (!token) return std::nullopt;
  auto key = read("WECOM_ENCODING_AES_KEY");
  if (!key) return std::nullopt;
  auto agent_id = read("WECOM_AGENT_ID");
  if (!agent_id) return std::nullopt;
  if (!parse_u64(*agent_id)) {
    VLOG_WARN(kTarget, fmt::format("WECOM_AGENT_ID must be a numeric value, got '{}'", *agent_id));
    return std::nullopt;
  }
  if (auto path = read("WECOM_WEBHOOK_PATH")) c.webhook_path = std::move(*path);
  const auto streaming = read("WECOM_STREAMING_ENABLED");
  // An exact, case-sensitive match: "TRUE" or "yes" leaves streaming off without a warning.
  c.streaming_enabled = streaming && (*streaming == "1" || *streaming == "true");
  const auto debounce = read("WECOM_DEBOUNCE_SECS");
  // An absent value and one that does not parse both become 3, while "0" is kept as a wait of zero
  // seconds.
  c.debounce_secs = (debounce ? parse_u64(*debounce) : std::nullopt).value_or(3);
  if (key->size() != 43) {
    VLOG_WARN(kTarget, fmt::format("WECOM_ENCODING_AES_KEY must be 43 characters, got {}", key->size()));
    return std::nullopt;
  }
  c.corp_id = std::move(*corp_id);
  c.secret = base::log::Secret(std::move(*secret));
  c.token = base::log::Secret(std::move(*token));
  c.encoding_aes_key = base::log::Secret(std::move(*key));
  c.agent_id = std::move(*agent_id);
  VLOG_INFO(kTarget, "wecom adapter configured", kv("corp_id", c.corp_id), kv("agent_id", c.agent_id),
            kv("streaming_enabled", c.streaming_enabled), kv("debounce_secs", c.debounce_secs));
  return c;
}

std::optional<WecomConfig> WecomConfig::from_env() {
  return from_reader([](std::string_view name) -> std::optional<std::string> {
    auto v = base::text::env_var(name);
    if (!v || !base::text::is_valid_utf8(*v)) return std::nullopt;
    // Credentials read from the environment are cleaned from every log line.
    if (name == "WECOM_SECRET" || name == "WECOM_TOKEN" || name == "WECOM_ENCODING_AES_KEY") {
      // Registered at the moment of reading, so a key that from_reader then turns down for its
      // length has been registered too.
      base::log::register_secret(*v);
    }
    return v;
  });
}

}  // namespace velmar::gateway::adapters::wecom

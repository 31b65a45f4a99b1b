// The WeCom adapter's settings, read from the environment or from a reader
// over the resolved [wecom] section; one validation for both.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/redact.hpp"

namespace velmar::gateway::adapters::wecom {

struct WecomConfig {
  std::string corp_id;
  base::log::Secret secret;
  base::log::Secret token;
  base::log::Secret encoding_aes_key;  // exactly 43 bytes
  std::string agent_id;                // an unsigned 64-bit decimal, stored as read
  std::string webhook_path = "/webhook/wecom";
  bool streaming_enabled = false;
  std::uint64_t debounce_secs = 3;

  // Asked for the eight WECOM_ names in order, at most once each.
  using Reader = std::function<std::optional<std::string>(std::string_view name)>;

  // Nothing when a required value is missing (silently), when the agent id
  // is no number or the key is not 43 bytes (each with its WARN line).
  static std::optional<WecomConfig> from_reader(const Reader& read);
  // The process environment; a value that is not valid UTF-8 counts as
  // absent. The secret, token and key read are registered for redaction.
  static std::optional<WecomConfig> from_env();
};

// One optional "+", then ASCII digits, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

}  // namespace velmar::gateway::adapters::wecom

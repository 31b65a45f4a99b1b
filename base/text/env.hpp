// Environment variables and the fixed ways the broker reads them.
//
// A variable whose value is not valid UTF-8 counts as unset everywhere. Each
// reading exists twice: `read_*` works on a value already looked up (nullopt =
// unset), so that settings readers that answer from a file can share it, and
// `env_*` looks the variable up first. Nothing here trims or changes case
// unless its comment says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::base::text {

// The value, or nullopt when the variable is unset or not valid UTF-8.
std::optional<std::string> env_var(std::string_view name);
// Whether the variable is set to valid UTF-8; the empty value counts as set.
bool env_present(std::string_view name);

// The list rule: split at every ",", trim Unicode white space from each item,
// drop the items that are then empty; order, duplicates and case are kept.
std::vector<std::string> split_list(std::string_view text);
// split_list of the variable; unset gives the empty list.
std::vector<std::string> env_list(std::string_view name);

// On only for exactly "1" or "true" (VELMAR_ACP_ENABLED, GOOGLE_CHAT_ENABLED,
// WECOM_STREAMING_ENABLED, VELMAR_ACP_TRACE). Unset is off.
bool read_exact_on(std::optional<std::string_view> value) noexcept;
bool env_exact_on(std::string_view name);

// On only for exactly "1" or "true" in any ASCII case; untrimmed
// (TELEGRAM_TRUSTED_SOURCE_ONLY). Unset is off.
bool read_on_any_case(std::optional<std::string_view> value) noexcept;
bool env_on_any_case(std::string_view name);

// Unset stays unset; exactly "0" or "false" in any ASCII case is off; every
// other value, the empty one included, is on; untrimmed (TELEGRAM_STREAMING).
std::optional<bool> read_unless_off(std::optional<std::string_view> value) noexcept;
std::optional<bool> env_unless_off(std::string_view name);
// read_unless_off with unset meaning on (TELEGRAM_RICH_MESSAGES,
// LINEWORKS_REQUIRE_MENTION, LINEWORKS_RICH_MESSAGES).
bool env_default_on(std::string_view name);

// The reading of the flags that open access (GATEWAY_ALLOW_ALL_USERS,
// GATEWAY_ALLOW_ALL_CHANNELS, GATEWAY_ALLOW_BOT_MESSAGES, {PLATFORM}_ALLOW_ALL_USERS):
// unset gives `default_value`; after trimming Unicode white space, "0",
// "false", "no" and "off" in any ASCII case are off; the empty value is off,
// except for the two GATEWAY_ALLOW_ALL_* flags, where it counts as unset;
// every other value is on. A value that is none of 1, true, yes, on, 0, false,
// no, off logs a warning on target "velmar::config" naming the variable
// (never its value). `name` is used for that warning and the empty-value rule.
bool read_access_flag(std::string_view name, std::optional<std::string_view> value,
                      bool default_value);
bool access_flag(std::string_view name, bool default_value);

// An unsigned decimal: an optional "+", then one or more ASCII digits and
// nothing else, fitting in 64 bits. nullopt otherwise (empty, "+", "-1",
// " 5", "5s", overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;
// parse_unsigned of the variable; nullopt when unset or not a number
// (WECOM_DEBOUNCE_SECS: the caller applies its default).
std::optional<std::uint64_t> env_unsigned(std::string_view name);

}  // namespace velmar::base::text

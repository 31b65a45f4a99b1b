// Small text helpers of the Discord adapter: the message reference of an
// event, cuts for Discord's limits, URL separation, mention resolution and
// the existing-thread error test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/discord/model.hpp"

namespace velmar::core::discord {

// One non-white-space character glued to an http(s) scheme; Unicode \S.
inline constexpr std::string_view kUrlPattern = R"((?P<prev>\S)(?P<url>https?://))";
inline constexpr std::string_view kRoleMentionPattern = R"(<@&\d+>)";
// Terminal colour and cursor sequences, and character-set selections.
inline constexpr std::string_view kAnsiPattern = R"(\x1b\[[0-9;?]*[A-Za-z]|\x1b\([A-Z])";

// platform "discord", the message's channel (a thread's own id), its id.
chat::MessageRef discord_msg_ref(const Message& message);

// At most `max` scalar values: the first max - 1 and "…" when cut.
std::string truncate_for_discord(std::string_view text, std::size_t max);

// Every URL glued to the character before it starts a new line.
std::string ensure_url_separation(std::string_view text);

// The prompt text: the bot's own mentions and those of `role_ids` removed,
// other role mentions read "@(role)", trimmed.
std::string resolve_mentions(std::string_view text, std::uint64_t bot_id, const std::set<std::uint64_t>& role_ids);

// The error says the message already has a thread (code 160004 or Discord's
// words), read from the error's own text only.
bool is_thread_already_exists_error(const base::Error& error);

// Length in UTF-16 code units (what Discord's 2000 limit counts).
std::size_t utf16_length(std::string_view text) noexcept;

// `text` without the sequences of kAnsiPattern.
std::string strip_ansi_codes(std::string_view text);

// The longest leading part of `body`, cut between characters, that fits
// `budget` UTF-16 units less the lengths of `prefix` and `suffix`. Nothing
// marks the cut; the caller joins the three.
std::string truncate_to_utf16_budget(std::string_view body, std::string_view prefix, std::string_view suffix,
                                     std::size_t budget);

}  // namespace velmar::core::discord

// The pure text functions of Telegram reply delivery. Lengths count Unicode
// scalar values; the texts are UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::gateway::adapters::telegram {

// Message-sized pieces of at most `limit` characters: a text within the
// limit comes back unchanged; otherwise lines (cut at "\n", a "\r" before it
// dropped) are joined with "\n" while they fit, and a line longer than the
// limit is cut into pieces of exactly `limit` characters.
std::vector<std::string> chunk_text(std::string_view text, std::size_t limit);

// The draft id of a chat and topic: (|chat| + |thread|) mod 2^64 mod
// 1,000,000 + 1, where an id that is not a signed 64-bit decimal counts as 1
// (chat) or 0 (thread). Absolute values are taken as unsigned 64-bit values.
std::int64_t compute_draft_id(std::string_view chat_id, std::optional<std::string_view> thread_id);

// Whether a reply needs the rich-message rendering: more than 4,096
// characters, a heading line ("#" to "######" and a space) or a table
// delimiter row.
bool is_complex_markdown(std::string_view text);

// Whether a Bot API refusal says it could not parse the Markdown.
bool is_markdown_parse_error(std::string_view description);

// A signed 64-bit decimal: an optional "+" or "-", then ASCII digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;

// Unicode scalar values in valid UTF-8 text.
std::size_t char_count(std::string_view text) noexcept;

}  // namespace velmar::gateway::adapters::telegram

// The emoji shortcode table (":fire:" -> the fire emoji), used to normalise the
// keys of the reaction mapping. The table is data generated at development
// time (tools/gen_emoji_table.mjs); lookups are a binary search.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace velmar::core::config {

struct EmojiEntry {
  std::string_view name;   // without colons, e.g. "thumbsup"
  std::string_view emoji;  // UTF-8 text
};

// Sorted by name (byte order), one entry per name.
extern const std::span<const EmojiEntry> kEmojiTable;

// The emoji that a shortcode name (without colons) stands for.
std::optional<std::string_view> emoji_for_shortcode(std::string_view name);

}  // namespace velmar::core::config

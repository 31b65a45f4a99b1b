#include "core/src/config/emoji.hpp"

#include <algorithm>

namespace velmar::core::config {

std::optional<std::string_view> emoji_for_shortcode(std::string_view name) {
  const auto it = std::lower_bound(kEmojiTable.begin(), kEmojiTable.end(), name,
                                   [](const EmojiEntry& e, std::string_view n) { return e.name < n; });
  if (it == kEmojiTable.end() || it->name != name) return std::nullopt;
  return it->emoji;
}

}  // namespace velmar::core::config

// Extended grapheme cluster walking over UTF-8 (ICU), with a fast path for
// ASCII, where every character but CR LF is a cluster of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmar::core::format::detail {

struct Cut {
  std::size_t bytes = 0;
  std::size_t chars = 0;
};

// The longest prefix of whole clusters holding at most `max_chars` characters;
// with `prefer_whitespace` and a text that does not fit whole, the prefix up
// to the last all-white-space cluster (when there is one).
Cut grapheme_prefix(std::string_view text, std::size_t max_chars, bool prefer_whitespace);

// The first `n` characters (or the whole text), ignoring clusters.
Cut char_prefix(std::string_view text, std::size_t n) noexcept;

}  // namespace velmar::core::format::detail

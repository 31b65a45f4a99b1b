// Markdown to Google Chat's own text formatting: single stars for bold,
// underscores for italic, single tildes for strikethrough, code as it is,
// links as "<url|label>". Pure functions; they cannot fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::gateway::adapters::googlechat {

// Line by line: "# ", "## " and "### " headings become one bold span of
// their trimmed text; fenced code blocks (a line whose start, trimmed,
// begins with three backticks) are copied unchanged up to the closing fence
// or the end of the text (then ending with a line feed); every other line
// goes through convert_inline.
std::string markdown_to_gchat(std::string_view text);

// The inline markup of one line: links "[label](url)", code spans, "**bold**",
// "*italic*", "~~gone~~" and "__bold__", each span's inner text converted in
// turn. Each rule is decided in constant time from tables built in one pass
// over the line, so the work is linear in the line's length; spans convert
// at most kMaxInlineNesting levels deep, and the inner text of a deeper span
// is written unchanged.
std::string convert_inline(std::string_view line);

inline constexpr std::size_t kMaxInlineNesting = 64;

}  // namespace velmar::gateway::adapters::googlechat

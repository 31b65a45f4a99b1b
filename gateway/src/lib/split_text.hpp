// The byte splitter of the webhook platforms' long replies (Feishu posts,
// Google Chat messages): chunks of at most `limit` bytes of UTF-8, cut after
// a line feed or a space near the end of each chunk when there is one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmar::gateway::lib {

// How far back from a chunk's end a line feed or a space is looked for.
inline constexpr std::size_t kSplitWindowBytes = 200;

// Slices of `text`, in order; joined they give `text` back exactly (the line
// feed or space at a cut stays at the end of the earlier chunk). The empty
// text gives no chunk, a text of at most `limit` bytes one. A chunk ends at
// start + limit moved back to a character boundary, or, when the last 200
// bytes before that end (never before the chunk's start) hold a line feed,
// just after the last one, else after the last space there. A chunk holds at
// least one whole character, so a limit below the length of a character
// (including 0) still makes progress: such a chunk is that one character.
std::vector<std::string_view> split_text(std::string_view text, std::size_t limit);

}  // namespace velmar::gateway::lib

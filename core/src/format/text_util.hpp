// What the formatting steps share: the code fence and the blank-text test.
#pragma once

#include <string_view>

namespace velmar::core::format::detail {

// A Markdown code fence.
inline constexpr std::string_view kFence = "```";

// Whether the text is empty or holds only White_Space characters.
bool is_blank(std::string_view text) noexcept;

}  // namespace velmar::core::format::detail

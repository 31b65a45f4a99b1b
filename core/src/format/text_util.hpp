// White-space trimming that touches only the characters it removes; the base
// helpers decode the whole text, which the per-turn hot paths cannot afford.
#pragma once

#include <string_view>

namespace velmar::core::format::detail {

// A Markdown code fence.
inline constexpr std::string_view kFence = "```";

// Without trailing White_Space characters.
std::string_view trim_end_ws(std::string_view text) noexcept;
// Without leading and trailing White_Space characters.
std::string_view trim_ws(std::string_view text) noexcept;
// Whether the text is empty or holds only White_Space characters.
bool is_blank(std::string_view text) noexcept;

}  // namespace velmar::core::format::detail

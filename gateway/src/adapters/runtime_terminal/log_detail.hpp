#pragma once

#include <string_view>

namespace velmar::gateway::adapters::runtime_terminal::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::runtime_terminal";
}  // namespace velmar::gateway::adapters::runtime_terminal::detail

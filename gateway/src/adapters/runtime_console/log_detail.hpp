#pragma once

#include <string_view>

namespace velmar::gateway::adapters::runtime_console::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::runtime_console";
}  // namespace velmar::gateway::adapters::runtime_console::detail

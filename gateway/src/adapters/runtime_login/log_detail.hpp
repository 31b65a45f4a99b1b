#pragma once

#include <string_view>

namespace velmar::gateway::adapters::runtime_login::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::runtime_login";
}  // namespace velmar::gateway::adapters::runtime_login::detail

#pragma once

#include <string_view>

namespace velmar::gateway::adapters::runtime_pairing::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::runtime_pairing";
}  // namespace velmar::gateway::adapters::runtime_pairing::detail

/*
 * Gives the adapter's source files one shared log target to name.
 */
#pragma once

#include <string_view>

namespace velmar::gateway::adapters::lineworks::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::lineworks";
}  // namespace velmar::gateway::adapters::lineworks::detail

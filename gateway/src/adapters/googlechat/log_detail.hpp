/*
 * Holds the one log target that the adapter's log lines share.
 */
#pragma once

#include <string_view>

namespace velmar::gateway::adapters::googlechat::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::googlechat";
}  // namespace velmar::gateway::adapters::googlechat::detail

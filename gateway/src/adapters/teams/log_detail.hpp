/*
 * Holds one string constant for the Teams adapter's code to share.
 */
#pragma once

#include <string_view>

namespace velmar::gateway::adapters::teams::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::teams";
}  // namespace velmar::gateway::adapters::teams::detail

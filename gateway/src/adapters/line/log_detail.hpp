/*
 * Holds the one log target that the reply and webhook code share.
 */
#pragma once

namespace velmar::gateway::adapters::line::detail {
inline constexpr const char* kTarget = "velmar_gateway::adapters::line";
}

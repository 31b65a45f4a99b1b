/*
 * Holds the log target shared by the Feishu adapter's sources.
 */
#pragma once

#include <string_view>

namespace velmar::gateway::adapters::feishu::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::feishu";
}  // namespace velmar::gateway::adapters::feishu::detail

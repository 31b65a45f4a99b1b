#pragma once

#include <string_view>

namespace velmar::gateway::adapters::runtime_job::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::runtime_job";
}  // namespace velmar::gateway::adapters::runtime_job::detail

#pragma once

#include <string_view>

namespace velmar::gateway::adapters::feishu_card::detail {
inline constexpr std::string_view kTarget = "velmar_gateway::adapters::feishu_card";
}  // namespace velmar::gateway::adapters::feishu_card::detail

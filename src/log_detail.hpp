#pragma once

#include <string_view>

namespace velmar::app::detail {
// The program's own log target; the control socket logs under its own (ctl.cpp).
inline constexpr std::string_view kTarget = "velmar::main";
}  // namespace velmar::app::detail

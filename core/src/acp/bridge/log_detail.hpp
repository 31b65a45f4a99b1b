// The log target of the bridge.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::core::bridge::detail {

inline constexpr const char* kTarget = "velmar_core::acp::agentcore";

}  // namespace velmar::core::bridge::detail

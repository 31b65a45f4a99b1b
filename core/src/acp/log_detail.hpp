// The log targets of the agent client and of the session pool.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::core::acp::detail {

inline constexpr const char* kTarget = "velmar_core::acp";
inline constexpr const char* kPoolTarget = "velmar_core::acp::pool";

}  // namespace velmar::core::acp::detail

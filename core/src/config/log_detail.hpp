// The log target of the configuration code.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::core::config::detail {

inline constexpr const char* kTarget = "velmar_core::config";

}  // namespace velmar::core::config::detail

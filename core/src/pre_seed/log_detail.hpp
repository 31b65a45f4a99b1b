// The log target of the pre-seed code.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::core::pre_seed::detail {

inline constexpr const char* kTarget = "velmar_core::pre_seed";

}  // namespace velmar::core::pre_seed::detail

// The log targets of the formatting code: rendering logs under the adapter's
// target, the prompt directives under their own.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::core::format::detail {

inline constexpr const char* kTarget = "velmar_core::adapter";
inline constexpr const char* kDirectivesTarget = "velmar_core::directives";

}  // namespace velmar::core::format::detail

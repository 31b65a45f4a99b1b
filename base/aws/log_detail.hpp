// The log target of the AWS code.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::base::aws::detail {

inline constexpr const char* kTarget = "velmar::aws";

}  // namespace velmar::base::aws::detail

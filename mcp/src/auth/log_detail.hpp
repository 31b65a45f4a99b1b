// The log target of the credential store: the runtime's, since the store's
// events belong to the runtime's OAuth steps.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::mcp::auth::detail {

inline constexpr const char* kTarget = "velmar_mcp::mcp::runtime";

}  // namespace velmar::mcp::auth::detail

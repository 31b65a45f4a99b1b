// The log targets of the MCP library. The OAuth support logs under the
// runtime's target, as the runtime's own OAuth steps do.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::mcp::protocol::detail {

inline constexpr const char* kTarget = "velmar_mcp::protocol";
inline constexpr const char* kOAuthTarget = "velmar_mcp::mcp::runtime";

}  // namespace velmar::mcp::protocol::detail

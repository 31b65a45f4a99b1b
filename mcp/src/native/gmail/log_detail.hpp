// The log target of the Gmail MCP server.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::mcp::native::gmail::detail {

inline constexpr const char* kTarget = "velmar_mcp::native::gmail";

}  // namespace velmar::mcp::native::gmail::detail

// The log targets of the MCP runtime. The "mcp." ones are outside the
// program's own prefix, so the default filter leaves them off.
// Include only from .cpp files of this folder.
#pragma once

namespace velmar::mcp::mcp::detail {

inline constexpr const char* kConfigTarget = "velmar_mcp::mcp::config";
inline constexpr const char* kTarget = "velmar_mcp::mcp";
inline constexpr const char* kRuntimeTarget = "velmar_mcp::mcp::runtime";
inline constexpr const char* kPingTarget = "mcp.ping";
inline constexpr const char* kServerLogTarget = "mcp.server_log";
inline constexpr const char* kCacheTarget = "mcp.cache";
inline constexpr const char* kAuditTarget = "mcp.audit";
inline constexpr const char* kCancelTarget = "mcp.cancel";
inline constexpr const char* kFacadeTarget = "velmar_mcp::mcp::facade";

}  // namespace velmar::mcp::mcp::detail

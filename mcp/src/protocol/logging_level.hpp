// The eight MCP logging levels, as "logging/setLevel" and
// "notifications/message" name them.
#pragma once

#include <string_view>

namespace velmar::mcp::protocol {

enum class LoggingLevel { Debug, Info, Notice, Warning, Error, Critical, Alert, Emergency };

// "debug", "info", "notice", "warning", "error", "critical", "alert", "emergency".
std::string_view level_name(LoggingLevel level) noexcept;

}  // namespace velmar::mcp::protocol

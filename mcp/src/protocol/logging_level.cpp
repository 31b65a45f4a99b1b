#include "mcp/src/protocol/logging_level.hpp"

namespace velmar::mcp::protocol {

std::string_view level_name(LoggingLevel level) noexcept {
  switch (level) {
    case LoggingLevel::Debug: return "debug";
    case LoggingLevel::Info: return "info";
    case LoggingLevel::Notice: return "notice";
    case LoggingLevel::Warning: return "warning";
    case LoggingLevel::Error: return "error";
    case LoggingLevel::Critical: return "critical";
    case LoggingLevel::Alert: return "alert";
    case LoggingLevel::Emergency: return "emergency";
  }
  return "info";
}

}  // namespace velmar::mcp::protocol

// The wording of every error a chat user sees about the agent: a bold
// Markdown title, what happened and what to do. Callers post the text
// (usually behind "⚠️ ") and log the error themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/acp/errors.hpp"

namespace velmar::core::adapter {

// An error that carries a numeric code (an HTTP status or a JSON-RPC code).
std::string format_coded_error(std::int64_t code, std::string_view message, const std::optional<std::string>& details);

// A session that could not be started or reached.
std::string format_user_error(const acp::SessionStartError& error);

}  // namespace velmar::core::adapter

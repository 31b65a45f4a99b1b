// Masking credentials in texts from and about MCP servers before they are
// logged or handed to an agent. This pattern filter is one of two: the
// registered-secret redaction of base::log applies to every line as well,
// and neither replaces the other (call this one qualified).
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace velmar::mcp::mcp {

// One pass, left to right: AWS key ids (AKIA or ASIA and sixteen upper-case
// letters or digits, standing as a word of their own) keep their first four
// characters and get sixteen "*"; the value after a secret key name
// ("authorization", "access_token", ..., "cookie"; any ASCII case, as a word
// of its own or right after an "_" that follows a word character), an
// optional closing quote, blanks and ":" or "=" becomes "***". Everything
// else is copied unchanged.
std::string redact_secrets(std::string_view text);

// The error's own message, without its causes, through redact_secrets.
std::string concise_error_message(const base::Error& error);

}  // namespace velmar::mcp::mcp

// The patterns that decide what of an agent's standard error is kept for the
// user and how it is scrubbed first. Compiled once per process (PCRE2 with
// Unicode properties), shared by every agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmar::core::acp {

inline constexpr std::string_view kProcessDeathPrefix = "tarkel-process-death: ";
inline constexpr std::string_view kWithheldNotice = "[line withheld: it may contain a credential]";

bool error_like(std::string_view line);
bool credential_like(std::string_view line);
// Every run of 32+ token characters holding both an ASCII digit and an ASCII
// letter replaced by "[redacted]".
std::string redact_opaque_runs(std::string_view line);

// The tail entry for a line: nullopt when it is not worth keeping; the
// withheld notice for a credential-like line; otherwise capped at 500
// characters, opaque runs and session ids redacted, "```" made "'''".
std::optional<std::string> stderr_entry(std::string_view line);
// The same scrubbing for a process-death reason, which is always kept.
std::string scrub_death_reason(std::string_view reason);

// Trims, then removes control characters except the tab; "" when nothing is left.
std::string clean_stderr_line(std::string_view raw);

}  // namespace velmar::core::acp

// Whether the configuration and the environment set up any webhook platform
// (which makes `velmar run` start the unified HTTP server), and whether LINE
// WORKS is configured completely. No side effects, no failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/src/config/config.hpp"

namespace velmar::app {

bool has_unified_platform(const core::config::Config& config);
// The [wecom] section resolves all five connection values.
bool wecom_complete(const core::config::WecomConfig& section);
// All five values and a private key that reads (the one capped key-file
// reader) and can sign RS256 (the LINE WORKS module's `valid_private_key`).
bool lineworks_activated(const std::optional<core::config::LineWorksConfig>& section);
// The prompt turns one ACP connection may hold busy at once: half of the
// pool's `max_sessions`, at least one, while chat platforms run beside
// "/acp"; 0 (no share) with "/acp" alone.
std::size_t acp_busy_share(bool chat_platforms_beside, std::uint64_t max_sessions);

}  // namespace velmar::app

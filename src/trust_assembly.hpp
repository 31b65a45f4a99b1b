// The per-platform trust settings of `velmar run`, filled once at start-up
// from the platform sections and the environment, and the id lists of the
// Discord section as sets of numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/config/config.hpp"
#include "core/src/trust/trust.hpp"

namespace velmar::app {

core::trust::PlatformTrustConfigs assemble_trust(const core::config::Config& config);

// Adds an entry for `platform` from its section or its own variables, else
// leaves the gateway-wide default in place (warning when the platform is
// activated and the gateway-wide user variables drive it).
void platform_trust_override(core::trust::PlatformTrustConfigs& table, std::string_view platform,
                             const std::optional<core::config::PlatformTrustConfig>& section, std::string_view prefix,
                             bool activated, bool gateway_allow_all_channels,
                             const std::vector<std::string>& gateway_channels);

// An "allow all" flag as configured, else true exactly when its list is empty.
bool effective_all(std::optional<bool> configured, const std::vector<std::string>& list);

core::trust::TrustConfig gateway_section_trust(const core::config::GatewayConfig& section);

// Unsigned 64-bit decimals; invalid entries are skipped with a warning, and
// a non-empty list of which nothing parsed is an error.
std::set<std::uint64_t> parse_id_set(const std::vector<std::string>& entries, std::string_view label);

}  // namespace velmar::app

// The configuration overlays of the gateway state: a section present in the
// file configures its platform from its resolved settings alone. The old
// adapter is dropped, and none replaces it when the settings yield none.
// Called before the state is shared, in the order of `apply_config_sections`.
#pragma once

#include <optional>
#include <string>

#include "core/src/config/config.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::lib {

void apply_telegram_config(AppState& state, core::config::ResolvedTelegram resolved);
void apply_line_config(AppState& state, core::config::ResolvedLine resolved);
// The platform parts come from its registration; without one the platform
// stays off.
// `executor` is the one `AppState::from_env` had (an adapter's own client
// runs on it).
void apply_lineworks_config(AppState& state, const core::config::Config& config, const Registrations& registrations,
                            const boost::asio::any_io_executor& executor);
void apply_wecom_config(AppState& state, const core::config::Config& config, const Registrations& registrations,
                        const boost::asio::any_io_executor& executor);
void apply_googlechat_config(AppState& state, core::config::ResolvedGoogleChat resolved,
                             const Registrations& registrations, const boost::asio::any_io_executor& executor);
void apply_teams_config(AppState& state, core::config::ResolvedTeams resolved, const core::config::Config& config,
                        const Registrations& registrations, const boost::asio::any_io_executor& executor);
void apply_feishu_config(AppState& state, const core::config::Config& config, const Registrations& registrations,
                         const boost::asio::any_io_executor& executor);

// Every section the file has, in the order telegram, line, lineworks, wecom,
// googlechat, teams, feishu. Returns the resolved Telegram webhook path when
// [telegram] is present (the route uses it; the state does not keep it).
std::optional<std::string> apply_config_sections(AppState& state, const core::config::Config& config,
                                                 const Registrations& registrations,
                                                 const boost::asio::any_io_executor& executor);

}  // namespace velmar::gateway::lib

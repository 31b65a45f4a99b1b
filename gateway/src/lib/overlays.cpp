/*
 * Lays the configuration file's sections over a state that already holds the environment's
 * settings. `apply_config_sections` calls one function per section present, and a platform without
 * a section keeps what it had. Telegram and LINE are plain field copies, while the other platforms
 * drop their adapter and let a hook from `Registrations` build the next one. The functions write
 * to the state without a lock, so they must finish before it is shared.
 */
#include "gateway/src/lib/overlays.hpp"

#include <utility>

namespace velmar::gateway::lib {

namespace {

// Does nothing when the platform has no registration or its `apply_config` is empty. Callers
// therefore reset the adapter beforehand; otherwise the one built from the environment would stay
// in use.
void platform_part(AppState& state, std::string_view platform, const core::config::Config& config,
                   const Registrations& registrations, const boost::asio::any_io_executor& executor) {
  if (const auto* r = registrations.webhook(platform); r && r->apply_config) r->apply_config(state, executor, config);
}

}  // namespace

// All five fields are overwritten, also by an absent value, so an earlier token remains only if
// the resolved section carries it.
void apply_telegram_config(AppState& state, core::config::ResolvedTelegram resolved) {
  state.telegram_bot_token = std::move(resolved.bot_token);
  state.telegram_secret_token = std::move(resolved.secret_token);
  state.telegram_rich_messages = resolved.rich_messages;
  state.telegram_trusted_source_only = resolved.trusted_source_only;
  state.telegram_streaming = resolved.streaming;
}

void apply_line_config(AppState& state, core::config::ResolvedLine resolved) {
  state.line_channel_secret = std::move(resolved.channel_secret);
  state.line_channel_access_token = std::move(resolved.channel_access_token);
  state.line_webhook_path = std::move(resolved.webhook_path);
}

void apply_lineworks_config(AppState& state, const core::config::Config& config, const Registrations& registrations,
                            const boost::asio::any_io_executor& executor) {
  state.lineworks.reset();
  platform_part(state, "lineworks", config, registrations, executor);
}

void apply_wecom_config(AppState& state, const core::config::Config& config, const Registrations& registrations,
                        const boost::asio::any_io_executor& executor) {
  state.wecom.reset();
  platform_part(state, "wecom", config, registrations, executor);
}

// The path is taken over even when the section is disabled. With `enabled` false the state ends
// with the new path, a null `google_chat` and no call to `from_parts`.
void apply_googlechat_config(AppState& state, core::config::ResolvedGoogleChat resolved,
                             const Registrations& registrations, const boost::asio::any_io_executor& executor) {
  state.googlechat_webhook_path = std::move(resolved.webhook_path);
  state.google_chat.reset();
  if (!resolved.enabled) return;
  GoogleChatParts parts;
  parts.sa_key_json = std::move(resolved.sa_key_json);
  parts.sa_key_file = std::move(resolved.sa_key_file);
  parts.access_token = std::move(resolved.access_token);
  // An empty audience is no audience.
  if (resolved.audience && !resolved.audience->empty()) parts.audience = std::move(resolved.audience);
  if (const auto* r = registrations.webhook("googlechat"); r && r->from_parts) r->from_parts(state, executor, parts);
}

// `resolved` supplies only the path here; the adapter's settings reach the hook through `config`.
// The path is set first, so the hook already sees the new one in the state.
void apply_teams_config(AppState& state, core::config::ResolvedTeams resolved, const core::config::Config& config,
                        const Registrations& registrations, const boost::asio::any_io_executor& executor) {
  state.teams_webhook_path = std::move(resolved.webhook_path);
  state.teams.reset();
  platform_part(state, "teams", config, registrations, executor);
}

// Like LINE WORKS and WeCom, this takes no resolved section: the hook gets the whole `config` and
// reads what it needs.
void apply_feishu_config(AppState& state, const core::config::Config& config, const Registrations& registrations,
                         const boost::asio::any_io_executor& executor) {
  state.feishu.reset();
  platform_part(state, "feishu", config, registrations, executor);
}

std::optional<std::string> apply_config_sections(AppState& state, const core::config::Config& config,
                                                 const Registrations& registrations,
                                                 const boost::asio::any_io_executor& executor) {
  std::optional<std::string> telegram_path;
  if (config.telegram) {
    auto resolved = config.telegram->resolve();
    // Must be copied before the next line moves `resolved` away, since the state has no field for
    // this path.
    telegram_path = resolved.webhook_path;
    apply_telegram_config(state, std::move(resolved));
  }
  if (config.line) apply_line_config(state, config.line->resolve());
  if (config.lineworks) apply_lineworks_config(state, config, registrations, executor);
  if (config.wecom) apply_wecom_config(state, config, registrations, executor);
  if (config.googlechat) apply_googlechat_config(state, config.googlechat->resolve(), registrations, executor);
  if (config.teams) apply_teams_config(state, config.teams->resolve(), config, registrations, executor);
  if (config.feishu) apply_feishu_config(state, config, registrations, executor);
  // Empty means the file has no Telegram section. A file with only LINE and Teams sections, for
  // example, changes those two platforms and returns nullopt.
  return telegram_path;
}

}  // namespace velmar::gateway::lib

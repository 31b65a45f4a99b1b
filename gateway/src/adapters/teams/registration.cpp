/*
 * Fills in the hooks through which Teams joins the gateway. Two of them can create the adapter,
 * one from the environment and one from the settings section, and both store it in state.teams, so
 * the last one to run with a usable configuration decides which adapter is used. The reply hook
 * needs that adapter and the shared conversation table, and does nothing while either is absent.
 */
#include "gateway/src/adapters/teams/registration.hpp"

#include "base/log/log.hpp"
#include "core/src/config/config.hpp"
#include "gateway/src/adapters/teams/config.hpp"
#include "gateway/src/adapters/teams/reply.hpp"
#include "gateway/src/adapters/teams/webhook.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

// The result is nullopt whether the reply was handed on or skipped, so it says nothing about
// delivery.
boost::asio::awaitable<std::optional<bool>> reply_operation(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  if (in.state && in.state->teams && in.state->teams_conversations)
    co_await handle_reply(reply, *in.state->teams, *in.state->teams_conversations);
  co_return std::nullopt;
}

// The resolved [teams] settings as the settings reader asks for them.
TeamsConfig::Lookup section_lookup(const core::config::ResolvedTeams& resolved) {
  // The lambda holds its own copy of the settings, so it stays valid after the argument is gone.
  return [resolved](std::string_view key) -> std::optional<std::string> {
    if (key == "TEAMS_APP_ID") return resolved.app_id;
    if (key == "TEAMS_APP_SECRET") {
      if (!resolved.app_secret) return std::nullopt;
      return resolved.app_secret->expose();
    }
    if (key == "TEAMS_OAUTH_ENDPOINT") return resolved.oauth_endpoint;
    if (key == "TEAMS_OPENID_METADATA") return resolved.openid_metadata;
    // Tenants a and b become "a,b"; an empty list gives an empty string, not an absent setting.
    if (key == "TEAMS_ALLOWED_TENANTS") {
      std::string joined;
      for (std::size_t i = 0; i < resolved.allowed_tenants.size(); ++i) {
        if (i) joined += ",";
        joined += resolved.allowed_tenants[i];
      }
      return joined;
    }
    return std::nullopt;
  };
}

}  // namespace

lib::WebhookRegistration teams_registration() {
  lib::WebhookRegistration r;
  r.from_env = [](lib::AppState& state, boost::asio::any_io_executor executor) {
    auto config = TeamsConfig::from_env();
    if (!config) return;
    VLOG_INFO("velmar_gateway", "teams adapter configured");
    state.teams = std::make_shared<TeamsAdapter>(std::move(*config), std::move(executor));
  };
  r.apply_config = [](lib::AppState& state, boost::asio::any_io_executor executor, const core::config::Config& cfg) {
    if (!cfg.teams) return;
    auto config = TeamsConfig::from_reader(section_lookup(cfg.teams->resolve()));
    // Without a usable section, an adapter already in state.teams stays in place.
    if (config) state.teams = std::make_shared<TeamsAdapter>(std::move(*config), std::move(executor));
  };
  r.mount_routes = [](base::http::Router& router, const lib::RouteInputs& in) { mount_webhook(router, in.state); };
  r.reply = reply_operation;
  return r;
}

}  // namespace velmar::gateway::adapters::teams

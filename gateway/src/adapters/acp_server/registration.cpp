#include "gateway/src/adapters/acp_server/registration.hpp"

#include "base/fs/home.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::acp_server {

void acp_from_env(lib::AppState& state) {
  auto settings = AcpConfig::from_env(base::fs::resolve_home_dir());
  if (!settings) return;
  state.acp = lib::AcpConfig{std::make_shared<const AcpConfig>(std::move(*settings))};
  state.reply_sinks = new_reply_registry();
  state.tunnels = new_tunnel_registry();
}

std::shared_ptr<AcpEndpoint> endpoint_of(std::shared_ptr<const lib::AppState> state) {
  auto endpoint = std::make_shared<AcpEndpoint>();
  if (state->acp) endpoint->settings = state->acp->settings;
  endpoint->reply_sinks = std::dynamic_pointer_cast<ReplyRegistry>(state->reply_sinks);
  endpoint->tunnels = std::dynamic_pointer_cast<TunnelRegistry>(state->tunnels);
  if (auto flag = state->shutting_down) endpoint->shutting_down = [flag] { return flag->load(); };
  endpoint->pool_config_tx = state->pool_config_tx != nullptr;
  endpoint->credentials_hook = static_cast<bool>(state->credentials_hook);
  endpoint->session_state_hook = static_cast<bool>(state->session_state_hook);
  endpoint->app = std::move(state);
  return endpoint;
}

std::optional<std::string> mount_acp(base::http::Router& router, const lib::RouteInputs& in) {
  // Start-up's own reading of the key: set and valid text, empty included.
  const std::optional<std::string> key = base::text::env_var("VELMAR_ACP_AUTH_KEY");
  if (auto refused = acp_auth_ok_for_bind(key, runtime_credentials::console_enabled(), in.listen)) return refused;
  auto endpoint = endpoint_of(in.state);
  router.websocket("/acp", [endpoint](base::http::ServerRequest req) { return ws_upgrade(endpoint, std::move(req)); });
  if (!bind_is_loopback(in.listen)) {
    VLOG_WARN(kLogTarget,
              "ACP endpoint is served over plain WebSocket on a non-loopback address; keys and prompts travel "
              "unencrypted unless a TLS-terminating proxy is in front",
              base::log::kv("listen", in.listen));
  }
  const AcpConfig* settings = endpoint->settings.get();
  if (!settings || (!settings->auth_key && !settings->credentials)) {
    VLOG_WARN(kLogTarget,
              "ACP endpoint accepts unauthenticated local clients (keyless loopback mode); set VELMAR_ACP_AUTH_KEY to "
              "require a key");
  }
  if (acp_trace_enabled()) VLOG_WARN(kLogTarget, "VELMAR_ACP_TRACE is on: /acp frames are written to the debug log");
  return std::nullopt;
}

lib::AcpRegistration acp_registration() {
  lib::AcpRegistration r;
  r.from_env = acp_from_env;
  r.mount = mount_acp;
  return r;
}

}  // namespace velmar::gateway::adapters::acp_server

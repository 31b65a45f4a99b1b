#include "gateway/src/adapters/acp_server/registration.hpp"

#include "base/fs/home.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/acp_chat/chat_page.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/relay.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/runtime_credentials/state.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::optional<bool>> write_reply(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  co_await handle_reply_with_error(std::move(in.state), reply, std::move(in.error_data));
  co_return std::nullopt;
}

}  // namespace

void acp_from_env(lib::AppState& state) {
  auto settings = AcpConfig::from_env(base::fs::resolve_home_dir());
  if (!settings) return;
  lib::AcpConfig acp;
  acp.settings = std::make_shared<const AcpConfig>(std::move(*settings));
  state.acp = std::move(acp);
  state.reply_sinks = new_reply_registry();
  state.tunnels = new_tunnel_registry();
}

std::shared_ptr<AcpEndpoint> endpoint_of(std::shared_ptr<const lib::AppState> state) {
  auto endpoint = std::make_shared<AcpEndpoint>();
  if (state->acp) endpoint->settings = state->acp->settings;
  if (endpoint->settings) endpoint->trusted_proxies = endpoint->settings->trusted_proxies;
  endpoint->reply_sinks = std::dynamic_pointer_cast<ReplyRegistry>(state->reply_sinks);
  endpoint->tunnels = std::dynamic_pointer_cast<TunnelRegistry>(state->tunnels);
  endpoint->shutting_down = [state] { return state->is_shutting_down(); };
  endpoint->pool_config_tx = state->pool_config_tx != nullptr;
  endpoint->credentials_hook = static_cast<bool>(state->credentials_hook);
  endpoint->session_state_hook = static_cast<bool>(state->session_state_hook);
  endpoint->app = std::move(state);
  return endpoint;
}

std::optional<std::string> mount_acp(base::http::Router& router, const lib::RouteInputs& in) {
  const auto& state = in.state;
  if (!state || !state->acp || !state->acp->settings) return std::string("the ACP endpoint settings are missing");
  const AcpConfig& settings = *state->acp->settings;
  if (auto refused = acp_auth_ok_for_bind(settings.auth_key, runtime_credentials::console_enabled(), in.listen)) {
    return refused;
  }
  auto endpoint = endpoint_of(state);
  router.websocket("/acp", [endpoint](base::http::ServerRequest req) { return ws_upgrade(endpoint, std::move(req)); });
  acp_chat::mount_chat_page(router);
  if (!bind_is_loopback(in.listen)) {
    VLOG_WARN(kLogTarget,
              "ACP endpoint is served over plain WebSocket on a non-loopback address; keys and prompts travel "
              "unencrypted unless a TLS-terminating proxy is in front",
              base::log::kv("listen", in.listen));
  }
  if (!settings.auth_key && !settings.credentials) {
    VLOG_WARN(kLogTarget,
              "ACP endpoint accepts unauthenticated local clients (keyless loopback mode); set VELMAR_ACP_AUTH_KEY to "
              "require a key");
  }
  if (acp_trace_enabled()) VLOG_WARN(kLogTarget, "VELMAR_ACP_TRACE is on: /acp frames are written to the debug log");
  if (acp_mcp_servers_enabled()) {
    VLOG_WARN(kLogTarget,
              "VELMAR_ACP_MCP_SERVERS is on: ACP clients can pass session metadata to the agent and make it connect "
              "to HTTP MCP servers of their choosing; enable it only for trusted clients");
  }
  return std::nullopt;
}

lib::AcpRegistration acp_registration() {
  lib::AcpRegistration r;
  r.from_env = acp_from_env;
  r.settings = [](const lib::AppState& state) -> std::shared_ptr<const AcpConfig> {
    return state.acp ? state.acp->settings : nullptr;
  };
  r.mount = mount_acp;
  r.reply = write_reply;
  r.request_permission = [](std::shared_ptr<const lib::AppState> state, std::string channel_id, json::value params) {
    auto registry = std::dynamic_pointer_cast<ReplyRegistry>(state->reply_sinks);
    RelayTimings timings;
    return request_permission(std::move(registry), state->session_operations, std::move(channel_id),
                              std::move(params), timings);
  };
  return r;
}

}  // namespace velmar::gateway::adapters::acp_server

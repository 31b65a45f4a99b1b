/*
 * Plugs the adapter into the server as a set of callbacks. Two of them build an adapter from a
 * configuration and put it in the shared application state; the others read it from there and
 * treat an empty slot as not configured. Configuration therefore has to run before the routes are
 * mounted, because the path is taken from the adapter present at that moment.
 */
#include "gateway/src/adapters/wecom/registration.hpp"

#include "core/src/config/config.hpp"
#include "gateway/src/adapters/wecom/webhook.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

// An absent secret stays absent instead of becoming an empty string, so from_reader sees a missing
// required value.
std::optional<std::string> exposed(const std::optional<base::log::Secret>& s) {
  if (!s) return std::nullopt;
  return s->expose();
}

boost::asio::awaitable<std::optional<bool>> deliver(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  // Holds its own handle across the await, so an adapter replaced in the state meanwhile lives
  // until this reply is done.
  std::shared_ptr<const WecomAdapter> adapter = in.state->wecom;
  if (!adapter) co_return std::nullopt;
  co_await adapter->handle_reply(reply, in.state->event_tx);
  co_return std::nullopt;
}

}  // namespace

WecomConfig::Reader section_reader(const core::config::ResolvedWecom& resolved) {
  // Captures a copy, so the reader may outlive the section it was made from.
  return [r = resolved](std::string_view name) -> std::optional<std::string> {
    if (name == "WECOM_CORP_ID") return r.corp_id;
    if (name == "WECOM_SECRET") return exposed(r.secret);
    if (name == "WECOM_TOKEN") return exposed(r.token);
    if (name == "WECOM_ENCODING_AES_KEY") return exposed(r.encoding_aes_key);
    if (name == "WECOM_AGENT_ID") return r.agent_id;
    if (name == "WECOM_WEBHOOK_PATH") return r.webhook_path;
    // Spelled "true" because from_reader accepts that word or "1".
    if (name == "WECOM_STREAMING_ENABLED") return std::string(r.streaming_enabled ? "true" : "false");
    if (name == "WECOM_DEBOUNCE_SECS") return std::to_string(r.debounce_secs);
    return std::nullopt;
  };
}

lib::WebhookRegistration wecom_registration(WecomOptions options) {
  lib::WebhookRegistration r;
  r.from_env = [options](lib::AppState& state, boost::asio::any_io_executor executor) {
    if (auto config = WecomConfig::from_env()) state.wecom = WecomAdapter::create(std::move(*config), executor, options);
  };
  r.apply_config = [options](lib::AppState& state, boost::asio::any_io_executor executor,
                             const core::config::Config& config) {
    if (!config.wecom) return;
    const auto reader = section_reader(config.wecom->resolve());
    // A section that fails validation leaves the slot as it was, so an adapter built earlier from
    // the environment stays in use.
    if (auto c = WecomConfig::from_reader(reader)) state.wecom = WecomAdapter::create(std::move(*c), executor, options);
  };
  r.route_path = [](const lib::AppState& state) { return state.wecom ? state.wecom->webhook_path() : std::string(); };
  r.mount_routes = [](base::http::Router& router, const lib::RouteInputs& in) {
    if (!in.state->wecom) return;
    auto ctx = std::make_shared<WecomRouteContext>();
    ctx->state = in.state;
    ctx->inbound_dir = in.inbound_dir;
    mount_wecom_routes(router, in.state->wecom->webhook_path(), std::move(ctx));
  };
  r.reply = [](const schema::GatewayReply& reply, lib::ReplyInputs in) { return deliver(reply, std::move(in)); };
  return r;
}

lib::WebhookRegistration wecom_registration() { return wecom_registration(WecomOptions{}); }

}  // namespace velmar::gateway::adapters::wecom

/*
 * Bundles the hooks through which the server configures the adapter, mounts its route and sends
 * its replies. Both configuration hooks store the adapter in the shared state, and the route and
 * reply hooks look it up there, so configuration has to come before mounting. With no adapter
 * stored, the path is empty, no route is mounted and a reply gives nullopt.
 */
#include "gateway/src/adapters/lineworks/registration.hpp"

#include "base/log/log.hpp"
#include "core/src/config/config.hpp"
#include "gateway/src/adapters/lineworks/reply.hpp"
#include "gateway/src/adapters/lineworks/webhook.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

// Unwraps a secret into plain text for the config reader; an unset one stays unset.
std::optional<std::string> exposed(const std::optional<base::log::Secret>& s) {
  if (!s) return std::nullopt;
  return s->expose();
}

// Nullopt means the reply could not be tried for want of state, adapter or client, while false
// means that dispatch did not deliver it. `reply` is a reference, so the caller must keep it alive
// until the coroutine ends.
boost::asio::awaitable<std::optional<bool>> deliver(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  std::shared_ptr<LineWorksAdapter> adapter = in.state ? in.state->lineworks : nullptr;
  if (!adapter || !in.state->http_client) co_return std::nullopt;
  const bool delivered = co_await dispatch_lineworks_reply(*in.state->http_client, *adapter, reply);
  co_return delivered;
}

}  // namespace

// The section is copied into the closure, so the reader may outlive the argument, as it does when
// given a temporary.
LineWorksConfig::Reader section_reader(const core::config::ResolvedLineWorks& resolved) {
  return [r = resolved](std::string_view name) -> std::optional<std::string> {
    if (name == "LINEWORKS_BOT_ID") return r.bot_id;
    if (name == "LINEWORKS_BOT_SECRET") return exposed(r.bot_secret);
    if (name == "LINEWORKS_CLIENT_ID") return r.client_id;
    if (name == "LINEWORKS_CLIENT_SECRET") return exposed(r.client_secret);
    if (name == "LINEWORKS_SERVICE_ACCOUNT") return r.service_account;
    if (name == "LINEWORKS_PRIVATE_KEY") return exposed(r.private_key);
    if (name == "LINEWORKS_PRIVATE_KEY_FILE") return r.private_key_file;
    if (name == "LINEWORKS_WEBHOOK_PATH") return r.webhook_path;
    // The two switches always yield a value, so a resolved section never leaves them looking
    // unset.
    if (name == "LINEWORKS_REQUIRE_MENTION") return std::string(r.require_mention ? "true" : "false");
    if (name == "LINEWORKS_BOT_NAME") return r.bot_name;
    if (name == "LINEWORKS_RICH_MESSAGES") return std::string(r.rich_messages ? "true" : "false");
    if (name == "LINEWORKS_ACK_MESSAGE") return r.ack_message;
    return std::nullopt;
  };
}

lib::WebhookRegistration lineworks_registration(LineWorksOptions options) {
  lib::WebhookRegistration r;
  r.from_env = [options](lib::AppState& state, boost::asio::any_io_executor executor) {
    if (auto config = LineWorksConfig::from_env()) {
      VLOG_INFO("velmar_gateway", "lineworks adapter configured");
      state.lineworks = LineWorksAdapter::create(std::move(*config), std::move(executor), options);
    }
  };
  r.apply_config = [options](lib::AppState& state, boost::asio::any_io_executor executor,
                             const core::config::Config& config) {
    // Without a section an adapter made from the environment stays in place; a section that gives
    // a valid config replaces it.
    if (!config.lineworks) return;
    const auto reader = section_reader(config.lineworks->resolve());
    if (auto c = LineWorksConfig::from_reader(reader)) {
      state.lineworks = LineWorksAdapter::create(std::move(*c), std::move(executor), options);
    }
  };
  r.route_path = [](const lib::AppState& state) {
    return state.lineworks ? state.lineworks->config().webhook_path : std::string();
  };
  r.mount_routes = [](base::http::Router& router, const lib::RouteInputs& in) {
    if (!in.state->lineworks) return;
    auto ctx = std::make_shared<LineWorksRouteContext>();
    ctx->state = in.state;
    ctx->inbound_dir = in.inbound_dir;
    mount_lineworks_route(router, in.state->lineworks->config().webhook_path, std::move(ctx));
  };
  r.reply = [](const schema::GatewayReply& reply, lib::ReplyInputs in) { return deliver(reply, std::move(in)); };
  return r;
}

lib::WebhookRegistration lineworks_registration() { return lineworks_registration(LineWorksOptions{}); }

}  // namespace velmar::gateway::adapters::lineworks

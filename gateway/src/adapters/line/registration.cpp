/*
 * Joins the LINE adapter to the server through three callbacks: one reads the route path from the
 * state, one mounts the webhook, one sends a reply. The webhook and the reply code meet only in
 * the state they both use.
 */
#include "gateway/src/adapters/line/registration.hpp"

#include "gateway/src/adapters/line/reply.hpp"
#include "gateway/src/adapters/line/webhook.hpp"

namespace velmar::gateway::adapters::line {
namespace {

// Both paths return nullopt, since dispatch_line_reply logs its outcomes and reports none. The
// caller must keep `reply` alive until this coroutine ends, because it is held by reference.
boost::asio::awaitable<std::optional<bool>> deliver(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  const auto& state = *in.state;
  if (!state.line_channel_access_token) co_return std::nullopt;
  co_await dispatch_line_reply(state.http_client, state.line_reply_tokens, *state.line_channel_access_token,
                               std::move(in.line_api_base), reply, base::time::real_clock());
  co_return std::nullopt;
}

}  // namespace

lib::WebhookRegistration line_registration(std::string content_base) {
  lib::WebhookRegistration r;
  r.route_path = [](const lib::AppState& state) { return state.line_webhook_path; };
  // Captured by value, as the callback outlives this call.
  r.mount_routes = [content_base](base::http::Router& router, const lib::RouteInputs& in) {
    auto ctx = std::make_shared<LineContext>();
    ctx->state = in.state;
    ctx->content_base = content_base;
    ctx->inbound_dir = in.inbound_dir;
    mount_line_webhook(router, std::move(ctx));
  };
  r.reply = [](const schema::GatewayReply& reply, lib::ReplyInputs in) { return deliver(reply, std::move(in)); };
  return r;
}

lib::WebhookRegistration line_registration() { return line_registration(std::string(kContentBase)); }

}  // namespace velmar::gateway::adapters::line

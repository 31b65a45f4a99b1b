/*
 * Fills a WebhookRegistration with the callbacks that connect this adapter to the server.
 * from_parts stores the adapter in the state's google_chat; the authentication check and the reply
 * operation look there and treat an empty slot as no adapter.
 */
#include "gateway/src/adapters/googlechat/registration.hpp"

#include "gateway/src/adapters/googlechat/adapter.hpp"
#include "gateway/src/adapters/googlechat/reply.hpp"
#include "gateway/src/adapters/googlechat/webhook.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

// Yields nullopt whether or not an adapter exists. The reply is held by reference across the
// await, so the caller must keep it alive until completion.
boost::asio::awaitable<std::optional<bool>> reply_operation(const schema::GatewayReply& reply, lib::ReplyInputs in) {
  if (in.state && in.state->google_chat) co_await handle_reply(*in.state->google_chat, reply, in.state->event_tx);
  co_return std::nullopt;
}

}  // namespace

lib::WebhookRegistration googlechat_registration() {
  lib::WebhookRegistration r;
  r.from_parts = [](lib::AppState& state, boost::asio::any_io_executor executor, const lib::GoogleChatParts& parts) {
    state.google_chat =
        GoogleChatAdapter::from_parts(parts.sa_key_json, parts.sa_key_file, parts.access_token, parts.audience,
                                      std::move(executor));
  };
  // An adapter without a JWT verifier counts as unauthenticated.
  r.l1_authenticated = [](const lib::AppState& state) {
    return state.google_chat && state.google_chat->jwt_verifier() != nullptr;
  };
  r.mount_routes = [](base::http::Router& router, const lib::RouteInputs& in) {
    mount_webhook(router, in.state, in.inbound_dir);
  };
  r.reply = reply_operation;
  return r;
}

}  // namespace velmar::gateway::adapters::googlechat

/*
 * Ties the Telegram adapter to the server through two callbacks: one mounts the webhook route with
 * a context built from the route inputs, the other hands a reply to handle_reply. Each holds its
 * own copy of the API base.
 */
#include "gateway/src/adapters/telegram/registration.hpp"

#include "gateway/src/adapters/telegram/reply.hpp"
#include "gateway/src/adapters/telegram/webhook.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

boost::asio::awaitable<std::optional<bool>> deliver(std::string api_base, const schema::GatewayReply& reply,
                                                    lib::ReplyInputs in) {
  const auto& state = *in.state;
  // Without a bot token no call can be made, so the reply ends here.
  if (!state.telegram_bot_token) co_return std::nullopt;
  // The inbound directory stays empty, since replies store no files.
  BotApi api{state.http_client, std::move(api_base), *state.telegram_bot_token, {}};
  co_await handle_reply(std::move(api), reply, state.event_tx, std::move(in.reactions), state.telegram_rich_messages);
  co_return std::nullopt;
}

}  // namespace

lib::WebhookRegistration telegram_registration(std::string api_base) {
  lib::WebhookRegistration r;
  r.mount_routes = [api_base](base::http::Router& router, const lib::RouteInputs& in) {
    auto ctx = std::make_shared<WebhookContext>();
    ctx->state = in.state;
    ctx->trusted_proxies = in.trusted_proxies;
    ctx->inbound_dir = in.inbound_dir;
    ctx->api_base = api_base;
    mount_webhook_route(router, in.telegram_webhook_path, std::move(ctx));
  };
  r.reply = [api_base](const schema::GatewayReply& reply, lib::ReplyInputs in) {
    return deliver(api_base, reply, std::move(in));
  };
  return r;
}

lib::WebhookRegistration telegram_registration() { return telegram_registration(std::string(kBotApiBase)); }

}  // namespace velmar::gateway::adapters::telegram

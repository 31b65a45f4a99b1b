// The Telegram webhook: the route's own refusals (415, 400, 422), then the
// source and secret checks, the one media download and the gateway event,
// published on the state's broadcast without waiting for the agent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/telegram/records.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/client_ip.hpp"

namespace velmar::base::http {
struct ServerRequest;
struct ServerResponse;
class Router;
}  // namespace velmar::base::http

namespace velmar::gateway::adapters::telegram {

inline constexpr std::string_view kBotApiBase = "https://api.telegram.org";

// What the handler reads besides the request.
struct WebhookContext {
  std::shared_ptr<const lib::AppState> state;
  lib::TrustedProxies trusted_proxies = lib::TrustedProxies::loopback();
  std::string inbound_dir;
  std::string api_base = std::string(kBotApiBase);
  std::chrono::milliseconds request_timeout{30'000};
};

// True only for an IPv4 address text in 149.154.160.0/20 or 91.108.4.0/22.
bool check_telegram_subnet(std::string_view source) noexcept;

// The request's source: the peer in canonical form, unless the peer is a
// trusted proxy; then the first usable of "cf-connecting-ip", "x-real-ip"
// and "x-forwarded-for" (its right-most item that is not a trusted address),
// trimmed; "unknown" when none is usable.
std::string source_address(const lib::TrustedProxies& trusted, std::string_view peer,
                           const std::vector<base::http::Header>& headers);

// The handler once the body is read: the status of the answer.
boost::asio::awaitable<int> webhook(std::shared_ptr<const WebhookContext> ctx, base::http::ServerRequest request,
                                    TelegramUpdate update);

// The whole route: 503 "shutting down", the Content-Type, the body's read,
// then `webhook`.
boost::asio::awaitable<base::http::ServerResponse> handle_webhook_request(std::shared_ptr<const WebhookContext> ctx,
                                                                         base::http::ServerRequest request);

// POST on `path` with the 2 MiB body limit and the framework's 413 text.
void mount_webhook_route(base::http::Router& router, std::string path, std::shared_ptr<const WebhookContext> ctx);

}  // namespace velmar::gateway::adapters::telegram

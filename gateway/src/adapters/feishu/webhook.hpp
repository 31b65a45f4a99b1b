// The Feishu event-subscription endpoint: size and per-client rate limits,
// the signature or verification token, decryption, the URL-verification
// handshake, event-id de-duplication, then the message processing, answered
// once that has finished.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/server.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/client_ip.hpp"

namespace velmar::gateway::adapters::feishu {

inline constexpr std::size_t kWebhookBodyLimit = 1'048'576;

struct WebhookInputs {
  std::shared_ptr<const lib::AppState> state;
  // Whose forwarding headers name the client of the rate limiter.
  lib::TrustedProxies trusted_proxies = lib::TrustedProxies::loopback();
  std::string inbound_dir;  // where store_media writes
};

// The handler's steps in order; the request's peer address, headers and body.
boost::asio::awaitable<base::http::ServerResponse> webhook(const WebhookInputs& in, const base::http::ServerRequest& req);

// POST on the adapter's webhook path: 503 "shutting down" once the state is
// shutting down. Nothing without an adapter.
void mount_webhook(base::http::Router& router, WebhookInputs in);

}  // namespace velmar::gateway::adapters::feishu

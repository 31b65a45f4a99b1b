// The LINE WORKS callback route: signature, bot id and body checked,
// message callbacks kept, each handed to a detached worker (at most 8 in
// processing, 64 waiting; a callback that finds no room is refused with
// 503). LINE WORKS gets a bare status at once, never waiting for the agent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "gateway/src/adapters/lineworks/download.hpp"
#include "gateway/src/adapters/lineworks/records.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
struct ServerResponse;
class Router;
}  // namespace velmar::base::http

namespace velmar::gateway::adapters::lineworks {

// Base64 (standard, padded) of the body's HMAC-SHA256 under the bot secret,
// compared with `signature` in constant time.
bool verify_signature(std::string_view bot_secret, std::string_view body, std::string_view signature);

struct ClassifiedEvent {
  schema::GatewayEvent event;
  std::optional<PendingAttachment> pending;
};

// A message callback with a source and a usable content as a gateway event;
// nullopt for every callback that is ignored.
std::optional<ClassifiedEvent> classify_event(const LineWorksEvent& callback);

struct LineWorksRouteContext {
  std::shared_ptr<const lib::AppState> state;
  std::string inbound_dir;
};

// The answer to one callback: a status with an empty body.
boost::asio::awaitable<base::http::ServerResponse> webhook(std::shared_ptr<const LineWorksRouteContext> ctx,
                                                           std::vector<base::http::Header> headers, std::string body);

// POST on `path`, bodies up to 2 MiB; 503 "shutting down" once the state
// says so.
void mount_lineworks_route(base::http::Router& router, std::string path,
                           std::shared_ptr<const LineWorksRouteContext> ctx);

}  // namespace velmar::gateway::adapters::lineworks

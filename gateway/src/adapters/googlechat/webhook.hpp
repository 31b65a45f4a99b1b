// The Google Chat webhook: every event's bearer token verified, the event
// envelope read, and a message handed to the intake; Google Chat is answered
// at once with "{}".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/server.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::gateway::adapters::googlechat {

// 200 with "Content-Type: application/json" and the body "{}".
base::http::ServerResponse empty_json_response();

// The handler's steps in order. `inbound_dir` is where the intake stores media.
boost::asio::awaitable<base::http::ServerResponse> webhook(std::shared_ptr<const lib::AppState> state,
                                                           std::vector<base::http::Header> headers, std::string body,
                                                           std::string inbound_dir);

// POST at the state's Google Chat path: 503 "shutting down" once the state is
// shutting down, the server's 2 MiB body limit.
void mount_webhook(base::http::Router& router, std::shared_ptr<const lib::AppState> state, std::string inbound_dir);

}  // namespace velmar::gateway::adapters::googlechat

// The Teams webhook: the Bot Framework's POST of one activity, checked,
// validated (its bearer token against the Bot Framework's keys), filtered by
// the tenant allow-list, and a message published as a gateway event. Every
// answer is a bare status.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::base::http {
class Router;
}

namespace velmar::gateway::adapters::teams {

// The handler's steps in order; gives the status to answer with.
boost::asio::awaitable<int> webhook(std::shared_ptr<const lib::AppState> state, std::vector<base::http::Header> headers,
                                    std::string body);

// POST at the state's Teams path: 503 "shutting down" once the state is
// shutting down; a body that is not UTF-8 is answered 400 before the handler.
void mount_webhook(base::http::Router& router, std::shared_ptr<const lib::AppState> state);

}  // namespace velmar::gateway::adapters::teams

// The LINE webhook route, mounted whenever the unified server runs. While the
// LINE webhook is not part of the build every POST is refused as one without
// a channel secret would be: 401 with an empty body.
#pragma once

#include <cstddef>
#include <memory>

#include "gateway/src/lib/app_state.hpp"

namespace velmar::base::http {
class Router;
}

namespace velmar::gateway::lib {

inline constexpr std::size_t kWebhookBodyLimit = 2 * 1024 * 1024;

// POST at the state's LINE path; a larger body gets 413 and another method
// 405 before the handler runs; once shutting down, 503 "shutting down".
void mount_line_route(base::http::Router& router, std::shared_ptr<const AppState> state);

}  // namespace velmar::gateway::lib

/*
 * Mounts one POST handler that reads the shutdown flag on each request, so a shutdown begun after
 * mounting still changes its answer.
 */
#include "gateway/src/lib/line_route.hpp"

#include "base/http/server.hpp"

namespace velmar::gateway::lib {

void mount_line_route(base::http::Router& router, std::shared_ptr<const AppState> state) {
  namespace http = base::http;
  // Copied first because the handler's capture moves `state` away within the same call.
  const std::string path = state->line_webhook_path;
  http::RouteOptions options;
  options.body_limit = kWebhookBodyLimit;
  router.post(
      path,
      [state = std::move(state)](http::ServerRequest) -> boost::asio::awaitable<http::ServerResponse> {
        if (state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
        co_return http::ServerResponse::empty(401);
      },
      options);
}

}  // namespace velmar::gateway::lib

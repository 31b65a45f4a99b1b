#include "gateway/src/adapters/runtime_console/routes.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace {

using HandlerFn = boost::asio::awaitable<ServerResponse> (*)(ContextPtr, ServerRequest);

base::http::Handler bind(HandlerFn fn, ContextPtr context) {
  return [fn, context](ServerRequest request) { return fn(context, std::move(request)); };
}

}  // namespace

base::http::Router routes(ContextPtr context) {
  base::http::RouteOptions options;
  options.body_limit = kBodyLimit;
  options.answer_layer = [](ServerResponse& r) { no_store(r); };
  base::http::Router r;
  r.get("/_velmar/console/state", bind(&state_handler, context), options);
  r.post("/_velmar/console/setup", bind(&setup_handler, context), options);
  r.post("/_velmar/console/login", bind(&login_handler, context), options);
  r.post("/_velmar/console/logout", bind(&logout_handler, context), options);
  r.post("/_velmar/console/password", bind(&password_handler, context), options);
  r.post("/_velmar/console/public-url", bind(&public_url_handler, context), options);
  r.post("/_velmar/console/pairing-codes", bind(&pairing_code_handler, context), options);
  r.del("/_velmar/console/bindings/{id}", bind(&revoke_handler, context), options);
  return r;
}

}  // namespace velmar::gateway::adapters::runtime_console

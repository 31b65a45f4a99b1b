// GET "/_velmar/console/state": the public view before sign-in, the full
// view for a live session.
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/text/env.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace json = boost::json;

namespace {

json::value text_or_null(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return json::value(*v);
}

json::value when_or_null(const std::optional<SystemTime>& t) {
  if (!t) return nullptr;
  return json::value(base::time::format_rfc3339_fewest(*t));
}

}  // namespace

boost::asio::awaitable<ServerResponse> state_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  auto [console, store] = std::get<0>(c);

  const Phase phase = console->phase();
  json::object o;
  o["label"] = text_or_null(env_label("VELMAR_RUNTIME_LABEL"));
  o["minPasswordLength"] = kMinPasswordChars;
  o["phase"] = to_text(phase);
  if (phase == Phase::Setup) o["setupWindowEndsAt"] = base::time::format_rfc3339_fewest(console->setup_window_ends_at());
  o["version"] = text_or_null(env_label("VELMAR_RUNTIME_VERSION"));

  const auto session = console->session(request.headers);
  if (!session || phase != Phase::Login) co_return json_answer(200, o);
  const auto config = console->config();
  if (!config) co_return json_answer(200, o);

  const auto [url, source] = console->public_url(request.headers);
  o["phase"] = "console";
  o["csrfToken"] = session->csrf_token;
  o["initializedAt"] = when_or_null(config->file.initialized_at);
  o["initializedBy"] = to_text(config->initialized_by);
  o["passwordChangedAt"] = when_or_null(config->file.password_changed_at);
  o["publicUrl"] = text_or_null(url);
  o["publicUrlSource"] = source;

  auto list = [store] { return store->list(); };
  const auto bindings = co_await base::async::run_blocking(std::move(list));
  json::array views;
  for (const auto& b : bindings) views.push_back(binding_view(b));
  o["bindings"] = std::move(views);

  json::object keys;
  keys["control"] = store->has_deployment_control_key();
  keys["transport"] = store->has_deployment_auth_key();
  o["deploymentKeys"] = std::move(keys);

  json::object pairing;
  pairing["activeCodes"] = store->pairing_codes().active();
  const auto tpl = base::text::env_var("VELMAR_RUNTIME_CONNECT_URL_TEMPLATE");
  pairing["deepLinks"] = tpl && !tpl->empty();
  o["pairing"] = std::move(pairing);

  runtime_login::StatusSettings status = context->status;
  const auto authenticated = co_await runtime_login::authenticated(std::move(status), context->status_limit);
  json::object provider;
  provider["authenticated"] = authenticated ? json::value(*authenticated) : json::value(nullptr);
  provider["signInSupported"] = context->login_command.has_value();
  o["provider"] = std::move(provider);
  co_return json_answer(200, o);
}

}  // namespace velmar::gateway::adapters::runtime_console

// The operator's side of pairing: minting codes with their deep links,
// revoking bindings, and the binding view the state lists.
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/uri.hpp"
#include "base/time/rfc3339.hpp"
#include "gateway/src/adapters/runtime_console/log_detail.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"

namespace velmar::gateway::adapters::runtime_console {

namespace json = boost::json;
using detail::kTarget;

namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

json::value time_or_null(const std::optional<SystemTime>& t) {
  if (!t) return nullptr;
  return json::value(base::time::format_rfc3339_fewest(*t));
}

}  // namespace

std::string deep_link(std::string_view url_template, std::string_view public_url, std::string_view code,
                      SystemTime expiry) {
  std::string out(url_template);
  replace_all(out, "{url}", base::text::uri_encode(public_url, false));
  replace_all(out, "{code}", base::text::uri_encode(code, false));
  const auto secs = std::chrono::floor<std::chrono::seconds>(expiry.time_since_epoch()).count();
  replace_all(out, "{exp}", std::to_string(secs));
  return out;
}

json::value binding_view(const runtime_credentials::Binding& b) {
  using runtime_credentials::BindingSource;
  using runtime_credentials::BindingState;
  json::object client;
  const auto put = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) client[key] = *v;
  };
  put("backendOrigin", b.client.backend_origin);
  put("pairedBy", b.client.paired_by);
  put("runtimeRecordId", b.client.runtime_record_id);
  put("teamId", b.client.team_id);
  put("teamName", b.client.team_name);
  json::object o;
  o["activatedAt"] = time_or_null(b.activated_at);
  o["client"] = std::move(client);
  o["createdAt"] = base::time::format_rfc3339_fewest(b.created_at);
  o["id"] = b.id;
  o["label"] = b.label;
  o["lastUsedAt"] = time_or_null(b.last_used_at);
  if (b.state == BindingState::Pending) {
    o["pendingUntil"] = base::time::format_rfc3339_fewest(b.created_at + runtime_credentials::kPendingLifetime);
  } else {
    o["pendingUntil"] = nullptr;
  }
  o["source"] = b.source == BindingSource::Pairing ? "pairing" : "legacy-password";
  o["state"] = b.state == BindingState::Pending ? "pending" : "active";
  return o;
}

boost::asio::awaitable<ServerResponse> pairing_code_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  auto& [console, store] = std::get<0>(c);
  const auto guard = authorize_write(*console, request.headers);
  if (const auto* e = std::get_if<ApiError>(&guard)) co_return error_response(*e);
  auto minted = store->pairing_codes().mint();
  if (!minted) co_return error_response(ApiError{"too_many_codes", 429});
  const auto [url, source] = console->public_url(request.headers);
  std::optional<std::string> link;
  if (const auto tpl = base::text::env_var("VELMAR_RUNTIME_CONNECT_URL_TEMPLATE"); tpl && !tpl->empty() && url) {
    link = deep_link(*tpl, *url, minted->first, minted->second);
  }
  VLOG_INFO(kTarget, "runtime console: pairing code minted");
  json::object o;
  o["code"] = minted->first;
  o["deepLink"] = link ? json::value(*link) : json::value(nullptr);
  o["expiresAt"] = base::time::format_rfc3339_fewest(minted->second);
  o["url"] = url ? json::value(*url) : json::value(nullptr);
  co_return json_answer(200, o);
}

boost::asio::awaitable<ServerResponse> revoke_handler(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return shutting_down_response();
  const auto c = ctx(context);
  if (const auto* e = std::get_if<ApiError>(&c)) co_return error_response(*e);
  auto [console, store] = std::get<0>(c);
  const auto guard = authorize_write(*console, request.headers);
  if (const auto* e = std::get_if<ApiError>(&guard)) co_return error_response(*e);
  const std::string id(request.param("id").value_or(""));
  bool existed = false;
  bool failed = false;
  auto revoke = [store, id] { return store->revoke(id); };
  try {
    existed = co_await base::async::run_blocking(std::move(revoke));
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) co_return error_response(ApiError{"write_failed", 500});
  if (!existed) co_return error_response(ApiError{"not_found", 404});
  json::object o;
  o["revoked"] = true;
  co_return json_answer(200, o);
}

}  // namespace velmar::gateway::adapters::runtime_console

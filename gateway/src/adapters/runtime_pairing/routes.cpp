#include "gateway/src/adapters/runtime_pairing/routes.hpp"

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "base/time/rfc3339.hpp"
#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/runtime_pairing/log_detail.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::runtime_pairing {

namespace json = boost::json;
using base::log::kv;
using detail::kTarget;
using runtime_credentials::BindingClient;
using runtime_credentials::CredentialStore;

namespace {

constexpr std::size_t kMaxClientChars = 200;

ServerResponse answer(const json::value& value) {
  auto r = ServerResponse::json(200, base::json::to_sorted_json(value));
  runtime_console::set_header(r, "cache-control", "no-store");
  return r;
}

// The store, or nullptr without "/acp" settings or a credential store.
std::shared_ptr<CredentialStore> store_of(const ContextPtr& context) {
  return context ? context->credentials : nullptr;
}

struct ExchangeRequest {
  std::string code;
  BindingClient client;
};

std::optional<ExchangeRequest> read_exchange(std::string_view body) {
  json::value v;
  try {
    v = base::json::parse_strict(body);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  ExchangeRequest r;
  const auto* code = o->if_contains("code");
  if (!code || !code->is_string()) return std::nullopt;
  r.code = std::string(code->get_string());
  if (const auto* client = o->if_contains("client")) {
    const auto* c = client->if_object();
    if (!c) return std::nullopt;
    bool bad = false;
    const auto field = [&](std::string_view key) -> std::optional<std::string> {
      const auto* f = c->if_contains(key);
      if (!f || f->is_null()) return std::nullopt;
      if (!f->is_string()) {
        bad = true;
        return std::nullopt;
      }
      return std::string(f->get_string());
    };
    r.client.runtime_record_id = field("runtimeRecordId");
    r.client.team_id = field("teamId");
    r.client.team_name = field("teamName");
    r.client.backend_origin = field("backendOrigin");
    r.client.paired_by = field("pairedBy");
    if (bad) return std::nullopt;
  }
  return r;
}

// The token of "Authorization: Bearer …", or nullopt.
std::optional<std::string> bearer_token(const ServerRequest& request) {
  const auto v = request.header("authorization");
  if (!v || !lib::visible_header_text(*v) || v->size() < 7 || !v->starts_with("Bearer ")) {
    return std::nullopt;
  }
  return std::string(base::text::trim(v->substr(7)));
}

bool control_char(char32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

ServerResponse error(int status, std::string_view code) {
  json::object o;
  o["error"] = code;
  auto r = ServerResponse::json(status, base::json::to_sorted_json(o));
  runtime_console::set_header(r, "cache-control", "no-store");
  return r;
}

std::optional<std::string> clean(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view in = *value;
  std::string kept;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < in.size() && chars < kMaxClientChars;) {
    const char32_t cp = base::text::next_code_point(in, pos);
    if (control_char(cp)) continue;
    base::text::append_utf8(kept, cp);
    ++chars;
  }
  const auto trimmed = base::text::trim(kept);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string binding_label(const BindingClient& client) {
  if (client.team_name) return *client.team_name;
  if (client.backend_origin) {
    std::string_view o = *client.backend_origin;
    if (const auto sep = o.find("://"); sep != std::string_view::npos) o = o.substr(sep + 3);
    o = o.substr(0, o.find_first_of("/?#"));
    if (!o.empty()) return std::string(o);
  }
  return "Tarkel";
}

std::optional<std::string> provider() {
  const auto v = base::text::env_var("VELMAR_ADAPTER_VERSION");
  if (!v) return std::nullopt;
  if (v->starts_with("claude-agent-acp")) return "claude-code";
  if (v->starts_with("dever-acp")) return "dever";
  return std::nullopt;
}

boost::asio::awaitable<ServerResponse> exchange(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return runtime_console::shutting_down_response();
  const auto store = store_of(context);
  if (!store) co_return error(404, "not_found");
  auto& codes = store->pairing_codes();
  const auto admission = co_await runtime_credentials::admit_slowed(
      codes.limiter(), lib::client_ip(context->trusted_proxies, request.peer_address, request.headers));
  if (!admission.allowed) {
    VLOG_WARN(kTarget, "pairing exchange rate-limited");
    co_return error(429, "rate_limited");
  }
  auto req = read_exchange(request.body);
  if (!req) co_return error(400, "invalid_request");
  if (!codes.consume(req->code)) {
    VLOG_WARN(kTarget, "pairing exchange rejected: unknown, used or expired code");
    co_return error(400, "invalid_code");
  }
  BindingClient client;
  client.backend_origin = clean(req->client.backend_origin);
  client.team_id = clean(req->client.team_id);
  client.team_name = clean(req->client.team_name);
  client.paired_by = clean(req->client.paired_by);
  client.runtime_record_id = clean(req->client.runtime_record_id);
  std::string label = binding_label(client);
  auto create = [store, label = std::move(label), client = std::move(client)] {
    return store->create_pending(label, client);
  };
  std::optional<runtime_credentials::IssuedBinding> issued;
  std::optional<std::string> failure;
  try {
    issued = co_await base::async::run_blocking(std::move(create));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    VLOG_ERROR(kTarget, "pairing exchange: the pending binding could not be stored", kv("error", *failure));
    co_return error(500, "store_failed");
  }
  VLOG_INFO(kTarget, "pairing code exchanged for a pending binding", kv("binding", issued->binding_id));
  json::object o;
  o["bindingId"] = issued->binding_id;
  o["controlKey"] = issued->control_key;
  o["pendingUntil"] = base::time::format_rfc3339_fewest(issued->pending_until);
  const auto p = provider();
  o["provider"] = p ? json::value(*p) : json::value(nullptr);
  o["runtimeInstanceId"] = store->instance_id();
  o["transportKey"] = issued->transport_key;
  co_return answer(o);
}

boost::asio::awaitable<ServerResponse> binding_self(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return runtime_console::shutting_down_response();
  const auto store = store_of(context);
  if (!store) co_return error(404, "not_found");
  auto token = bearer_token(request);
  if (!token) co_return error(401, "unauthorized");
  const auto principal = co_await store->authenticate_async(std::move(*token));
  if (!principal) co_return error(401, "unauthorized");
  json::object o;
  if (principal->kind == runtime_credentials::Principal::Kind::Deployment) {
    o["bindingId"] = nullptr;
    o["source"] = "deployment";
    o["state"] = "active";
    co_return answer(o);
  }
  auto get = [store, id = principal->binding_id] { return store->get(id); };
  const auto binding = co_await base::async::run_blocking(std::move(get));
  if (!binding) co_return error(401, "unauthorized");
  o["bindingId"] = binding->id;
  o["state"] = binding->state == runtime_credentials::BindingState::Pending ? "pending" : "active";
  co_return answer(o);
}

boost::asio::awaitable<ServerResponse> revoke_self(ContextPtr context, ServerRequest request) {
  if (context && context->stopping()) co_return runtime_console::shutting_down_response();
  const auto store = store_of(context);
  if (!store) co_return error(404, "not_found");
  auto token = bearer_token(request);
  if (!token) co_return error(401, "unauthorized");
  const auto principal = co_await store->authenticate_async(std::move(*token));
  if (!principal) co_return error(401, "unauthorized");
  if (!principal->control) co_return error(403, "control_key_required");
  if (principal->kind == runtime_credentials::Principal::Kind::Deployment) co_return error(409, "not_revocable");
  const std::string id = principal->binding_id;
  auto revoke = [store, id] { return store->revoke(id); };
  std::optional<std::string> failure;
  try {
    (void)co_await base::async::run_blocking(std::move(revoke));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    VLOG_ERROR(kTarget, "binding revocation by its holder could not be stored", kv("binding", id), kv("error", *failure));
    co_return error(500, "store_failed");
  }
  VLOG_INFO(kTarget, "binding revoked by its holder", kv("binding", id));
  json::object o;
  o["revoked"] = true;
  co_return answer(o);
}

base::http::Router routes(ContextPtr context) {
  base::http::RouteOptions options;
  options.body_limit = runtime_console::kBodyLimit;
  options.answer_layer = [](ServerResponse& r) { runtime_console::set_header(r, "cache-control", "no-store"); };
  base::http::Router r;
  r.post(
      "/_velmar/pairing/exchange",
      [context](ServerRequest request) { return exchange(context, std::move(request)); }, options);
  r.get(
      "/_velmar/bindings/self",
      [context](ServerRequest request) { return binding_self(context, std::move(request)); }, options);
  r.post(
      "/_velmar/bindings/self/revoke",
      [context](ServerRequest request) { return revoke_self(context, std::move(request)); }, options);
  return r;
}

}  // namespace velmar::gateway::adapters::runtime_pairing

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
#include "base/time/sleep.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

bool visible_or_tab(std::string_view s) noexcept {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// The debug form of an optional text: Some("…") with `"`, `\` and tab escaped.
std::string some_quoted(std::string_view s) {
  std::string out = "Some(\"";
  for (const char c : s) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out + "\")";
}

// Headers that a proxy adds: any of them marks a forwarded request.
constexpr std::array<std::string_view, 11> kProxyHeaders{
    "Forwarded",         "X-Forwarded-For", "X-Real-IP",   "Via",         "X-Forwarded-Host",        "X-Forwarded-Proto",
    "X-Forwarded-Port",  "True-Client-IP",  "CF-Connecting-IP", "X-Client-IP", "X-Original-Forwarded-For"};

bool forwarded(const base::http::ServerRequest& request) {
  return std::any_of(kProxyHeaders.begin(), kProxyHeaders.end(),
                     [&](std::string_view name) { return request.header(name).has_value(); });
}

// One line per client of a window that ended with refused upgrades, in
// place of a line per attempt.
void log_ended_window(const runtime_credentials::RateLimiter::Admission& admission) {
  for (const auto& [client, failed, limited] : admission.ended) {
    VLOG_WARN(kLogTarget, "ACP WebSocket upgrades refused from one client in the last window",
              base::log::kv("client", client), base::log::kv("failed", failed),
              base::log::kv("rate_limited", limited));
  }
}

// The limiter's admission, asked again while the address's count is taken
// only by upgrades whose keys are still being checked (at most 10 s, then
// refused like an address past its count).
boost::asio::awaitable<runtime_credentials::RateLimiter::Admission> admit_settled(
    runtime_credentials::RateLimiter& limiter, const std::string& client) {
  constexpr auto kPause = std::chrono::milliseconds(10);
  constexpr int kMaxPauses = 1000;
  for (int pauses = 0;; ++pauses) {
    auto admission = co_await runtime_credentials::admit_slowed(limiter, client);
    log_ended_window(admission);
    if (!admission.settling || pauses == kMaxPauses) co_return admission;
    co_await base::time::sleep_for(limiter.clock(), kPause);
  }
}

}  // namespace

boost::asio::awaitable<base::http::ServerResponse> ws_upgrade(std::shared_ptr<AcpEndpoint> state,
                                                              base::http::ServerRequest request) {
  using base::http::ServerResponse;
  if (state->shutting_down && state->shutting_down()) co_return ServerResponse::text(503, "shutting down");
  // Every upgrade is counted before its key is checked, so that attempts in
  // flight together cannot pass the limit; one that is not refused for its
  // key is taken back.
  auto& limiter = *state->upgrade_limiter;
  const std::string client =
      lib::client_ip(state->trusted_proxies, request.peer_address, request.headers);
  const auto admission = co_await admit_settled(limiter, client);
  if (!admission.allowed) co_return ServerResponse::empty(429);
  std::optional<std::string> token;
  if (const auto t = ws_bearer_token(request.headers)) token.emplace(*t);
  const CallerAuth auth = co_await resolve_principal(state->settings.get(), std::move(token));
  std::optional<Principal> principal = auth.principal;
  if (auth.kind == CallerAuth::Kind::Rejected) {
    if (admission.first) {
      VLOG_WARN(kLogTarget, "ACP WebSocket rejected: invalid or missing token", base::log::kv("client", client));
    }
    limiter.fail(client, admission.window);
    co_return ServerResponse::empty(401);
  }
  limiter.forgive(client, admission.window);
  if (auth.kind == CallerAuth::Kind::Keyless) {
    // Keyless mode trusts only direct local clients: a proxy may make any
    // remote caller look local.
    if (forwarded(request)) {
      VLOG_WARN(kLogTarget,
                "ACP WebSocket rejected: forwarded request (keyless loopback mode accepts only direct local clients)");
      co_return ServerResponse::empty(403);
    }
    std::optional<std::string_view> origin = request.header("Origin");
    if (origin && !visible_or_tab(*origin)) origin.reset();
    static const std::vector<std::string> kNone;
    const auto& allowed = state->settings ? state->settings->allowed_origins : kNone;
    // Beside the configured origins, the chat page this listener served.
    const auto own_page = own_page_origins(request.local_address, request.local_port);
    if (!acp_origin_ok(origin, allowed) && !acp_origin_ok(origin, own_page)) {
      VLOG_WARN(kLogTarget, "ACP WebSocket rejected: browser Origin " + some_quoted(*origin) +
                                ": not in VELMAR_ACP_ALLOWED_ORIGINS nor this listener's chat page "
                                "(keyless loopback mode)");
      co_return ServerResponse::empty(403);
    }
    principal = Principal::deployment(false);
  }
  std::optional<std::string> subprotocol;
  for (const auto& p : request.websocket_protocols()) {
    if (p == "acp.v1") subprotocol = p;
  }
  // Not a coroutine itself: the connection's frame owns copies of both.
  auto session = [state, p = std::move(*principal)](base::http::WebSocket ws) {
    return handle_acp_connection(std::move(ws), state, p);
  };
  co_return ServerResponse::websocket(std::move(session), std::move(subprotocol));
}

}  // namespace velmar::gateway::adapters::acp_server

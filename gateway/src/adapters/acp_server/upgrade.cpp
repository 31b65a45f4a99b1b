#include <boost/asio/this_coro.hpp>

#include "base/crypto/random.hpp"
#include "base/log/log.hpp"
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

}  // namespace

boost::asio::awaitable<base::http::ServerResponse> ws_upgrade(std::shared_ptr<AcpEndpoint> state,
                                                              base::http::ServerRequest request) {
  using base::http::ServerResponse;
  if (state->shutting_down && state->shutting_down()) co_return ServerResponse::text(503, "shutting down");
  std::optional<std::string> token;
  if (const auto t = ws_bearer_token(request.headers)) token.emplace(*t);
  const CallerAuth auth = co_await resolve_principal(state->settings.get(), std::move(token));
  std::optional<Principal> principal = auth.principal;
  if (auth.kind == CallerAuth::Kind::Rejected) {
    VLOG_WARN(kLogTarget, "ACP WebSocket rejected: invalid or missing token");
    co_return ServerResponse::empty(401);
  }
  if (auth.kind == CallerAuth::Kind::Keyless) {
    // Keyless mode trusts only direct local clients: a proxy may make any
    // remote caller look local.
    if (request.header("Forwarded") || request.header("X-Forwarded-For") || request.header("X-Real-IP")) {
      VLOG_WARN(kLogTarget,
                "ACP WebSocket rejected: forwarded request (keyless loopback mode accepts only direct local clients)");
      co_return ServerResponse::empty(403);
    }
    std::optional<std::string_view> origin = request.header("Origin");
    if (origin && !visible_or_tab(*origin)) origin.reset();
    static const std::vector<std::string> kNone;
    const auto& allowed = state->settings ? state->settings->allowed_origins : kNone;
    if (!acp_origin_ok(origin, allowed)) {
      VLOG_WARN(kLogTarget, "ACP WebSocket rejected: browser Origin " + some_quoted(*origin) +
                                ": not in VELMAR_ACP_ALLOWED_ORIGINS (keyless loopback mode)");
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

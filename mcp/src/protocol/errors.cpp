#include "mcp/src/protocol/errors.hpp"

#include <fmt/format.h>

#include "base/text/quote.hpp"

namespace velmar::mcp::protocol {

std::string format_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

RequestError RequestError::timeout(std::chrono::milliseconds limit) {
  return RequestError(Kind::Timeout, "request timed out after " + format_limit(limit));
}
RequestError RequestError::closed(std::string detail) {
  return RequestError(Kind::Closed, "connection closed: " + detail);
}
RequestError RequestError::transport(std::string detail) {
  return RequestError(Kind::Transport, "transport failed: " + detail);
}
RequestError RequestError::unexpected(std::string detail) {
  return RequestError(Kind::UnexpectedResponse, "unexpected response: " + detail);
}
RequestError RequestError::authorization_required() {
  return RequestError(Kind::AuthorizationRequired, "authorization required (HTTP 401)");
}
RequestError RequestError::insufficient_scope(std::optional<std::string> scope) {
  RequestError e(Kind::InsufficientScope,
                 scope ? fmt::format("insufficient scope (HTTP 403; the server requires {})", base::text::quoted(*scope))
                       : std::string("insufficient scope (HTTP 403)"));
  e.scope_ = std::move(scope);
  return e;
}
RequestError RequestError::json_rpc(std::int64_t code, std::string message, std::optional<boost::json::value> data) {
  RequestError e(Kind::JsonRpc, fmt::format("{} (JSON-RPC error {})", message, code));
  e.code_ = code;
  e.rpc_message_ = std::move(message);
  e.data_ = std::move(data);
  return e;
}

}  // namespace velmar::mcp::protocol

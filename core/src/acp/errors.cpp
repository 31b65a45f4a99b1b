/*
 * Builds the typed failures through named factories: each formats the display text that
 * base::Error carries as its message, then fills the fields that belong to its kind. A request
 * failure can be wrapped into a start failure, which copies the text and causes and keeps the
 * typed original, so a caller can still reach the agent's error object. The switch in the debug
 * form follows the same kinds.
 */
#include "core/src/acp/errors.hpp"

#include <fmt/format.h>

#include "base/text/unicode.hpp"

namespace velmar::core::acp {

bool asks_for_sign_in(const JsonRpcError& e) {
  // Both conditions must hold. Lower-casing makes "Authentication Required" match too, while the
  // same words under another code do not count.
  return e.code == -32000 && base::text::to_lower(e.message).find("authentication required") != std::string::npos;
}

AcpRequestError AcpRequestError::agent(JsonRpcError e) {
  AcpRequestError err(Kind::Agent, e.display());
  err.rpc_ = std::move(e);
  return err;
}

AcpRequestError AcpRequestError::timeout(std::string method) {
  AcpRequestError err(Kind::Timeout, fmt::format("timeout waiting for {} response", method));
  // Moved only after the text above was formatted from it.
  err.method_ = std::move(method);
  return err;
}

AcpRequestError AcpRequestError::connection_closed(std::string method, std::optional<std::string> stderr_tail) {
  AcpRequestError err(Kind::ConnectionClosed, fmt::format("connection closed waiting for {}", method));
  err.method_ = std::move(method);
  err.stderr_ = std::move(stderr_tail);
  return err;
}

AcpRequestError AcpRequestError::other(const base::Error& e) {
  return AcpRequestError(Kind::Other, e.message(), e.causes());
}

SessionStartError SessionStartError::request(AcpRequestError e) {
  SessionStartError err(Kind::Request, e.message(), e.causes());
  err.request_ = std::move(e);
  return err;
}

SessionStartError SessionStartError::pool_exhausted(std::uint64_t max_sessions) {
  SessionStartError err(Kind::PoolExhausted, fmt::format("pool exhausted ({} sessions)", max_sessions));
  err.max_sessions_ = max_sessions;
  return err;
}

SessionStartError SessionStartError::spawn(std::string command, const base::Error& source) {
  std::vector<std::string> causes{source.message()};
  // The source's own message becomes the first cause and its causes follow, so the chain stays
  // whole: a source "a" caused by "b" gives the causes a, b.
  causes.insert(causes.end(), source.causes().begin(), source.causes().end());
  SessionStartError err(Kind::Spawn, fmt::format("failed to spawn {}: {}", command, source.message()), std::move(causes));
  err.command_ = std::move(command);
  err.source_ = source.message();
  return err;
}

SessionStartError SessionStartError::other(const base::Error& e) {
  return SessionStartError(Kind::Other, e.message(), e.causes());
}

std::string SessionStartError::debug() const {
  switch (kind_) {
    case Kind::Request:
      return fmt::format("Request({})", message());
    case Kind::PoolExhausted:
      return fmt::format("PoolExhausted({})", max_sessions_);
    case Kind::Spawn:
      return fmt::format("Spawn {{ command: {:?}, source: {:?} }}", command_, source_);
    case Kind::Other:
      break;
  }
  return fmt::format("Other({})", one_line());
}

}  // namespace velmar::core::acp

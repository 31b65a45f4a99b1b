// How a request to an MCP peer can fail. The kinds are what callers decide
// on (retry, count a breaker failure, ask for a login); the message is for
// people.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace velmar::mcp::protocol {

class RequestError : public base::Error {
 public:
  enum class Kind {
    Timeout,                // the request's time limit passed (the peer was told it is cancelled)
    Closed,                 // the connection or the session ended before an answer
    Transport,              // sending or receiving failed
    AuthorizationRequired,  // HTTP 401
    InsufficientScope,      // HTTP 403 with a Bearer insufficient_scope challenge
    UnexpectedResponse,     // an answer of the wrong shape
    Cancelled,              // the caller gave the request up
    JsonRpc,                // the peer answered with a JSON-RPC error
  };

  RequestError(Kind kind, std::string message) : base::Error(std::move(message)), kind_(kind) {}

  static RequestError timeout(std::chrono::milliseconds limit);
  static RequestError closed(std::string detail);
  static RequestError transport(std::string detail);
  static RequestError unexpected(std::string detail);
  static RequestError authorization_required();
  static RequestError insufficient_scope(std::optional<std::string> scope);
  // "{message} (JSON-RPC error {code})".
  static RequestError json_rpc(std::int64_t code, std::string message, std::optional<boost::json::value> data);

  Kind kind() const noexcept { return kind_; }
  // For JsonRpc: the peer's code, message and data.
  std::int64_t code() const noexcept { return code_; }
  const std::string& rpc_message() const noexcept { return rpc_message_; }
  const std::optional<boost::json::value>& data() const noexcept { return data_; }
  // For InsufficientScope: the scope the challenge names, when it names one.
  const std::optional<std::string>& scope() const noexcept { return scope_; }

 private:
  Kind kind_;
  std::int64_t code_ = 0;
  std::string rpc_message_;
  std::optional<boost::json::value> data_;
  std::optional<std::string> scope_;
};

// The answer a handler gives a peer's request instead of a result: thrown
// from a handler, it becomes the JSON-RPC error of the response.
class RpcError : public base::Error {
 public:
  static constexpr std::int64_t kMethodNotFound = -32601;
  static constexpr std::int64_t kInvalidParams = -32602;
  static constexpr std::int64_t kInternalError = -32603;

  RpcError(std::int64_t code, std::string message, std::optional<boost::json::value> data = std::nullopt)
      : base::Error(message), code_(code), data_(std::move(data)) {}
  std::int64_t code() const noexcept { return code_; }
  const std::optional<boost::json::value>& data() const noexcept { return data_; }

 private:
  std::int64_t code_;
  std::optional<boost::json::value> data_;
};

// "5s", or "1500ms" when not whole seconds.
std::string format_limit(std::chrono::milliseconds limit);

}  // namespace velmar::mcp::protocol

// The typed failures of agent requests and of agent / session start-up. Both
// are base::Error values, so they carry their display text as the message and
// travel through the usual cause-chain reporting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::core::acp {

// The agent's "authentication required": -32000 with those words in its
// message, in any case.
bool asks_for_sign_in(const JsonRpcError& e);

// The failure of one agent request.
class AcpRequestError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Agent, Timeout, ConnectionClosed, Other };

  static AcpRequestError agent(JsonRpcError e);
  static AcpRequestError timeout(std::string method);
  static AcpRequestError connection_closed(std::string method, std::optional<std::string> stderr_tail);
  static AcpRequestError other(const base::Error& e);

  Kind kind() const noexcept { return kind_; }
  // Agent: the agent's error object.
  const std::optional<JsonRpcError>& rpc_error() const noexcept { return rpc_; }
  // Timeout / ConnectionClosed: the method waited for.
  const std::string& method() const noexcept { return method_; }
  // ConnectionClosed: the agent's recent standard-error lines, when kept.
  const std::optional<std::string>& stderr_tail() const noexcept { return stderr_; }

 private:
  AcpRequestError(Kind kind, std::string message, std::vector<std::string> causes = {})
      : base::Error(std::move(message), std::move(causes)), kind_(kind) {}
  Kind kind_;
  std::optional<JsonRpcError> rpc_;
  std::string method_;
  std::optional<std::string> stderr_;
};

// Starting an agent or opening its session failed.
class SessionStartError : public base::Error {
 public:
  enum class Kind : std::uint8_t { Request, PoolExhausted, Spawn, Other };

  static SessionStartError request(AcpRequestError e);
  static SessionStartError pool_exhausted(std::uint64_t max_sessions);
  static SessionStartError spawn(std::string command, const base::Error& source);
  static SessionStartError other(const base::Error& e);

  Kind kind() const noexcept { return kind_; }
  const std::optional<AcpRequestError>& request_error() const noexcept { return request_; }
  std::uint64_t max_sessions() const noexcept { return max_sessions_; }
  const std::string& command() const noexcept { return command_; }
  // "Request(...)", "PoolExhausted(100000)", "Spawn { command: .., source: .. }", "Other(...)".
  std::string debug() const;

 private:
  SessionStartError(Kind kind, std::string message, std::vector<std::string> causes = {})
      : base::Error(std::move(message), std::move(causes)), kind_(kind) {}
  Kind kind_;
  std::optional<AcpRequestError> request_;
  std::uint64_t max_sessions_ = 0;
  std::string command_;
  std::string source_;
};

}  // namespace velmar::core::acp

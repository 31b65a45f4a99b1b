// The permission relay: an agent's "session/request_permission" of a session
// whose client asked for the relay goes to that client over its "/acp"
// connection, and the client's checked answer goes back unchanged.
//
// A lost connection is retried for a short window, so that a client that
// reconnects and resumes the session gets the question again; a cancelled
// turn ends the relay at once and closes the client's dialog.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/lib/session_services.hpp"

namespace velmar::gateway::adapters::acp_server {

inline constexpr std::string_view kPermissionMethod = "session/request_permission";
inline constexpr std::string_view kPermissionCancelMethod = "$/cancel_request";

struct RelayTimings {
  std::chrono::milliseconds answer{std::chrono::seconds(900)};
  std::chrono::milliseconds retry_window{std::chrono::seconds(30)};
  std::chrono::milliseconds retry_interval{250};
  // The clock of the retry window and its pauses.
  const base::time::Clock* clock = &base::time::real_clock();
};

// The client's answer, a failure text, or cancelled. Holds the channel's
// relay guard from start to end, so the turn's idle limit waits for it.
boost::asio::awaitable<lib::PermissionOutcome> request_permission(std::shared_ptr<ReplyRegistry> registry,
                                                                  std::shared_ptr<lib::SessionOperations> operations,
                                                                  std::string channel_id, json::value params,
                                                                  RelayTimings timings);

// Attempts until one answers or fails for good, or the retry window ends.
boost::asio::awaitable<std::variant<json::value, std::string>> relay_until_answered(
    std::shared_ptr<ReplyRegistry> registry, std::string channel_id, json::value params, RelayTimings timings);

// One attempt over whatever sink the channel has now.
boost::asio::awaitable<std::variant<json::value, std::string>> relay_permission(const ReplyRegistry& registry,
                                                                                const std::string& channel_id,
                                                                                json::value params,
                                                                                std::chrono::milliseconds answer);

}  // namespace velmar::gateway::adapters::acp_server

// The session methods of "/acp": session/new, session/resume,
// session/close, session/cancel and the configuration methods. Each runs on
// the connection task, one message at a time; the configuration methods
// start a request task that answers when the pool has.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/adapters/acp_schema/records.hpp"

namespace velmar::gateway::adapters::acp_server {

struct Connection;

boost::asio::awaitable<void> handle_session_new(Connection& conn, acp_schema::RequestId id,
                                                std::optional<boost::json::value> params);
boost::asio::awaitable<void> handle_session_resume(Connection& conn, acp_schema::RequestId id,
                                                   std::optional<boost::json::value> params);
boost::asio::awaitable<void> handle_session_close(Connection& conn, acp_schema::RequestId id,
                                                  std::optional<boost::json::value> params);
// A notification when `id` is absent; a request gets only refusals.
boost::asio::awaitable<void> handle_session_cancel(Connection& conn, std::optional<acp_schema::RequestId> id,
                                                   std::optional<boost::json::value> params);
// session/set_config_option (with its option) and _velmar/session/config_options.
void handle_session_config(Connection& conn, std::string method, acp_schema::RequestId id,
                           std::optional<boost::json::value> params);
// _velmar/agent/config_options.
void handle_agent_config(Connection& conn, acp_schema::RequestId id, std::optional<boost::json::value> params);

}  // namespace velmar::gateway::adapters::acp_server

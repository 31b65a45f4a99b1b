// The "_velmar/session/*" and "_velmar/runtime/*" methods of "/acp": the
// checks of each, in their order, then the service behind it. Every method
// but steering and the credentials refresh runs on the connection task and
// holds up frame reading while it waits (at most the status command's 12 s);
// those two run as detached tasks that outlive the connection.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/adapters/acp_schema/records.hpp"

namespace velmar::gateway::adapters::acp_server {

struct Connection;

// Whether `method` is one of them.
bool is_extension_method(std::string_view method) noexcept;

// Serves one of them. Without an id only "_velmar/session/credentials" is
// served, and then nothing is answered, refusals included.
boost::asio::awaitable<void> handle_extension(Connection& conn, std::string_view method,
                                              std::optional<acp_schema::RequestId> id,
                                              std::optional<boost::json::value> params);

}  // namespace velmar::gateway::adapters::acp_server

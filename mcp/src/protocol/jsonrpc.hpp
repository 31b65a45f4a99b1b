// JSON-RPC 2.0 messages as MCP carries them: reading one into its kind and
// writing each kind as one compact line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace velmar::mcp::protocol {

// MCP messages nest deeper than the strict reader's default.
inline constexpr std::size_t kMessageDepth = 128;

// One message from a peer, classified. A request has a method and an id, a
// notification a method and no id, a response an id and a result or an
// error.
struct Message {
  enum class Kind { Request, Notification, Response, ErrorResponse, Invalid };
  Kind kind = Kind::Invalid;
  boost::json::value id;  // requests and responses
  std::string method;     // requests and notifications
  boost::json::value params;  // null when absent
  boost::json::value result;
  std::int64_t error_code = 0;
  std::string error_message;
  std::optional<boost::json::value> error_data;
};

// Classifies a parsed value (any value: what is not a message is Invalid).
Message classify(boost::json::value value);
// Parses one text with the strict reader (depth 128). Throws base::Error.
boost::json::value parse_message(std::string_view text);

// The integer id of a response to one of our requests, when it is one.
std::optional<std::int64_t> integer_id(const boost::json::value& id) noexcept;

std::string write_request(std::int64_t id, std::string_view method, const boost::json::value& params);
std::string write_notification(std::string_view method, const boost::json::value& params);
std::string write_result(const boost::json::value& id, const boost::json::value& result);
std::string write_error(const boost::json::value& id, std::int64_t code, std::string_view message,
                        const std::optional<boost::json::value>& data);

}  // namespace velmar::mcp::protocol

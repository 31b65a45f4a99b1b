// The gateway wire records as the core reads and writes them: events and
// responses come in (strict readers), replies go out (compact writer). The
// gateway side has its own record types and writers (gateway/src/schema).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/write.hpp"

namespace velmar::core::gateway {

inline constexpr const char* kLogTarget = "velmar_core::gateway";
inline constexpr std::string_view kEventSchema = "velmar.gateway.event.v1";
inline constexpr std::string_view kReplySchema = "velmar.gateway.reply.v1";
inline constexpr std::string_view kResponseSchema = "velmar.gateway.response.v1";

struct GwChannel {
  std::string id;
  std::string type;
  std::optional<std::string> thread_id;
  std::vector<boost::json::value> mcp_servers;
  std::optional<boost::json::value> session_meta;
};

struct GwSender {
  std::string id;
  std::string name;
  std::string display_name;
  bool is_bot = false;
};

struct GwAttachment {
  std::string type;
  std::string filename;
  std::string mime_type;
  std::string data;  // Base64; empty: no bytes inline
  std::uint64_t size = 0;
  std::optional<std::string> path;
  std::optional<std::string> status;  // present: a rejection notice
};

struct GwContent {
  std::string type;
  std::string text;
  std::vector<GwAttachment> attachments;
};

struct GatewayEvent {
  std::string schema;
  std::string event_id;
  std::string timestamp;
  std::string platform;
  std::string event_type;
  GwChannel channel;
  GwSender sender;
  GwContent content;
  std::vector<std::string> mentions;
  std::string message_id;
  std::vector<std::string> leading_text;
};

struct GatewayResponse {
  std::string schema;
  std::string request_id;
  bool success = false;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::optional<std::string> error;
};

// "message": the event type of a record without one.
std::string_view default_gateway_event_type() noexcept;

// The strict parse of one record's text (one JSON value, only white space
// after it, no repeated key at any depth, nesting up to 128). Throws
// base::Error with the parser's or the reader's text.
boost::json::value parse_gateway_json(std::string_view text);
// Reading a parsed value: required keys must be there, optional ones may be
// missing or null, defaulted ones may be missing but not null; unknown keys
// are skipped. Throws base::Error naming the key path.
GatewayEvent read_gateway_event(const boost::json::value& value);
GatewayResponse read_gateway_response(const boost::json::value& value);
GatewayEvent parse_gateway_event(std::string_view text);
GatewayResponse parse_gateway_response(std::string_view text);

struct ReplyChannel {
  std::string id;
  std::optional<std::string> thread_id;
};

struct ReplyContent {
  std::string type = "text";
  std::string text;
};

struct GatewayReply {
  std::string schema{kReplySchema};
  std::string reply_to;
  std::string platform;
  ReplyChannel channel;
  ReplyContent content;
  std::optional<std::string> command;
  std::optional<std::string> request_id;
  std::optional<std::string> quote_message_id;
};

// Compact JSON, keys in the record's order, absent values left out (never null).
std::string write_gateway_reply(const GatewayReply& reply);

// The writers here and on the gateway side escape strings with base/json's
// one writer.
using base::json::append_json_string;

}  // namespace velmar::core::gateway

// The gateway side of the wire records: what every in-process writer (the
// webhook platforms, the ACP endpoint) builds and publishes as one compact
// JSON text, and the reply record the unified adapter fills in memory. The
// writers append straight into one string in the declared key order; their
// output is exactly what the core reader accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/time/clock.hpp"

namespace velmar::gateway::schema {

inline constexpr std::string_view kEventSchema = "velmar.gateway.event.v1";
inline constexpr std::string_view kResponseSchema = "velmar.gateway.response.v1";

struct ChannelInfo {
  std::string id;
  std::string type;
  std::optional<std::string> thread_id;
  std::vector<boost::json::value> mcp_servers;
  std::optional<boost::json::value> session_meta;
};

struct SenderInfo {
  std::string id;
  std::string name;
  std::string display_name;
  bool is_bot = false;
};

struct Attachment {
  std::string type;
  std::string filename;
  std::string mime_type;
  std::string data;  // Base64; empty when no bytes are inline
  std::uint64_t size = 0;
  std::optional<std::string> path;
  std::optional<std::string> status;  // present only on a rejected attachment

  // An attachment that was not delivered: no data, no path, the reason as status.
  static Attachment rejected(std::string_view kind, std::string_view filename, std::string_view mime_type,
                             std::uint64_t size, std::string_view reason);
};

struct Content {
  std::string type = "text";
  std::string text;
  std::vector<Attachment> attachments;
};

struct GatewayEvent {
  std::string schema;
  std::string event_id;
  std::string timestamp;
  std::string platform;
  std::string event_type;
  ChannelInfo channel;
  SenderInfo sender;
  Content content;
  std::vector<std::string> mentions;
  std::string message_id;
  std::vector<std::string> leading_text;

  // A message event: a fresh "evt_" id, the time now as "+00:00" RFC 3339,
  // type "message", the text without attachments, no leading text.
  static GatewayEvent create(std::string platform, ChannelInfo channel, SenderInfo sender, std::string text,
                             std::string message_id, std::vector<std::string> mentions);
  static GatewayEvent create(const base::time::Clock& clock, std::string platform, ChannelInfo channel,
                             SenderInfo sender, std::string text, std::string message_id,
                             std::vector<std::string> mentions);
};

struct GatewayResponse {
  std::string schema{kResponseSchema};
  std::string request_id;
  bool success = false;
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
  std::optional<std::string> error;
};

// An in-process reply, never written as JSON: the unified adapter fills it
// and hands it to the platform's reply code. `request_id` stays absent in
// process; `content.attachments` stays empty.
struct ReplyChannel {
  std::string id;
  std::optional<std::string> thread_id;
};
struct GatewayReply {
  std::string schema{"velmar.gateway.reply.v1"};
  std::string reply_to;
  std::string platform;
  ReplyChannel channel;
  Content content;
  std::optional<std::string> command;
  std::optional<std::string> request_id;
  std::optional<std::string> quote_message_id;
};

// Compact JSON; "leading_text", "mcp_servers", "session_meta", "attachments",
// "data", "path" and "status" are left out when empty or absent,
// "thread_id" of the channel is written as null when absent.
void append_event(std::string& out, const GatewayEvent& event);
std::string write_event(const GatewayEvent& event);
// All six keys, null for the absent ones.
void append_response(std::string& out, const GatewayResponse& response);
std::string write_response(const GatewayResponse& response);

}  // namespace velmar::gateway::schema

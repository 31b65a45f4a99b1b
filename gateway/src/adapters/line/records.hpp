// The LINE webhook records: what the broker uses of one webhook body, read
// straight from the raw bytes by the streaming record reader
// (gateway/src/records). Every record is an object (an array in its place is
// a wrong type); keys match exactly, unknown keys are skipped, a listed key
// given twice is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::line {

struct LineSource {
  std::string type;
  std::optional<std::string> user_id;
  std::optional<std::string> group_id;
  std::optional<std::string> room_id;
};

struct LineMentionee {
  bool is_self = false;  // absent reads as false; null is a wrong type
  std::optional<std::string> user_id;
};

struct LineMention {
  std::vector<LineMentionee> mentionees;
};

struct LineContentProvider {
  std::string type;
  std::optional<std::string> original_content_url;
};

struct LineMessage {
  std::string id;
  std::string type;
  std::optional<std::string> text;
  std::optional<LineMention> mention;
  std::optional<LineContentProvider> content_provider;
};

struct LineEvent {
  std::string type;
  std::optional<LineSource> source;
  std::optional<std::string> reply_token;
  std::optional<LineMessage> message;
};

struct LineWebhookBody {
  std::vector<LineEvent> events;
};

// Reads a whole webhook body; throws records::ReadError. A found string in
// the error text is cut to its first 64 bytes (with "…"), since the text
// goes into a log line.
LineWebhookBody read_line_webhook_body(std::string_view body);

}  // namespace velmar::gateway::adapters::line

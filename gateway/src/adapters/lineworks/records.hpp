// The LINE WORKS callback records, read from a webhook body by the streaming
// record reader: unknown keys skipped, a key given twice or a value of the
// wrong type refused, no array form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmar::gateway::adapters::lineworks {

struct LineWorksSource {
  std::optional<std::string> user_id;     // "userId"
  std::optional<std::string> channel_id;  // "channelId": a message in a channel
};

struct LineWorksContent {
  std::string type;  // "text", "image", "audio", "file", ...
  std::optional<std::string> text;
  std::optional<std::string> file_id;    // "fileId"
  std::optional<std::string> file_name;  // "fileName"
};

struct LineWorksEvent {
  std::string type;
  std::optional<LineWorksSource> source;
  std::optional<LineWorksContent> content;
};

// Throws records::ReadError.
LineWorksEvent read_callback(std::string_view body);

}  // namespace velmar::gateway::adapters::lineworks

// The records of a Feishu event document, as the webhook body (after
// decryption) and the long-connection payload carry it. Every member is
// optional (null is absence); a member of the wrong JSON type makes the whole
// document unreadable; unknown members are skipped. The text reading refuses
// a listed key given twice; the value reading, over a body already parsed
// (where the last duplicate won), reads the same tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

namespace velmar::gateway::adapters::feishu {

struct FeishuEventHeader {
  std::optional<std::string> event_id;
  std::optional<std::string> event_type;
  friend bool operator==(const FeishuEventHeader&, const FeishuEventHeader&) = default;
};

struct FeishuSenderId {
  std::optional<std::string> open_id;
  friend bool operator==(const FeishuSenderId&, const FeishuSenderId&) = default;
};

struct FeishuSender {
  std::optional<FeishuSenderId> sender_id;
  std::optional<std::string> sender_type;
  friend bool operator==(const FeishuSender&, const FeishuSender&) = default;
};

struct FeishuMentionId {
  std::optional<std::string> open_id;
  friend bool operator==(const FeishuMentionId&, const FeishuMentionId&) = default;
};

struct FeishuMention {
  std::optional<std::string> key;
  std::optional<FeishuMentionId> id;
  std::optional<std::string> name;
  friend bool operator==(const FeishuMention&, const FeishuMention&) = default;
};

struct FeishuMessage {
  std::optional<std::string> message_id;
  std::optional<std::string> chat_id;
  std::optional<std::string> chat_type;
  std::optional<std::string> message_type;
  std::optional<std::string> content;  // a JSON document as text
  std::optional<std::vector<FeishuMention>> mentions;
  std::optional<std::string> root_id;
  std::optional<std::string> parent_id;
  friend bool operator==(const FeishuMessage&, const FeishuMessage&) = default;
};

struct FeishuEventBody {
  std::optional<FeishuSender> sender;
  std::optional<FeishuMessage> message;
  friend bool operator==(const FeishuEventBody&, const FeishuEventBody&) = default;
};

struct FeishuEventEnvelope {
  std::optional<FeishuEventHeader> header;
  std::optional<FeishuEventBody> event;
  std::optional<std::string> challenge;
  std::optional<std::string> type;
  friend bool operator==(const FeishuEventEnvelope&, const FeishuEventEnvelope&) = default;
};

// A media reference of an accepted message, downloaded by the intake.
struct ImageRef {
  std::string message_id;
  std::string image_key;
  friend bool operator==(const ImageRef&, const ImageRef&) = default;
};
struct FileRef {
  std::string message_id;
  std::string file_key;
  std::string file_name;
  friend bool operator==(const FileRef&, const FileRef&) = default;
};
struct AudioRef {
  std::string message_id;
  std::string file_key;
  friend bool operator==(const AudioRef&, const AudioRef&) = default;
};
using MediaRef = std::variant<ImageRef, FileRef, AudioRef>;

// The message's thread key: "root_id", else "parent_id".
std::optional<std::string> thread_key(const FeishuMessage& message);

// Both throw records::ReadError (a base::Error) whose text names the
// failure ("invalid type: string \"x\", expected struct FeishuEventHeader").
// Text: nesting over 64 levels is refused.
FeishuEventEnvelope read_envelope(std::string_view text);
FeishuEventEnvelope read_envelope_value(const boost::json::value& value);

}  // namespace velmar::gateway::adapters::feishu

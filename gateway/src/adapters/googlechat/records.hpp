// The JSON records the Google Chat adapter reads: the event envelope Google
// Chat posts to the webhook (flat, or nested under "chat") and the key set
// of Google's token signer. Read with the gateway's record reader: a listed
// key given twice, a wrong type and a missing required key refuse the whole
// document ("missing field `name`", "invalid type: a string, expected struct
// GoogleChatUser"); unknown keys are skipped; null is absence for an
// optional member; "attachment" absent is the empty list, null an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar::gateway::adapters::googlechat {

struct GoogleChatUser {
  std::string name;          // "users/{id}"
  std::string display_name;  // "displayName"
  std::string type;          // "BOT" marks a bot
};

struct GoogleChatThread {
  std::string name;
};

struct GoogleChatSpace {
  std::string name;  // "spaces/{id}"
  std::optional<std::string> type;
};

struct AttachmentDataRef {
  std::optional<std::string> resource_name;  // "resourceName"
};

struct DriveDataRef {
  std::optional<std::string> drive_file_id;  // "driveFileId"
};

struct GoogleChatAttachment {
  std::optional<std::string> name;
  std::optional<std::string> content_name;  // "contentName"
  std::optional<std::string> content_type;  // "contentType"
  std::optional<std::string> source;
  std::optional<AttachmentDataRef> attachment_data_ref;  // "attachmentDataRef"
  std::optional<DriveDataRef> drive_data_ref;            // "driveDataRef"
};

struct GoogleChatMessage {
  std::string name;
  std::optional<std::string> text;
  std::optional<std::string> argument_text;  // "argumentText"
  std::optional<GoogleChatUser> sender;
  std::optional<GoogleChatThread> thread;
  std::optional<GoogleChatSpace> space;
  std::vector<GoogleChatAttachment> attachment;
};

struct MessagePayload {
  std::optional<GoogleChatMessage> message;
  std::optional<GoogleChatSpace> space;
};

struct ChatPayload {
  std::optional<GoogleChatUser> user;
  std::optional<MessagePayload> message_payload;  // "messagePayload"
};

struct GoogleChatEnvelope {
  std::optional<ChatPayload> chat;
  std::optional<GoogleChatMessage> message;
  std::optional<GoogleChatSpace> space;
  std::optional<GoogleChatUser> user;
};

struct JwkKey {
  std::optional<std::string> kid;
  std::string n;
  std::string e;
  std::string kty;
};

struct JwksResponse {
  std::vector<JwkKey> keys;
};

// Each throws gateway::records::ReadError.
GoogleChatEnvelope read_envelope(std::string_view body);
JwksResponse read_jwks(std::string_view body);

}  // namespace velmar::gateway::adapters::googlechat

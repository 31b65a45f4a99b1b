/*
 * Turns JSON text into the adapter's record structs by means of field tables. Each reader function
 * pairs the keys of one record with a presence rule and a small lambda that stores the cursor's
 * value, then hands the table to Cursor::record. The two public functions start the outermost
 * reader through read_body, and nested records are reached through emplace_record and list_of.
 * Readers share no mutable state: the tables are constexpr and the position in the document lives
 * in the Cursor. Inner readers stand before the outer ones because they are passed as template
 * arguments.
 */
#include "gateway/src/adapters/googlechat/records.hpp"

#include <array>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

using records::Cursor;
using records::Field;
using records::Presence;
using records::emplace_record;

// A user is optional wherever it appears, but once present it must be whole:
// {"user":{"name":"users/1","type":"HUMAN"}} lacks displayName and so refuses the entire envelope,
// not just the user.
void read_user(Cursor& c, GoogleChatUser& r) {
  // The array size is written by hand, so adding a row means raising the count with it; excess
  // rows do not compile.
  static constexpr std::array<Field<GoogleChatUser>, 3> kFields{{
      {"name", Presence::Required, [](Cursor& c, GoogleChatUser& r) { r.name = c.string(); }},
      {"displayName", Presence::Required, [](Cursor& c, GoogleChatUser& r) { r.display_name = c.string(); }},
      {"type", Presence::Required, [](Cursor& c, GoogleChatUser& r) { r.type = c.string(); }},
  }};
  // The label is the text a type error shows after "expected", so changing it changes the error
  // message.
  c.record("struct GoogleChatUser", kFields, r);
}

void read_thread(Cursor& c, GoogleChatThread& r) {
  static constexpr std::array<Field<GoogleChatThread>, 1> kFields{{
      {"name", Presence::Required, [](Cursor& c, GoogleChatThread& r) { r.name = c.string(); }},
  }};
  c.record("struct GoogleChatThread", kFields, r);
}

// A space needs its name but may come without a type; callers have to handle the empty optional.
void read_space(Cursor& c, GoogleChatSpace& r) {
  static constexpr std::array<Field<GoogleChatSpace>, 2> kFields{{
      {"name", Presence::Required, [](Cursor& c, GoogleChatSpace& r) { r.name = c.string(); }},
      {"type", Presence::Optional, [](Cursor& c, GoogleChatSpace& r) { r.type = c.string(); }},
  }};
  c.record("struct GoogleChatSpace", kFields, r);
}

// An empty object still counts as a reference: "attachmentDataRef": {} gives an engaged member
// whose resource_name is empty, so a test of the outer optional alone does not prove there is
// something to download.
void read_data_ref(Cursor& c, AttachmentDataRef& r) {
  static constexpr std::array<Field<AttachmentDataRef>, 1> kFields{{
      {"resourceName", Presence::Optional, [](Cursor& c, AttachmentDataRef& r) { r.resource_name = c.string(); }},
  }};
  c.record("struct AttachmentDataRef", kFields, r);
}

void read_drive_ref(Cursor& c, DriveDataRef& r) {
  static constexpr std::array<Field<DriveDataRef>, 1> kFields{{
      {"driveFileId", Presence::Optional, [](Cursor& c, DriveDataRef& r) { r.drive_file_id = c.string(); }},
  }};
  c.record("struct DriveDataRef", kFields, r);
}

// All six members are optional, so an attachment with gaps does not cost the message it belongs
// to. Choosing the usable ones is left to parse_attachments.
void read_attachment(Cursor& c, GoogleChatAttachment& r) {
  using A = GoogleChatAttachment;
  static constexpr std::array<Field<A>, 6> kFields{{
      {"name", Presence::Optional, [](Cursor& c, A& r) { r.name = c.string(); }},
      {"contentName", Presence::Optional, [](Cursor& c, A& r) { r.content_name = c.string(); }},
      {"contentType", Presence::Optional, [](Cursor& c, A& r) { r.content_type = c.string(); }},
      {"source", Presence::Optional, [](Cursor& c, A& r) { r.source = c.string(); }},
      {"attachmentDataRef", Presence::Optional,
       [](Cursor& c, A& r) { emplace_record<AttachmentDataRef, read_data_ref>(c, r.attachment_data_ref); }},
      {"driveDataRef", Presence::Optional,
       [](Cursor& c, A& r) { emplace_record<DriveDataRef, read_drive_ref>(c, r.drive_data_ref); }},
  }};
  c.record("struct GoogleChatAttachment", kFields, r);
}

void read_message(Cursor& c, GoogleChatMessage& r) {
  using M = GoogleChatMessage;
  // "attachment" is the one Defaulted row because its member is a plain vector: with the key
  // absent the lambda has nothing to store and the vector stays empty. The Optional rows fill
  // std::optional members instead, where absence remains visible.
  static constexpr std::array<Field<M>, 7> kFields{{
      {"name", Presence::Required, [](Cursor& c, M& r) { r.name = c.string(); }},
      {"text", Presence::Optional, [](Cursor& c, M& r) { r.text = c.string(); }},
      {"argumentText", Presence::Optional, [](Cursor& c, M& r) { r.argument_text = c.string(); }},
      {"sender", Presence::Optional, [](Cursor& c, M& r) { emplace_record<GoogleChatUser, read_user>(c, r.sender); }},
      {"thread", Presence::Optional,
       [](Cursor& c, M& r) { emplace_record<GoogleChatThread, read_thread>(c, r.thread); }},
      {"space", Presence::Optional, [](Cursor& c, M& r) { emplace_record<GoogleChatSpace, read_space>(c, r.space); }},
      {"attachment", Presence::Defaulted,
       [](Cursor& c, M& r) { r.attachment = records::list_of<GoogleChatAttachment, read_attachment>(c); }},
  }};
  c.record("struct GoogleChatMessage", kFields, r);
}

// A space can arrive here and again inside the message. Both are kept as read, with no precedence
// chosen at this level.
void read_payload(Cursor& c, MessagePayload& r) {
  static constexpr std::array<Field<MessagePayload>, 2> kFields{{
      {"message", Presence::Optional,
       [](Cursor& c, MessagePayload& r) { emplace_record<GoogleChatMessage, read_message>(c, r.message); }},
      {"space", Presence::Optional,
       [](Cursor& c, MessagePayload& r) { emplace_record<GoogleChatSpace, read_space>(c, r.space); }},
  }};
  c.record("struct MessagePayload", kFields, r);
}

// In the nested form the user sits beside messagePayload, not within it.
void read_chat(Cursor& c, ChatPayload& r) {
  static constexpr std::array<Field<ChatPayload>, 2> kFields{{
      {"user", Presence::Optional,
       [](Cursor& c, ChatPayload& r) { emplace_record<GoogleChatUser, read_user>(c, r.user); }},
      {"messagePayload", Presence::Optional,
       [](Cursor& c, ChatPayload& r) { emplace_record<MessagePayload, read_payload>(c, r.message_payload); }},
  }};
  c.record("struct ChatPayload", kFields, r);
}

// Both envelope shapes land in the same struct: {"chat":{"messagePayload":{"message":{...}}}}
// fills chat, while {"message":{...}} fills message. No row is required, so {} reads successfully
// with four empty members, and the caller must check what it got.
void read_envelope_record(Cursor& c, GoogleChatEnvelope& r) {
  using E = GoogleChatEnvelope;
  static constexpr std::array<Field<E>, 4> kFields{{
      {"chat", Presence::Optional, [](Cursor& c, E& r) { emplace_record<ChatPayload, read_chat>(c, r.chat); }},
      {"message", Presence::Optional,
       [](Cursor& c, E& r) { emplace_record<GoogleChatMessage, read_message>(c, r.message); }},
      {"space", Presence::Optional, [](Cursor& c, E& r) { emplace_record<GoogleChatSpace, read_space>(c, r.space); }},
      {"user", Presence::Optional, [](Cursor& c, E& r) { emplace_record<GoogleChatUser, read_user>(c, r.user); }},
  }};
  c.record("struct GoogleChatEnvelope", kFields, r);
}

// A key without a kid still loads. The other three strings are stored as they stand, undecoded,
// and a single key lacking one of them refuses the whole set.
void read_key(Cursor& c, JwkKey& r) {
  static constexpr std::array<Field<JwkKey>, 4> kFields{{
      {"kid", Presence::Optional, [](Cursor& c, JwkKey& r) { r.kid = c.string(); }},
      {"n", Presence::Required, [](Cursor& c, JwkKey& r) { r.n = c.string(); }},
      {"e", Presence::Required, [](Cursor& c, JwkKey& r) { r.e = c.string(); }},
      {"kty", Presence::Required, [](Cursor& c, JwkKey& r) { r.kty = c.string(); }},
  }};
  c.record("struct JwkKey", kFields, r);
}

// {"keys":[]} is a valid, empty set, whereas {} is refused.
void read_key_set(Cursor& c, JwksResponse& r) {
  static constexpr std::array<Field<JwksResponse>, 1> kFields{{
      {"keys", Presence::Required,
       [](Cursor& c, JwksResponse& r) { r.keys = records::list_of<JwkKey, read_key>(c); }},
  }};
  c.record("struct JwksResponse", kFields, r);
}

}  // namespace

// The result owns its strings, so the body may be released once this returns.
GoogleChatEnvelope read_envelope(std::string_view body) {
  return records::read_body<GoogleChatEnvelope>(body, records::Options{}, &read_envelope_record);
}

JwksResponse read_jwks(std::string_view body) {
  return records::read_body<JwksResponse>(body, records::Options{}, &read_key_set);
}

}  // namespace velmar::gateway::adapters::googlechat

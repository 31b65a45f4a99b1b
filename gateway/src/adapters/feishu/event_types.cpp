/*
 * Reads a Feishu event from JSON into nested records, with one field table per record.
 * read_envelope starts at read_envelope_record; each table entry pairs a JSON key with a function
 * that fills one member, and nested objects go to their own reader through emplace_record. Readers
 * are passed as template arguments, so a child's reader has to be declared above its parent's.
 */
#include "gateway/src/adapters/feishu/event_types.hpp"

#include <array>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using records::Cursor;
using records::emplace_record;
using records::Field;
using records::Presence;

// Every field in the tables below carries this, so code that uses the records must be ready for
// members that were not filled.
constexpr auto O = Presence::Optional;

// The lambdas capture nothing, and their c and r are their own parameters rather than those of the
// function. That is what lets the table be a compile-time constant shared by all calls.
void read_header(Cursor& c, FeishuEventHeader& r) {
  static constexpr std::array<Field<FeishuEventHeader>, 2> kFields{{
      {"event_id", O, [](Cursor& c, FeishuEventHeader& r) { r.event_id = c.string(); }},
      {"event_type", O, [](Cursor& c, FeishuEventHeader& r) { r.event_type = c.string(); }},
  }};
  c.record("struct FeishuEventHeader", kFields, r);
}

void read_sender_id(Cursor& c, FeishuSenderId& r) {
  static constexpr std::array<Field<FeishuSenderId>, 1> kFields{{
      {"open_id", O, [](Cursor& c, FeishuSenderId& r) { r.open_id = c.string(); }},
  }};
  c.record("struct FeishuSenderId", kFields, r);
}

void read_sender(Cursor& c, FeishuSender& r) {
  static constexpr std::array<Field<FeishuSender>, 2> kFields{{
      {"sender_id", O,
       [](Cursor& c, FeishuSender& r) { emplace_record<FeishuSenderId, read_sender_id>(c, r.sender_id); }},
      {"sender_type", O, [](Cursor& c, FeishuSender& r) { r.sender_type = c.string(); }},
  }};
  c.record("struct FeishuSender", kFields, r);
}

// Mentions nest their open_id under "id", where the sender nests it under "sender_id"; each has
// its own record type and reader.
void read_mention_id(Cursor& c, FeishuMentionId& r) {
  static constexpr std::array<Field<FeishuMentionId>, 1> kFields{{
      {"open_id", O, [](Cursor& c, FeishuMentionId& r) { r.open_id = c.string(); }},
  }};
  c.record("struct FeishuMentionId", kFields, r);
}

void read_mention(Cursor& c, FeishuMention& r) {
  static constexpr std::array<Field<FeishuMention>, 3> kFields{{
      {"key", O, [](Cursor& c, FeishuMention& r) { r.key = c.string(); }},
      {"id", O, [](Cursor& c, FeishuMention& r) { emplace_record<FeishuMentionId, read_mention_id>(c, r.id); }},
      {"name", O, [](Cursor& c, FeishuMention& r) { r.name = c.string(); }},
  }};
  c.record("struct FeishuMention", kFields, r);
}

// "content" is kept as the plain string. Feishu puts JSON text inside it, such as {"text":"hi"},
// and that inner text is not parsed here. The array size must follow the entries: one entry too
// many does not compile, and one too few can leave a blank field at the end.
void read_message(Cursor& c, FeishuMessage& r) {
  static constexpr std::array<Field<FeishuMessage>, 8> kFields{{
      {"message_id", O, [](Cursor& c, FeishuMessage& r) { r.message_id = c.string(); }},
      {"chat_id", O, [](Cursor& c, FeishuMessage& r) { r.chat_id = c.string(); }},
      {"chat_type", O, [](Cursor& c, FeishuMessage& r) { r.chat_type = c.string(); }},
      {"message_type", O, [](Cursor& c, FeishuMessage& r) { r.message_type = c.string(); }},
      {"content", O, [](Cursor& c, FeishuMessage& r) { r.content = c.string(); }},
      {"mentions", O,
       [](Cursor& c, FeishuMessage& r) { r.mentions = records::list_of<FeishuMention, read_mention>(c); }},
      {"root_id", O, [](Cursor& c, FeishuMessage& r) { r.root_id = c.string(); }},
      {"parent_id", O, [](Cursor& c, FeishuMessage& r) { r.parent_id = c.string(); }},
  }};
  c.record("struct FeishuMessage", kFields, r);
}

// The sender and the message are filled independently, so one may be present without the other.
void read_body(Cursor& c, FeishuEventBody& r) {
  static constexpr std::array<Field<FeishuEventBody>, 2> kFields{{
      {"sender", O, [](Cursor& c, FeishuEventBody& r) { emplace_record<FeishuSender, read_sender>(c, r.sender); }},
      {"message", O,
       [](Cursor& c, FeishuEventBody& r) { emplace_record<FeishuMessage, read_message>(c, r.message); }},
  }};
  c.record("struct FeishuEventBody", kFields, r);
}

// One record covers both shapes Feishu posts: an event with "header" and "event", and the URL
// verification, which carries "challenge" and "type" at the top level. Which members are filled
// tells the two apart.
void read_envelope_record(Cursor& c, FeishuEventEnvelope& r) {
  static constexpr std::array<Field<FeishuEventEnvelope>, 4> kFields{{
      {"header", O,
       [](Cursor& c, FeishuEventEnvelope& r) { emplace_record<FeishuEventHeader, read_header>(c, r.header); }},
      {"event", O,
       [](Cursor& c, FeishuEventEnvelope& r) { emplace_record<FeishuEventBody, read_body>(c, r.event); }},
      {"challenge", O, [](Cursor& c, FeishuEventEnvelope& r) { r.challenge = c.string(); }},
      {"type", O, [](Cursor& c, FeishuEventEnvelope& r) { r.type = c.string(); }},
  }};
  c.record("struct FeishuEventEnvelope", kFields, r);
}

}  // namespace

// The root comes first because it is the same for every reply in a thread, while the parent
// changes with the message answered. A reply with root "om_1" and parent "om_3" gets "om_1", like
// its siblings. A message with neither gives nullopt.
std::optional<std::string> thread_key(const FeishuMessage& message) {
  if (message.root_id) return message.root_id;
  return message.parent_id;
}

FeishuEventEnvelope read_envelope(std::string_view text) {
  // The qualified name matters: the read_body above fills the nested "event" record, while this
  // one takes the whole text and the root reader.
  return records::read_body<FeishuEventEnvelope>(text, records::Options{}, &read_envelope_record);
}

// The parsed value holds no repeated keys any more, so its compact text read
// by the same tables gives what the text reading gives, duplicates apart.
FeishuEventEnvelope read_envelope_value(const boost::json::value& value) { return read_envelope(boost::json::serialize(value)); }

}  // namespace velmar::gateway::adapters::feishu

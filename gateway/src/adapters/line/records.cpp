/*
 * Turns the raw webhook bytes into a LineWebhookBody through a tree of small readers, one per
 * record. Each reader gives the cursor a constant table of keys, where an entry pairs a presence
 * rule with a lambda that stores the value. Nested records go through list_of or emplace_record
 * with the child's reader as a template argument, so a child reader must be defined above its
 * parent. No state is kept between calls, and the webhook handler answers a ReadError with 400.
 */
#include "gateway/src/adapters/line/records.hpp"

#include <array>

namespace velmar::gateway::adapters::line {
namespace {

using records::Cursor;
using records::Field;
using records::Presence;

// Cut so that a sender's long text never fills the parse error's log line.
constexpr std::size_t kFoundStringLimit = 64;

void read_source(Cursor& c, LineSource& r) {
  // The lambdas capture nothing, so one constant table serves every call; the record to fill
  // arrives as the inner r, which hides the outer one.
  static constexpr std::array<Field<LineSource>, 4> kFields{{
      {"type", Presence::Required, [](Cursor& c, LineSource& r) { r.type = c.string(); }},
      {"userId", Presence::Optional, [](Cursor& c, LineSource& r) { r.user_id = c.string(); }},
      {"groupId", Presence::Optional, [](Cursor& c, LineSource& r) { r.group_id = c.string(); }},
      {"roomId", Presence::Optional, [](Cursor& c, LineSource& r) { r.room_id = c.string(); }},
  }};
  c.record("struct LineSource", kFields, r);
}

void read_mentionee(Cursor& c, LineMentionee& r) {
  static constexpr std::array<Field<LineMentionee>, 2> kFields{{
      {"isSelf", Presence::Defaulted, [](Cursor& c, LineMentionee& r) { r.is_self = c.boolean(); }},
      {"userId", Presence::Optional, [](Cursor& c, LineMentionee& r) { r.user_id = c.string(); }},
  }};
  c.record("struct LineMentionee", kFields, r);
}

void read_mention(Cursor& c, LineMention& r) {
  static constexpr std::array<Field<LineMention>, 1> kFields{{
      {"mentionees", Presence::Required,
       [](Cursor& c, LineMention& r) { r.mentionees = records::list_of<LineMentionee, read_mentionee>(c); }},
  }};
  c.record("struct LineMention", kFields, r);
}

void read_content_provider(Cursor& c, LineContentProvider& r) {
  using P = LineContentProvider;
  // Only content hosted outside LINE comes with a URL, so requiring it would refuse ordinary
  // images and audio.
  static constexpr std::array<Field<P>, 2> kFields{{
      {"type", Presence::Required, [](Cursor& c, P& r) { r.type = c.string(); }},
      {"originalContentUrl", Presence::Optional, [](Cursor& c, P& r) { r.original_content_url = c.string(); }},
  }};
  c.record("struct LineContentProvider", kFields, r);
}

void read_message(Cursor& c, LineMessage& r) {
  using M = LineMessage;
  // Just id and type are common to all message kinds: an image has no text, and a text without a
  // mention has no mention record.
  static constexpr std::array<Field<M>, 5> kFields{{
      {"id", Presence::Required, [](Cursor& c, M& r) { r.id = c.string(); }},
      {"type", Presence::Required, [](Cursor& c, M& r) { r.type = c.string(); }},
      {"text", Presence::Optional, [](Cursor& c, M& r) { r.text = c.string(); }},
      {"mention", Presence::Optional,
       [](Cursor& c, M& r) { records::emplace_record<LineMention, read_mention>(c, r.mention); }},
      {"contentProvider", Presence::Optional,
       [](Cursor& c, M& r) {
         records::emplace_record<LineContentProvider, read_content_provider>(c, r.content_provider);
       }},
  }};
  c.record("struct LineMessage", kFields, r);
}

void read_event(Cursor& c, LineEvent& r) {
  // Events such as a follow carry no message. They must still parse, because one refused record
  // fails the whole body and with it the other events.
  static constexpr std::array<Field<LineEvent>, 4> kFields{{
      {"type", Presence::Required, [](Cursor& c, LineEvent& r) { r.type = c.string(); }},
      {"source", Presence::Optional,
       [](Cursor& c, LineEvent& r) { records::emplace_record<LineSource, read_source>(c, r.source); }},
      {"replyToken", Presence::Optional, [](Cursor& c, LineEvent& r) { r.reply_token = c.string(); }},
      {"message", Presence::Optional,
       [](Cursor& c, LineEvent& r) { records::emplace_record<LineMessage, read_message>(c, r.message); }},
  }};
  c.record("struct LineEvent", kFields, r);
}

void read_body_record(Cursor& c, LineWebhookBody& r) {
  // The key must be there but its list may be empty: the webhook then starts a task whose loop
  // does nothing and still answers 200.
  static constexpr std::array<Field<LineWebhookBody>, 1> kFields{{
      {"events", Presence::Required,
       [](Cursor& c, LineWebhookBody& r) { r.events = records::list_of<LineEvent, read_event>(c); }},
  }};
  c.record("struct LineWebhookBody", kFields, r);
}

}  // namespace

LineWebhookBody read_line_webhook_body(std::string_view body) {
  records::Options options;
  options.found_string_limit = kFoundStringLimit;
  return records::read_body<LineWebhookBody>(body, options, &read_body_record);
}

}  // namespace velmar::gateway::adapters::line

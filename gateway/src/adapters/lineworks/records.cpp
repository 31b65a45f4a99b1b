/*
 * Maps the JSON of a callback to the record structs through one table of fields per struct, each
 * entry pairing a key with its presence rule and a setter. The event's table reads its nested
 * source and content through the other two functions, so a new key needs a struct member and a
 * table entry.
 */
#include "gateway/src/adapters/lineworks/records.hpp"

#include <array>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

using records::Cursor;
using records::emplace_record;
using records::Field;
using records::Presence;

void read_source(Cursor& c, LineWorksSource& r) {
  using S = LineWorksSource;
  static constexpr std::array<Field<S>, 2> kFields{{
      {"userId", Presence::Optional, [](Cursor& c, S& r) { r.user_id = c.string(); }},
      {"channelId", Presence::Optional, [](Cursor& c, S& r) { r.channel_id = c.string(); }},
  }};
  c.record("struct LineWorksSource", kFields, r);
}

void read_content(Cursor& c, LineWorksContent& r) {
  using C = LineWorksContent;
  static constexpr std::array<Field<C>, 4> kFields{{
      {"type", Presence::Required, [](Cursor& c, C& r) { r.type = c.string(); }},
      {"text", Presence::Optional, [](Cursor& c, C& r) { r.text = c.string(); }},
      {"fileId", Presence::Optional, [](Cursor& c, C& r) { r.file_id = c.string(); }},
      {"fileName", Presence::Optional, [](Cursor& c, C& r) { r.file_name = c.string(); }},
  }};
  c.record("struct LineWorksContent", kFields, r);
}

// Source and content are optional so that callbacks of other types can still be read;
// classify_event then ignores them instead of the body being refused.
void read_event(Cursor& c, LineWorksEvent& r) {
  using E = LineWorksEvent;
  static constexpr std::array<Field<E>, 3> kFields{{
      {"type", Presence::Required, [](Cursor& c, E& r) { r.type = c.string(); }},
      {"source", Presence::Optional,
       [](Cursor& c, E& r) { emplace_record<LineWorksSource, read_source>(c, r.source); }},
      {"content", Presence::Optional,
       [](Cursor& c, E& r) { emplace_record<LineWorksContent, read_content>(c, r.content); }},
  }};
  c.record("struct LineWorksEvent", kFields, r);
}

}  // namespace

LineWorksEvent read_callback(std::string_view body) {
  return records::read_body<LineWorksEvent>(body, records::Options{}, &read_event);
}

}  // namespace velmar::gateway::adapters::lineworks

/*
 * Turns the JSON body of one Bot API update into the structs of records.hpp. Each record has a
 * reader that lists its keys in a constant table and hands the table to the cursor together with
 * the record to fill; each row's lambda sets one member. The readers nest on one shared cursor,
 * from the update through the message down to its chat, sender, entities and attachments. Nothing
 * is kept between calls, so the result depends on the body alone.
 */
#include "gateway/src/adapters/telegram/records.hpp"

#include <array>

namespace velmar::gateway::adapters::telegram {
namespace {

using records::Cursor;
using records::Field;
using records::Presence;

// The id is read as signed because group chats have negative ids in the Bot API. The chat is a
// plain member of the message, so this reader fills it in place.
void read_chat(Cursor& c, TelegramChat& r) {
  // The lambdas capture nothing and get the cursor and the record as arguments, which lets one
  // compile-time table serve every call.
  static constexpr std::array<Field<TelegramChat>, 3> kFields{{
      {"id", Presence::Required, [](Cursor& c, TelegramChat& r) { r.id = c.i64(); }},
      {"type", Presence::Required, [](Cursor& c, TelegramChat& r) { r.type = c.string(); }},
      {"is_forum", Presence::Optional, [](Cursor& c, TelegramChat& r) { r.is_forum = c.boolean(); }},
  }};
  c.record("struct TelegramChat", kFields, r);
}

// Runs on a record that read_message has just emplaced, so last_name and username start out empty.
void read_user(Cursor& c, TelegramUser& r) {
  static constexpr std::array<Field<TelegramUser>, 5> kFields{{
      {"id", Presence::Required, [](Cursor& c, TelegramUser& r) { r.id = c.i64(); }},
      {"first_name", Presence::Required, [](Cursor& c, TelegramUser& r) { r.first_name = c.string(); }},
      {"last_name", Presence::Optional, [](Cursor& c, TelegramUser& r) { r.last_name = c.string(); }},
      {"username", Presence::Optional, [](Cursor& c, TelegramUser& r) { r.username = c.string(); }},
      {"is_bot", Presence::Required, [](Cursor& c, TelegramUser& r) { r.is_bot = c.boolean(); }},
  }};
  c.record("struct TelegramUser", kFields, r);
}

// Returns its record by value, unlike the readers that fill a reference, because `list` takes a
// function that produces one element. The offsets must not be used as byte positions: after an
// emoji of two UTF-16 units and a space, a word has offset 3 but starts at byte 5 of the UTF-8
// text.
TelegramEntity read_entity(Cursor& c) {
  static constexpr std::array<Field<TelegramEntity>, 3> kFields{{
      {"type", Presence::Required, [](Cursor& c, TelegramEntity& r) { r.type = c.string(); }},
      {"offset", Presence::Required, [](Cursor& c, TelegramEntity& r) { r.offset = c.u64(); }},
      {"length", Presence::Required, [](Cursor& c, TelegramEntity& r) { r.length = c.u64(); }},
  }};
  TelegramEntity r;
  c.record("struct TelegramEntity", kFields, r);
  return r;
}

// One element is one size of the same picture; the list keeps them as received and picks none.
TelegramPhoto read_photo(Cursor& c) {
  static constexpr std::array<Field<TelegramPhoto>, 3> kFields{{
      {"file_id", Presence::Required, [](Cursor& c, TelegramPhoto& r) { r.file_id = c.string(); }},
      {"width", Presence::Required, [](Cursor& c, TelegramPhoto& r) { r.width = c.u32(); }},
      {"height", Presence::Required, [](Cursor& c, TelegramPhoto& r) { r.height = c.u32(); }},
  }};
  TelegramPhoto r;
  c.record("struct TelegramPhoto", kFields, r);
  return r;
}

// The name and the type may both be missing, so whoever uses the document has to handle an empty
// optional for either.
void read_document(Cursor& c, TelegramDocument& r) {
  static constexpr std::array<Field<TelegramDocument>, 3> kFields{{
      {"file_id", Presence::Required, [](Cursor& c, TelegramDocument& r) { r.file_id = c.string(); }},
      {"file_name", Presence::Optional, [](Cursor& c, TelegramDocument& r) { r.file_name = c.string(); }},
      {"mime_type", Presence::Optional, [](Cursor& c, TelegramDocument& r) { r.mime_type = c.string(); }},
  }};
  c.record("struct TelegramDocument", kFields, r);
}

void read_voice(Cursor& c, TelegramVoice& r) {
  static constexpr std::array<Field<TelegramVoice>, 2> kFields{{
      {"file_id", Presence::Required, [](Cursor& c, TelegramVoice& r) { r.file_id = c.string(); }},
      {"mime_type", Presence::Optional, [](Cursor& c, TelegramVoice& r) { r.mime_type = c.string(); }},
  }};
  c.record("struct TelegramVoice", kFields, r);
}

void read_audio(Cursor& c, TelegramAudio& r) {
  static constexpr std::array<Field<TelegramAudio>, 3> kFields{{
      {"file_id", Presence::Required, [](Cursor& c, TelegramAudio& r) { r.file_id = c.string(); }},
      {"file_name", Presence::Optional, [](Cursor& c, TelegramAudio& r) { r.file_name = c.string(); }},
      {"mime_type", Presence::Optional, [](Cursor& c, TelegramAudio& r) { r.mime_type = c.string(); }},
  }};
  c.record("struct TelegramAudio", kFields, r);
}

std::vector<TelegramEntity> read_entities(Cursor& c) { return c.list<TelegramEntity>(&read_entity); }

void read_message(Cursor& c, TelegramMessage& r) {
  using M = TelegramMessage;
  // The array length has to follow the rows: one row too many does not compile, but a length left
  // too large leaves blank rows at the end. The optional sub-records are emplaced before they are
  // read; if the read then throws, the whole update is given up and no half-filled message gets
  // out.
  static constexpr std::array<Field<M>, 12> kFields{{
      {"message_id", Presence::Required, [](Cursor& c, M& r) { r.message_id = c.i64(); }},
      {"message_thread_id", Presence::Optional, [](Cursor& c, M& r) { r.message_thread_id = c.i64(); }},
      {"chat", Presence::Required, [](Cursor& c, M& r) { read_chat(c, r.chat); }},
      {"from", Presence::Optional, [](Cursor& c, M& r) { read_user(c, r.from.emplace()); }},
      {"text", Presence::Optional, [](Cursor& c, M& r) { r.text = c.string(); }},
      {"caption", Presence::Optional, [](Cursor& c, M& r) { r.caption = c.string(); }},
      {"entities", Presence::Defaulted, [](Cursor& c, M& r) { r.entities = read_entities(c); }},
      {"caption_entities", Presence::Defaulted, [](Cursor& c, M& r) { r.caption_entities = read_entities(c); }},
      {"photo", Presence::Defaulted, [](Cursor& c, M& r) { r.photo = c.list<TelegramPhoto>(&read_photo); }},
      {"document", Presence::Optional, [](Cursor& c, M& r) { read_document(c, r.document.emplace()); }},
      {"voice", Presence::Optional, [](Cursor& c, M& r) { read_voice(c, r.voice.emplace()); }},
      {"audio", Presence::Optional, [](Cursor& c, M& r) { read_audio(c, r.audio.emplace()); }},
  }};
  c.record("struct TelegramMessage", kFields, r);
}

// A missing message is no error, so the caller has to test `message` before using it.
void read_update_record(Cursor& c, TelegramUpdate& r) {
  static constexpr std::array<Field<TelegramUpdate>, 1> kFields{{
      {"message", Presence::Optional, [](Cursor& c, TelegramUpdate& r) { read_message(c, r.message.emplace()); }},
  }};
  c.record("struct TelegramUpdate", kFields, r);
}

}  // namespace

// The result holds its own strings, so the body may be released once this returns.
TelegramUpdate read_update(std::string_view body) {
  return records::read_body<TelegramUpdate>(body, records::Options{true}, &read_update_record);
}

}  // namespace velmar::gateway::adapters::telegram

/*
 * Checks that the two ways of decoding a Feishu event, from JSON text and from an already parsed
 * Boost.JSON value, give equal records or fail with matching messages. read_both runs one document
 * through both readers and keeps each outcome apart, so the table test can compare them row by
 * row. The remaining tests pin single behaviours: the fields a full event yields, the one point
 * where the readers differ (repeated keys), and the nesting limit of the text reader.
 */
#include "gateway/src/adapters/feishu/event_types.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>

#include "base/error/error.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

// The text reading and the value reading of one document: the record, or
// the failure text.
struct Both {
  // A reading that fails leaves its optional empty and puts the exception's text in the string of
  // the same name below.
  std::optional<FeishuEventEnvelope> text, value;
  std::string text_error, value_error;
  // Turns false when Boost.JSON itself rejects the document; the value reading is then not
  // attempted, and value and value_error both stay empty.
  bool value_parsed = true;
};

// Only base::Error is caught, so an exception of another type fails the calling test instead of
// passing as an ordinary decode failure.
Both read_both(const std::string& doc) {
  Both b;
  try {
    b.text = read_envelope(doc);
  } catch (const base::Error& e) {
    b.text_error = e.what();
  }
  boost::system::error_code ec;
  boost::json::parse_options opts;
  // Boost.JSON stops at depth 32 by default; 64 lets documents between the two depths reach the
  // value reader.
  opts.max_depth = 64;
  // This overload reports a syntax error through ec instead of throwing, which keeps it apart from
  // the base::Error of the decoder below.
  const auto v = boost::json::parse(doc, ec, {}, opts);
  if (ec) {
    b.value_parsed = false;
    return b;
  }
  try {
    b.value = read_envelope_value(v);
  } catch (const base::Error& e) {
    b.value_error = e.what();
  }
  return b;
}

// The content member is a string that itself holds JSON, hence the escaped quotes. Keys such as x
// sit at several levels, user_id is null, and type comes after the nested objects, so a reader has
// to skip whole subtrees and still pick up what follows.
const char* kFull = R"({"schema":"2.0","header":{"event_id":"ev1","event_type":"im.message.receive_v1","token":"t","x":[1]},
 "event":{"sender":{"sender_id":{"open_id":"ou_u","union_id":"on_1"},"sender_type":"user","tenant_key":"k"},
 "message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"group","message_type":"text",
  "content":"{\"text\":\"@_user_1 hi\"}","mentions":[{"key":"@_user_1","id":{"open_id":"ou_bot","user_id":null},"name":"Bot","x":1}],
  "root_id":"om_r","parent_id":"om_p","create_time":"1"}},"type":"event_callback"})";

TEST(FeishuRecords, AFullEventReadsEveryFieldAndSkipsUnknownKeys) {
  const auto e = read_envelope(kFull);
  // Stops the test before the dereferences below, which would be undefined on empty optionals.
  ASSERT_TRUE(e.header && e.event && e.event->message && e.event->sender);
  EXPECT_EQ(e.header->event_id, "ev1");
  EXPECT_EQ(e.header->event_type, "im.message.receive_v1");
  EXPECT_EQ(e.type, "event_callback");
  EXPECT_FALSE(e.challenge);
  const auto& m = *e.event->message;
  EXPECT_EQ(m.message_id, "om_1");
  EXPECT_EQ(m.chat_id, "oc_1");
  EXPECT_EQ(m.chat_type, "group");
  // Decoding removes one level of escaping and no more: the content stays unparsed JSON text.
  EXPECT_EQ(m.content, R"({"text":"@_user_1 hi"})");
  ASSERT_TRUE(m.mentions);
  ASSERT_EQ(m.mentions->size(), 1u);
  EXPECT_EQ((*m.mentions)[0].key, "@_user_1");
  EXPECT_EQ((*m.mentions)[0].id->open_id, "ou_bot");
  EXPECT_EQ((*m.mentions)[0].name, "Bot");
  // The message carries both root_id om_r and parent_id om_p, and the root wins.
  EXPECT_EQ(thread_key(m), "om_r");
  EXPECT_EQ(e.event->sender->sender_id->open_id, "ou_u");
  EXPECT_EQ(e.event->sender->sender_type, "user");
}

TEST(FeishuRecords, TextAndValueReadingsAgreeOnEveryFixture) {
  struct Case {
    const char* name;
    std::string doc;
    bool ok;
    std::string error_part;  // of the failure text
  };
  // Each failing row puts a wrong JSON kind at one level, from the root array down to a mention's
  // id, so the type named in the message shows which level refused it. For example, a header given
  // as "h" must name FeishuEventHeader, not the envelope around it.
  const std::vector<Case> cases = {
      {"the empty object", "{}", true, ""},
      {"a full event", kFull, true, ""},
      {"null members as absence", R"({"header":null,"event":{"message":{"mentions":null,"root_id":null}}})", true, ""},
      {"an empty mention list", R"({"event":{"message":{"mentions":[]}}})", true, ""},
      {"a null challenge as absence", R"({"challenge":null,"header":{}})", true, ""},
      {"content given as an object", R"({"event":{"message":{"content":{"text":"x"}}}})", false, "expected a string"},
      {"mentions given as an object", R"({"event":{"message":{"mentions":{}}}})", false, "expected a sequence"},
      {"event_id given as a number", R"({"header":{"event_id":5}})", false, "expected a string"},
      {"a header given as a string", R"({"header":"h"})", false, "expected struct FeishuEventHeader"},
      {"a mention given as a number", R"({"event":{"message":{"mentions":[1]}}})", false, "expected struct FeishuMention"},
      {"a sender id given as an array", R"({"event":{"sender":{"sender_id":[]}}})", false, "expected struct FeishuSenderId"},
      {"a mention id given as true", R"({"event":{"message":{"mentions":[{"id":true}]}}})", false,
       "expected struct FeishuMentionId"},
      {"a body given as a string", R"({"event":"e"})", false, "expected struct FeishuEventBody"},
      {"a message given as a number", R"({"event":{"message":1}})", false, "expected struct FeishuMessage"},
      {"a sender given as a string", R"({"event":{"sender":"s"}})", false, "expected struct FeishuSender"},
      {"the document given as an array", "[]", false, "expected struct FeishuEventEnvelope"},
      {"a challenge given as a number", R"({"challenge":5})", false, "expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = read_both(c.doc);
    // Every row is well-formed JSON, so a parse failure here points at the row itself and not at
    // the decoders.
    ASSERT_TRUE(b.value_parsed);
    EXPECT_EQ(b.text.has_value(), c.ok) << b.text_error;
    EXPECT_EQ(b.value.has_value(), c.ok) << b.value_error;
    if (c.ok) {
      ASSERT_TRUE(b.text && b.value);
      EXPECT_TRUE(*b.text == *b.value);
    } else {
      // A substring match on each message lets the two readers word the rest of the failure
      // differently.
      EXPECT_NE(b.text_error.find(c.error_part), std::string::npos) << b.text_error;
      EXPECT_NE(b.value_error.find(c.error_part), std::string::npos) << b.value_error;
    }
  }
}

TEST(FeishuRecords, RepeatedKeysFailTheTextReadingAndTheValueKeepsTheLast) {
  const std::string doc = R"({"header":{"event_id":"a","event_id":"b"}})";
  EXPECT_THROW(read_envelope(doc), base::Error);
  // The parser keeps the last of two equal keys while it builds the object, so the value reader
  // sees only event_id "b" and cannot notice the repetition.
  const auto v = boost::json::parse(doc);
  EXPECT_EQ(read_envelope_value(v).header->event_id, "b");
  // Repeated unknown keys are skipped by both.
  const std::string unknown = R"({"header":{"x":1,"x":2,"event_id":"a"}})";
  EXPECT_EQ(read_envelope(unknown).header->event_id, "a");
  EXPECT_EQ(read_envelope_value(boost::json::parse(unknown)).header->event_id, "a");
}

TEST(FeishuRecords, NestingDeeperThan64LevelsIsRefused) {
  std::string deep = R"({"header":{"x":)";
  // 70 arrays inside the two enclosing objects make 72 levels, past the limit of 64. They hang
  // under the unknown key x, so the limit has to hold in skipped content too.
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  deep += "}}";
  EXPECT_THROW(read_envelope(deep), base::Error);
  // Three arrays in two objects, five levels: skipping nested unknown content is fine in itself.
  std::string shallow = R"({"header":{"x":[[[]]]}})";
  EXPECT_NO_THROW(read_envelope(shallow));
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

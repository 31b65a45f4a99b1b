// The webhook records read from raw bodies: what is accepted, and the
// reader's exact text for each refusal.
#include "gateway/src/adapters/line/records.hpp"

#include <gtest/gtest.h>

namespace velmar::gateway::adapters::line {
namespace {

// Returns the reader's message, or an empty string when the body is accepted. Only ReadError is
// caught, so any other exception leaves the helper and fails the calling test.
std::string refusal(std::string_view body) {
  try {
    (void)read_line_webhook_body(body);
  } catch (const records::ReadError& e) {
    return e.message();
  }
  return "";
}

// Unlisted keys sit at the top level (`x`, holding nested values) and inside the source (`extra`),
// so the reader has to skip whole values and still find the listed keys after them.
TEST(LineRecords, AFullEventReadsEveryListedKeyAndSkipsTheOthers) {
  const auto body = read_line_webhook_body(R"({"destination":"U0","x":[1,{"y":2}],"events":[
    {"type":"message","mode":"active","replyToken":"rt","webhookEventId":"W",
     "source":{"type":"group","groupId":"G","userId":"U","extra":{"a":1}},
     "message":{"id":"m1","type":"text","text":"hi @bot","quoteToken":"q",
       "mention":{"mentionees":[{"index":3,"length":4,"userId":"U9","isSelf":true},{"type":"all"}]},
       "contentProvider":{"type":"line","originalContentUrl":null}}}]})");
  // Fatal, because the next line indexes the first event. The later ASSERT lines guard optional
  // values in the same way before they are dereferenced.
  ASSERT_EQ(body.events.size(), 1u);
  const auto& e = body.events[0];
  EXPECT_EQ(e.type, "message");
  EXPECT_EQ(e.reply_token.value_or(""), "rt");
  ASSERT_TRUE(e.source);
  EXPECT_EQ(e.source->type, "group");
  EXPECT_EQ(e.source->group_id.value_or(""), "G");
  EXPECT_EQ(e.source->user_id.value_or(""), "U");
  EXPECT_FALSE(e.source->room_id);
  ASSERT_TRUE(e.message && e.message->mention);
  EXPECT_EQ(e.message->text.value_or(""), "hi @bot");
  ASSERT_EQ(e.message->mention->mentionees.size(), 2u);
  EXPECT_TRUE(e.message->mention->mentionees[0].is_self);
  EXPECT_EQ(e.message->mention->mentionees[0].user_id.value_or(""), "U9");
  // The second mentionee has only a type, so its missing flag must read as false and its missing
  // user id as no value. An explicit null flag is different: the refusal table below expects an
  // error for it.
  EXPECT_FALSE(e.message->mention->mentionees[1].is_self) << "an absent isSelf not read as false";
  EXPECT_FALSE(e.message->mention->mentionees[1].user_id);
  ASSERT_TRUE(e.message->content_provider);
  EXPECT_FALSE(e.message->content_provider->original_content_url) << "null not read as absent";
}

// Each case pairs a body with the start of the expected message: the path, what was found and the
// position. The path is left out when the fault is in the outermost object, as with a missing
// `events`.
TEST(LineRecords, RefusalsNameThePathTheFoundValueAndThePlace) {
  struct Case {
    const char* fault;
    std::string body;
    std::string text;  // "" : accepted
  };
  // Columns count from 1 and point at the last byte read. In the body with `[["message"]]` the
  // inner bracket is byte 12, so a wrong container is reported where it opens. A missing field is
  // reported at the closing brace of its object, for example column 29 for the event without a
  // type, and a duplicate at the closing quote of the second key, column 35. A wrong scalar is
  // reported at its end: null and "true" start at the same byte, 99, and give columns 102 and 104.
  const std::vector<Case> cases = {
      {"isSelf given as a string accepted",
       R"({"events":[{"type":"message","message":{"id":"1","type":"text","mention":{"mentionees":[{"isSelf":"true"}]}}}]})",
       "events[0].message.mention.mentionees[0].isSelf: invalid type: string \"true\", expected a boolean at line 1 "
       "column 104"},
      {"a null isSelf read as false",
       R"({"events":[{"type":"message","message":{"id":"1","type":"text","mention":{"mentionees":[{"isSelf":null}]}}}]})",
       "events[0].message.mention.mentionees[0].isSelf: invalid type: null, expected a boolean at line 1 column 102"},
      {"an event without type accepted", R"({"events":[{"replyToken":"r"}]})",
       "events[0]: missing field `type` at line 1 column 29"},
      {"a body without events accepted", R"({})", "missing field `events` at line 1 column 2"},
      {"a listed key given twice accepted", R"({"events":[{"type":"message","type":"follow"}]})",
       "events[0]: duplicate field `type` at line 1 column 35"},
      {"an event given as an array accepted", R"({"events":[["message"]]})",
       "events[0]: invalid type: sequence, expected struct LineEvent at line 1 column 12"},
      {"a source given as an array accepted", R"({"events":[{"type":"message","source":["user"]}]})",
       "events[0].source: invalid type: sequence, expected struct LineSource at line 1 column 39"},
      {"a message id given as a number accepted",
       R"({"events":[{"type":"message","message":{"id":1,"type":"text"}}]})",
       "events[0].message.id: invalid type: integer `1`, expected a string at line 1 column 46"},
      {"mention without mentionees accepted",
       R"({"events":[{"type":"message","message":{"id":"1","type":"text","mention":{}}}]})",
       "events[0].message.mention: missing field `mentionees` at line 1 column 75"},
      {"unknown keys at every level refused", R"({"a":{"b":[null]},"events":[{"type":"t","z":{"q":1}}],"c":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string got = refusal(c.body);
    // An accepted body needs its own exact comparison, because an empty prefix would match every
    // message in the branch below.
    if (c.text.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Only the start is compared, so the message may carry more text after the column. A message
      // shorter than the expected text still fails, since substr then returns all of it.
      EXPECT_EQ(got.substr(0, c.text.size()), c.text);
    }
  }
}

TEST(LineRecords, AFoundStringIsCutTo64BytesInTheErrorText) {
  // The two bytes of the accented letter are bytes 64 and 65, so a plain cut at 64 would split it
  // and leave invalid UTF-8 in the message. The expected text keeps 63 bytes and then adds the
  // three-byte ellipsis.
  const std::string long_text = std::string(63, 'a') + "\xc3\xa9" + std::string(40, 'b');
  const std::string got = refusal(R"({"events":[{"type":"message","message":{"id":"1","type":"text","mention":{"mentionees":[{"isSelf":")" +
                                  long_text + R"("}]}}}]})");
  // 63 bytes and a two-byte character: the cut falls before the character.
  EXPECT_NE(got.find("string \"" + std::string(63, 'a') + "\xe2\x80\xa6\", expected a boolean"), std::string::npos)
      << got;
  EXPECT_EQ(got.find("bbbb"), std::string::npos) << "the string logged past 64 bytes";
}

// Every body here must end in a ReadError, since refusal() catches nothing else. They cover plain
// text, characters after the end, nesting, a byte that is not UTF-8 and an empty body.
TEST(LineRecords, SyntaxFaultsAreRefusedWithoutACrash) {
  // This body is well-formed and its event has a type, so the 100 nested arrays are the only
  // ground for refusing it. It shows that the depth limit also holds inside a value that is
  // skipped.
  const std::string deep = R"({"events":[{"type":"t","x":)" + std::string(100, '[') + std::string(100, ']') + "}]}";
  // With 10,000 levels, a reader that recursed without a limit could exhaust the stack instead of
  // reporting an error.
  const std::string bomb = std::string(10'000, '[') + std::string(10'000, ']');
  for (const std::string& body : {std::string("not json"), std::string(R"({"events":[]} x)"), deep, bomb,
                                  std::string("{\"events\":[{\"type\":\"\xff\"}]}"), std::string()}) {
    // The trace is cut to 40 bytes because the largest body is 20,000 bytes long.
    SCOPED_TRACE(body.substr(0, 40));
    EXPECT_NE(refusal(body), "");
  }
  // The counterpart of the ` x` case above: blanks may follow the closing brace, other characters
  // may not.
  EXPECT_EQ(refusal(R"({"events":[]}   )"), "") << "trailing white space refused";
}

}  // namespace
}  // namespace velmar::gateway::adapters::line

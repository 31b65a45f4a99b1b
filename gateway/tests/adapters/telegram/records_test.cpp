/*
 * Feeds JSON bodies to read_update and checks both ways it can end. One table holds bodies that
 * must throw records::ReadError, compared by path and reason; the other test reads bodies that
 * must pass and looks at the fields. Objects and positional arrays are covered in both.
 */
#include "gateway/src/adapters/telegram/records.hpp"

#include <gtest/gtest.h>

namespace velmar::gateway::adapters::telegram {
namespace {

// Prefixes a message body with the keys every message needs.
std::string message(const std::string& rest) {
  // The rest starts with a comma, because it lands right after the closing brace of chat; the two
  // braces added at the end close the message and the update.
  return R"({"message":{"message_id":1,"chat":{"id":2,"type":"private"})" + rest + "}}";
}

TEST(TelegramRecords, RefusalsNameTheFailingValue) {
  struct Case {
    std::string body;
    std::string reason;  // path and reason, without the place
    const char* fault;
  };
  // The message arrays show how length is counted: three elements stop at the fourth place, the
  // sender, and give 3, while six run past the three lists in places seven to nine, which default
  // to empty, and give 9.
  const std::vector<Case> cases = {
      {R"({"message":{"message_id":1}})", "message: missing field `chat`", "a message without chat read"},
      {R"({"message":{"message_id":1,"chat":{"id":2}}})", "message.chat: missing field `type`",
       "a chat without type read"},
      {message(R"(,"from":{"id":3,"first_name":"a"})"), "message.from: missing field `is_bot`",
       "a sender without is_bot read"},
      {message(R"(,"photo":null)"), "message.photo: invalid type: null, expected a sequence",
       "a null photo list read as empty"},
      {message(R"(,"text":"a","text":"a")"), "message: duplicate field `text`", "a repeated text taken"},
      {message(R"(,"entities":[{"type":"mention","offset":-1,"length":2}])"),
       "message.entities[0].offset: invalid value: integer `-1`, expected u64", "a negative offset taken"},
      {message(R"(,"photo":[{"file_id":"a","width":1.5,"height":1}])"),
       "message.photo[0].width: invalid type: floating point `1.5`, expected u32", "a fractional width taken"},
      {message(R"(,"photo":[{"file_id":"a","width":1,"height":1},{"file_id":"b","width":1}])"),
       "message.photo[1]: missing field `height`", "a photo without height read"},
      {message(R"(,"photo":[{"file_id":"a","width":4294967296,"height":1}])"),
       "message.photo[0].width: invalid value: integer `4294967296`, expected u32", "a side above u32 taken"},
      {R"({"message":"hi"})", "message: invalid type: string \"hi\", expected struct TelegramMessage",
       "a text read as a message"},
      {R"({"message":[1,null,{"id":2,"type":"p"}]})",
       "message: invalid length 3, expected struct TelegramMessage with 12 elements", "a short array read"},
      {R"({"message":[1,null,{"id":2,"type":"p"},null,null,null]})",
       "message: invalid length 9, expected struct TelegramMessage with 12 elements",
       "the defaulted lists not counted past the end of the array"},
      {R"([])", "invalid length 0, expected struct TelegramUpdate with 1 element", "an empty update array read"},
  };
  for (const auto& c : cases) {
    try {
      (void)read_update(c.body);
      // Reached when nothing was thrown; it records the failure without leaving the loop, so the
      // remaining cases still run.
      ADD_FAILURE() << c.fault;
    } catch (const records::ReadError& e) {
      EXPECT_EQ(e.kind(), records::ReadError::Kind::Shape) << c.fault;
      // An empty path means the update itself was refused, as with `[]`; the reason then stands
      // without a leading colon.
      const std::string got = e.path().empty() ? e.reason() : e.path() + ": " + e.reason();
      EXPECT_EQ(got, c.reason) << c.fault;
    }
  }
}

TEST(TelegramRecords, WhatIsSkippedAndWhatIsEmpty) {
  EXPECT_FALSE(read_update(R"({"update_id":5})").message) << "an update with only its id has a message";
  EXPECT_FALSE(read_update(R"({"message":null})").message);
  EXPECT_FALSE(read_update(R"({"callback_query":{"id":"1"},"Message":{"x":1}})").message)
      << "a key differing in case taken for message";
  // Repeated unknown keys pass although a repeated `text` is refused, and a null sender counts as
  // absent although a null photo list is refused.
  const auto u = read_update(message(R"(,"zz":1,"zz":2,"from":null,"caption":"c")"));
  ASSERT_TRUE(u.message) << "repeated unknown keys refused";
  EXPECT_FALSE(u.message->from);
  EXPECT_TRUE(u.message->photo.empty() && u.message->entities.empty() && u.message->caption_entities.empty());
  EXPECT_EQ(u.message->caption, std::optional<std::string>("c"));
  // The ninth place is the photo list, and its entry holds file id, width and height in that
  // order, so the height is 2.
  const auto arr = read_update(R"([[7,null,[2,"private",null],null,"t",null,[],[],[["f",1,2]],null,null,null]])");
  ASSERT_TRUE(arr.message) << "the array form refused";
  EXPECT_EQ(arr.message->message_id, 7);
  ASSERT_EQ(arr.message->photo.size(), 1u);
  EXPECT_EQ(arr.message->photo[0].height, 2u);
}

}  // namespace
}  // namespace velmar::gateway::adapters::telegram

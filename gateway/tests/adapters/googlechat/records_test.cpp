#include "gateway/src/adapters/googlechat/records.hpp"

#include <gtest/gtest.h>

#include "gateway/src/records/reader.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

std::string envelope_error(std::string_view body) {
  try {
    read_envelope(body);
  } catch (const records::ReadError& e) {
    return e.message();
  }
  return "";
}

TEST(GchatRecords, EnvelopeRefusalsNameTheRecordAndTheKey) {
  struct Case {
    const char* fault;
    std::string body;
    std::string error_start;  // "" when it reads
  };
  const std::vector<Case> cases = {
      {"an empty object refused", "{}", ""},
      {"a message without name accepted", R"({"message":{"text":"hi"}})", "message: missing field `name`"},
      {"a user without type accepted", R"({"user":{"name":"users/1","displayName":"A"}})",
       "user: missing field `type`"},
      {"a user without type accepted inside chat",
       R"({"chat":{"user":{"name":"users/1","displayName":"A"}}})", "chat.user: missing field `type`"},
      {"a null attachment list taken as empty", R"({"message":{"name":"m","attachment":null}})",
       "message.attachment: invalid type: null, expected a sequence"},
      {"a string taken as a user", R"({"user":"users/1"})",
       "user: invalid type: string \"users/1\", expected struct GoogleChatUser"},
      {"a repeated message taken last", R"({"message":{"name":"a"},"message":{"name":"b"}})",
       "duplicate field `message`"},
      {"a repeated key inside the message taken", R"({"message":{"name":"a","text":"x","text":"y"}})",
       "message: duplicate field `text`"},
      {"a number taken as text", R"({"message":{"name":"m","text":5}})",
       "message.text: invalid type: integer `5`, expected a string"},
      {"an unknown key not skipped", R"({"space":{"name":"spaces/a","type":"ROOM","extra":{"deep":[1,{"x":null}]}}})",
       ""},
      {"an unknown key refused when repeated", R"({"x":1,"x":2})", ""},
      {"a null text refused", R"({"message":{"name":"m","text":null}})", ""},
      {"nesting beyond 64 levels accepted", std::string(R"({"x":)") + std::string(70, '[') + std::string(70, ']') + "}",
       "nesting deeper than 64 levels"},
      {"invalid UTF-8 accepted", "{\"message\":{\"name\":\"m\xff\"}}", "syntax error"},
      {"trailing bytes accepted", "{} {}", "extra data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string err = envelope_error(c.body);
    if (c.error_start.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    }
  }
}

TEST(GchatRecords, EnvelopeMembersAreRead) {
  const auto e = read_envelope(R"({"chat":{"user":{"name":"users/1","displayName":"Ann","type":"HUMAN"},
    "messagePayload":{"space":{"name":"spaces/S"},"message":{"name":"spaces/S/messages/M","argumentText":" hi",
    "text":"@bot hi","thread":{"name":"spaces/S/threads/T"},"sender":{"name":"users/2","displayName":"Bo","type":"BOT"},
    "attachment":[{"name":"a","contentName":"c.png","contentType":"image/png","source":"UPLOADED_CONTENT",
    "attachmentDataRef":{"resourceName":"r1"},"driveDataRef":{"driveFileId":"d1"}}]}}}})");
  ASSERT_TRUE(e.chat && e.chat->user && e.chat->message_payload && e.chat->message_payload->message);
  EXPECT_EQ(e.chat->user->display_name, "Ann");
  const auto& m = *e.chat->message_payload->message;
  EXPECT_EQ(m.argument_text, " hi");
  EXPECT_EQ(m.text, "@bot hi");
  EXPECT_EQ(m.thread->name, "spaces/S/threads/T");
  EXPECT_EQ(m.sender->type, "BOT");
  ASSERT_EQ(m.attachment.size(), 1u);
  EXPECT_EQ(m.attachment[0].attachment_data_ref->resource_name, "r1");
  EXPECT_EQ(m.attachment[0].drive_data_ref->drive_file_id, "d1");
  EXPECT_EQ(e.chat->message_payload->space->type, std::nullopt);
  EXPECT_TRUE(read_envelope(R"({"message":{"name":"m"}})").message->attachment.empty());
}

TEST(GchatRecords, KeySet) {
  const auto set = read_jwks(R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQAB","alg":"RS256","use":"sig"},
                                          {"kid":"k2","kty":"RSA","n":"AQ","e":"AQAB"}]})");
  ASSERT_EQ(set.keys.size(), 2u);
  EXPECT_EQ(set.keys[0].kid, std::nullopt);
  EXPECT_EQ(set.keys[1].kid, "k2");
  struct Case {
    const char* fault;
    std::string body;
    std::string error_start;
  };
  for (const Case& c : std::vector<Case>{
           {"a set without keys accepted", R"({"other":[]})", "missing field `keys`"},
           {"a key without n accepted", R"({"keys":[{"kty":"RSA","e":"AQAB"}]})", "keys[0]: missing field `n`"},
           {"an object taken as the key list", R"({"keys":{}})", "keys: invalid type: map, expected a sequence"},
           {"a key that is no object accepted", R"({"keys":[1]})", "keys[0]: invalid type: integer `1`, expected struct JwkKey"},
       }) {
    SCOPED_TRACE(c.fault);
    try {
      read_jwks(c.body);
      ADD_FAILURE() << "read";
    } catch (const records::ReadError& e) {
      EXPECT_TRUE(e.message().starts_with(c.error_start)) << e.message();
    }
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat

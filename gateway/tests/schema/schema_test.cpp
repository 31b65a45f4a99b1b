/*
 * Pins the JSON text that the gateway writes for events and responses, and checks that the core
 * reader gets the same fields back. Events are built with GatewayEvent::create, changed field by
 * field, then passed to write_event. The first tests compare text exactly, which fixes key order
 * and which keys are left out when empty; the later ones compare the parsed records. Ids are
 * random, so expected text takes the id from the event itself.
 */
#include "gateway/src/schema/schema.hpp"

#include <regex>
#include <set>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/src/gateway/wire.hpp"
#include "gateway/tests/schema/event_parts.hpp"

namespace velmar::gateway::schema {
namespace {

namespace bj = boost::json;
using namespace std::chrono;

using fixture::channel;
using fixture::sender;

TEST(GatewayEventWriter, MinimalEventWritesExactlyTheAlwaysKeys) {
  // A manual clock fixes the time, so the timestamp can be compared literally: three digits of
  // milliseconds and a +00:00 offset, not Z.
  base::time::ManualClock clock(base::time::SystemTime{sys_days{year{2024} / 5 / 6}} + hours{7} + milliseconds{123},
                                base::time::SteadyTime{});
  GatewayEvent e = GatewayEvent::create(clock, "telegram", channel(), sender(), "hi", "m1", {});
  EXPECT_EQ(e.timestamp, "2024-05-06T07:00:00.123+00:00");
  // The pattern is evt_ followed by a version 4 UUID, whose third group starts with 4 and whose
  // fourth starts with 8, 9, a or b.
  ASSERT_TRUE(std::regex_match(e.event_id, std::regex("evt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // A null thread_id and an empty mentions list are still written, while leading_text,
  // attachments, mcp_servers and session_meta have no key at all when unset.
  EXPECT_EQ(write_event(e),
            R"({"schema":"velmar.gateway.event.v1","event_id":")" + e.event_id +
                R"(","timestamp":"2024-05-06T07:00:00.123+00:00","platform":"telegram","event_type":"message","channel":{"id":"c1","type":"group","thread_id":null},"sender":{"id":"u1","name":"ann","display_name":"Ann","is_bot":false},"content":{"type":"text","text":"hi"},"mentions":[],"message_id":"m1"})");
  std::set<std::string> ids;
  // The set drops duplicates, so a size of 100 means no id was repeated.
  for (int i = 0; i < 100; ++i) ids.insert(GatewayEvent::create("p", channel(), sender(), "", "", {}).event_id);
  EXPECT_EQ(ids.size(), 100u);
  // Four characters of prefix and 36 of UUID make 40.
  for (const auto& id : ids) EXPECT_EQ(id.size(), 40u);
}

TEST(GatewayEventWriter, AttachmentsMetadataAndResponses) {
  GatewayEvent e = GatewayEvent::create("acp", channel(), sender(), "x", "", {"bot"});
  e.channel.thread_id = "t";
  e.channel.mcp_servers = {bj::object{{"name", "fs"}, {"args", bj::array{1, "a/b"}}}};
  e.channel.session_meta = bj::object{{"k", nullptr}};
  e.leading_text = {"one"};
  Attachment full{"image", "a.png", "image/png", "AAAA", 3, std::string("/in/a.png"), std::nullopt};
  // Empty data, path and status must all leave their keys out, yet a size of 0 is still written.
  Attachment empty_data{"audio", "v.ogg", "audio/ogg", "", 0, std::nullopt, std::nullopt};
  e.content.attachments = {full, empty_data, Attachment::rejected("text_file", "t.txt", "text/plain", 9, "size exceeded: 9 exceeds 1")};
  const std::string text = write_event(e);
  EXPECT_NE(text.find(R"("channel":{"id":"c1","type":"group","thread_id":"t","mcp_servers":[{"name":"fs","args":[1,"a/b"]}],"session_meta":{"k":null}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"type":"image","filename":"a.png","mime_type":"image/png","data":"AAAA","size":3,"path":"/in/a.png"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"({"type":"audio","filename":"v.ogg","mime_type":"audio/ogg","size":0})"), std::string::npos);
  EXPECT_NE(text.find(R"({"type":"text_file","filename":"t.txt","mime_type":"text/plain","size":9,"status":"size exceeded: 9 exceeds 1"})"),
            std::string::npos);
  // Checking the end of the text fixes the order: leading_text comes last, after a message_id that
  // is written even when empty.
  EXPECT_TRUE(text.ends_with(R"("mentions":["bot"],"message_id":"","leading_text":["one"]})"));

  // Unlike an attachment's absent fields, the three optional fields of a response are written as
  // null.
  GatewayResponse r;
  r.request_id = "req_1";
  EXPECT_EQ(write_response(r),
            R"({"schema":"velmar.gateway.response.v1","request_id":"req_1","success":false,"thread_id":null,"message_id":null,"error":null})");
  r.success = true;
  r.message_id = "9";
  EXPECT_EQ(write_response(r),
            R"({"schema":"velmar.gateway.response.v1","request_id":"req_1","success":true,"thread_id":null,"message_id":"9","error":null})");
  const auto back = core::gateway::parse_gateway_response(write_response(r));
  EXPECT_TRUE(back.success);
  EXPECT_EQ(back.message_id, "9");
  EXPECT_FALSE(back.thread_id);
}

// Every shape the writer produces reads back field for field, and its
// escapes are boost::json's own.
TEST(GatewayEventWriter, RoundTripsThroughTheCoreReader) {
  std::string tricky = "q\"b\\s/ \b\f\n\r\t\x01\x1f\x7f é 𝄞";
  // The three bits of shape switch three groups of fields on or off, giving all eight
  // combinations. Shape 5, for example, sets the thread and the ACP fields but no attachments.
  for (int shape = 0; shape < 8; ++shape) {
    GatewayEvent e = GatewayEvent::create("telegram", channel(), sender(), tricky, "m" + std::to_string(shape), {});
    if (shape & 1) {
      e.channel.thread_id = tricky;
      e.mentions = {tricky, ""};
      e.leading_text = {"a", tricky};
    }
    if (shape & 2) {
      // The size is the largest 64-bit unsigned value, which would be changed by a detour through
      // a signed integer or a double.
      e.content.attachments = {Attachment{"image", tricky, "m", "QUJD", 18446744073709551615u, tricky, std::nullopt},
                               Attachment::rejected("audio", tricky, "audio/ogg", 0, tricky)};
    }
    if (shape & 4) {
      e.platform = "acp";
      e.event_type = "session_cancel";
      e.sender.is_bot = true;
      e.channel.mcp_servers = {bj::value(bj::object{{"x", tricky}}), bj::value(3)};
      e.channel.session_meta = bj::value(bj::array{tricky});
    }
    const std::string text = write_event(e);
    const auto r = core::gateway::parse_gateway_event(text);
    EXPECT_EQ(r.schema, e.schema);
    EXPECT_EQ(r.event_id, e.event_id);
    EXPECT_EQ(r.timestamp, e.timestamp);
    EXPECT_EQ(r.platform, e.platform);
    EXPECT_EQ(r.event_type, e.event_type);
    EXPECT_EQ(r.channel.id, e.channel.id);
    EXPECT_EQ(r.channel.type, e.channel.type);
    // Both sides are optionals, so an absent thread must come back absent rather than as an empty
    // string.
    EXPECT_EQ(r.channel.thread_id, e.channel.thread_id);
    EXPECT_EQ(r.channel.mcp_servers, e.channel.mcp_servers);
    EXPECT_EQ(r.channel.session_meta, e.channel.session_meta);
    EXPECT_EQ(r.sender.id, e.sender.id);
    EXPECT_EQ(r.sender.is_bot, e.sender.is_bot);
    EXPECT_EQ(r.content.text, e.content.text);
    // This has to stop the test on a mismatch, because the loop indexes both lists by the same
    // position.
    ASSERT_EQ(r.content.attachments.size(), e.content.attachments.size());
    for (std::size_t i = 0; i < r.content.attachments.size(); ++i) {
      const auto& a = r.content.attachments[i];
      const auto& b = e.content.attachments[i];
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.filename, b.filename);
      EXPECT_EQ(a.data, b.data);
      EXPECT_EQ(a.size, b.size);
      EXPECT_EQ(a.path, b.path);
      EXPECT_EQ(a.status, b.status);
    }
    EXPECT_EQ(r.mentions, e.mentions);
    EXPECT_EQ(r.message_id, e.message_id);
    EXPECT_EQ(r.leading_text, e.leading_text);
    // The same document held as a boost::json value serialises identically.
    EXPECT_EQ(bj::serialize(bj::parse(text)), text);
  }
}

TEST(GatewayEventWriter, InvalidUtf8BecomesReplacementCharacters) {
  // The two bad bytes are replaced one by one, which gives two U+FFFD; the lone lead byte in the
  // sender's name gives one. The text around them is kept.
  GatewayEvent e = GatewayEvent::create("telegram", channel(), sender(), "bad \xff\xfe end", "", {});
  e.sender.name = "\xc3";
  const auto r = core::gateway::parse_gateway_event(write_event(e));
  EXPECT_EQ(r.content.text, "bad \xef\xbf\xbd\xef\xbf\xbd end");
  EXPECT_EQ(r.sender.name, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmar::gateway::schema

/*
 * Checks the line-based JSON-RPC layer: what is accepted as a message, how it is classed, what is
 * written back, and how errors and session ids are worded for display. Reading is strict about the
 * envelope and lenient about the payload inside it. Writing has a fixed key order for the envelope
 * and sorted keys below it, so expected lines are compared as whole strings. The closing test
 * holds the UTF-8 repair function against a plain decoder kept here as the reference.
 */
#include "core/src/acp/protocol.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/text/utf8.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/acp/redact.hpp"
#include "base/json/write.hpp"

namespace velmar::core::acp {
namespace {

enum class Kind { Unreadable, Request, Notification, Response };

// The empty case must come first, since the later checks dereference the message. Response is what
// remains, so a reply carrying an error falls there as well.
Kind kind_of(const std::optional<JsonRpcMessage>& m) {
  if (!m) return Kind::Unreadable;
  if (m->is_request()) return Kind::Request;
  if (m->is_notification()) return Kind::Notification;
  return Kind::Response;
}

TEST(ReadMessage, ClassifiesLinesAndRefusesMalformedRecords) {
  struct Case {
    const char* line;
    Kind kind;
    const char* fault;
  };
  // The id and method decide the class: both make a request, a method alone a notification. A null
  // id counts as absent, so that message becomes a notification. Duplicate keys are refused at the
  // top level and inside error, where they would make the envelope ambiguous, but tolerated inside
  // a result.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":null})", Kind::Response, "null result must read as absent"},
      {R"({"id":"abc","method":"x","params":{}})", Kind::Request, "string ids are requests"},
      {R"({"method":"session/update","params":{},"extra":1})", Kind::Notification, "unknown keys ignored"},
      {R"({"id":null,"method":"m"})", Kind::Notification, "null id reads as absent"},
      {R"({"id":1,"error":{"message":"x"}})", Kind::Unreadable, "error without code"},
      {R"({"id":1,"error":{"code":1.5,"message":"x"}})", Kind::Unreadable, "fractional code"},
      {R"({"id":1,"error":{"code":9223372036854775808,"message":"x"}})", Kind::Unreadable, "code beyond int64"},
      {R"({"id":1,"error":{"code":1}})", Kind::Unreadable, "error without message"},
      {R"({"id":1,"error":"boom"})", Kind::Unreadable, "error not an object"},
      {R"({"id":1,"id":2})", Kind::Unreadable, "duplicate top-level key"},
      {R"({"id":1,"error":{"code":1,"code":2,"message":"m"}})", Kind::Unreadable, "duplicate key in error"},
      {R"({"id":1,"result":{"a":1,"a":2}})", Kind::Response, "nested duplicates keep the last"},
      {R"({"method":5})", Kind::Unreadable, "method not a string"},
      {R"([1,2])", Kind::Unreadable, "not an object"},
      {R"(plain text)", Kind::Unreadable, "not JSON"},
      {R"({"id":1,"result":{}} trailing)", Kind::Unreadable, "trailing garbage"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(read_message(c.line)), c.kind) << c.fault << ": " << c.line;

  auto nested = read_message(R"({"id":1,"result":{"a":1,"a":2}})");
  ASSERT_TRUE(nested);
  // The later of two equal keys wins, as the table's "keep the last" says; the table itself
  // compares only the class.
  EXPECT_EQ(nested->result->at("a").as_int64(), 2);
  auto no_data = read_message(R"({"id":1,"error":{"code":-32603,"message":"x","data":null}})");
  ASSERT_TRUE(no_data && no_data->error);
  // A null data reads as no data, so later code has one absent state to handle.
  EXPECT_FALSE(no_data->error->data);
}

TEST(ReadMessage, DepthLimitAndNumericIds) {
  // With the enclosing object this makes 130 levels, which is refused; the 120 brackets below make
  // 121, which is accepted. The exact limit lies between and is not fixed by this test.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  EXPECT_FALSE(read_message(R"({"id":1,"result":)" + deep + "}"));
  std::string ok(120, '[');
  ok += std::string(120, ']');
  EXPECT_TRUE(read_message(R"({"id":1,"result":)" + ok + "}"));

  struct Case {
    const char* id;
    std::optional<std::uint64_t> numeric;
  };
  // Only a non-negative integer that fits 64 bits is numeric. 18446744073709551615 is the largest
  // such value and one more yields none. The string "7" must not match a request numbered 7, and
  // 1.0 does not count as an integer.
  const Case ids[] = {{"7", 7}, {"\"7\"", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt},
                      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : ids) {
    // The id is pasted in as raw JSON text, so quotes and number forms reach the parser unchanged.
    // The message itself stays readable even when the id has no numeric form.
    auto m = read_message(std::string(R"({"id":)") + c.id + R"(,"result":1})");
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->numeric_id(), c.numeric) << c.id;
  }
}

TEST(JsonRpcError, DataMessageRules) {
  auto dm = [](const char* data) {
    JsonRpcError e{-32603, "Internal error", boost::json::parse(data)};
    return e.data_message();
  };
  // A blank string gives no message, but one with content is returned with its surrounding spaces,
  // not trimmed.
  EXPECT_EQ(dm(R"("  ")"), std::nullopt);
  EXPECT_EQ(dm(R"(" x ")"), " x ");
  // A blank message gives way to details. A message that is not a string is no message either, and
  // with no details to use the whole object is shown as JSON.
  EXPECT_EQ(dm(R"({"message":"  ","details":"d"})"), "d");
  EXPECT_EQ(dm(R"({"message":42})"), R"({"message":42})");
  // Empty containers and bare numbers say nothing useful to a reader, so they yield no text.
  EXPECT_EQ(dm("[]"), std::nullopt);
  EXPECT_EQ(dm("17"), std::nullopt);
  EXPECT_EQ(dm("{}"), std::nullopt);
  // {"k":"...."} with 501 characters in all (é counts as one character).
  std::string body(501 - 8, 'e');
  body[0] = '\xc3';
  body.insert(1, "\xa9");
  auto text = dm(("{\"k\":\"" + body + "\"}").c_str());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\u2026"));
  // Cutting by characters keeps 500 of them in 501 bytes, and the ellipsis adds 3, giving 504. A
  // cut by bytes would give a different size.
  EXPECT_EQ(text->size(), 500 + 1 + 3);  // é is two bytes, … three

  JsonRpcError e{-32603, "Internal error", boost::json::parse(R"({"details":"boom"})")};
  EXPECT_EQ(e.display(), "JSON-RPC error -32603: Internal error \u2014 boom");
  e.data.reset();
  EXPECT_EQ(e.display(), "JSON-RPC error -32603: Internal error");
  // What is relayed carries the code and message only; data may hold private content and is left
  // out.
  JsonRpcError relayed{-32000, "m", boost::json::parse(R"({"secret":"x"})")};
  EXPECT_EQ(boost::json::serialize(relayed.relay_data()), R"({"code":-32000,"message":"m"})");
}

TEST(Writers, FixedOrderRecordsAndSortedGenericObjects) {
  // Absent params leave the key out instead of writing null.
  EXPECT_EQ(JsonRpcRequest::make(1, "x", std::nullopt).to_line(), R"({"jsonrpc":"2.0","id":1,"method":"x"})");
  auto params = boost::json::parse(R"({"z":1,"a":{"y":2,"b":[{"d":1,"c":2}]}})");
  // The envelope keeps jsonrpc, id, method, params in that order, while the params are sorted at
  // every level, including objects inside arrays.
  EXPECT_EQ(JsonRpcRequest::make(7, "session/new", params).to_line(),
            R"({"jsonrpc":"2.0","id":7,"method":"session/new","params":{"a":{"b":[{"c":2,"d":1}],"y":2},"z":1}})");
  JsonRpcResponse r{"2.0", "abc", boost::json::parse(R"({"outcome":{"outcome":"cancelled"}})")};
  EXPECT_EQ(r.to_line(), R"({"jsonrpc":"2.0","id":"abc","result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_EQ(base::json::to_sorted_json(ContentBlock::image("image/png", "AAA=").to_json()),
            R"({"data":"AAA=","mimeType":"image/png","type":"image"})");
  EXPECT_EQ(base::json::to_sorted_json(ContentBlock::text("héllo\n").to_json()), "{\"text\":\"h\u00e9llo\\n\",\"type\":\"text\"}");
  EXPECT_EQ(base::json::to_pretty_sorted_json(boost::json::parse(R"({"b":{},"a":[1,{"y":[]}]})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"y\": []\n    }\n  ],\n  \"b\": {}\n}");
}

// An agent's 1e400 reads as infinity; what the broker writes back from it is
// still JSON (null in its place), in every writer.
TEST(Writers, NumbersBeyondADoubleAreWrittenAsNull) {
  // The largest double is about 1.8e308, so 1e400 overflows. 0e400 is expected to come out as null
  // too, although its mathematical value is zero.
  const auto m = read_message(R"({"jsonrpc":"2.0","id":5,"method":"session/request_permission","params":{"big":1e400,"z":0e400,"ok":[-1e400,2]}})");
  ASSERT_TRUE(m && m->params);
  EXPECT_EQ(JsonRpcRequest::make(1, "x", m->params).to_line(),
            R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"big":null,"ok":[null,2],"z":null}})");
  JsonRpcResponse r{"2.0", 5, *m->params};
  EXPECT_EQ(r.to_line(), R"({"jsonrpc":"2.0","id":5,"result":{"big":null,"ok":[null,2],"z":null}})");
  EXPECT_EQ(base::json::to_pretty_sorted_json(boost::json::parse("[1e400]")), "[\n  null\n]");
  const auto err = read_message(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":"m","data":{"n":[1e400]}}})");
  ASSERT_TRUE(err && err->error);
  // The data text is JSON built from the parsed value, so it needs the same replacement as the
  // line writers.
  EXPECT_EQ(err->error->data_message(), R"({"n":[null]})");
}

TEST(Errors, DisplayTexts) {
  EXPECT_EQ(std::string(AcpRequestError::timeout("session/new").what()), "timeout waiting for session/new response");
  // The second argument does not show up in the text, so a caller who wants it displayed must
  // fetch it separately.
  EXPECT_EQ(std::string(AcpRequestError::connection_closed("initialize", "tail").what()),
            "connection closed waiting for initialize");
  EXPECT_EQ(std::string(SessionStartError::pool_exhausted(100000).what()), "pool exhausted (100000 sessions)");
  auto spawn = SessionStartError::spawn("/no/such agent", base::Error("No such file or directory"));
  EXPECT_EQ(std::string(spawn.what()), "failed to spawn /no/such agent: No such file or directory");
  // Wrapping a request error keeps its text unchanged; the kind is what tells a caller where it
  // came from.
  auto req = SessionStartError::request(AcpRequestError::timeout("initialize"));
  EXPECT_EQ(std::string(req.what()), "timeout waiting for initialize response");
  EXPECT_EQ(req.kind(), SessionStartError::Kind::Request);
}

TEST(RedactSessionIds, PartsWithIdPrefixesBecomeTags) {
  const std::string empty_tag = "#e3b0c442";  // SHA-256 of zero bytes
  EXPECT_EQ(hash_tag(""), empty_tag);
  // Parts are split at colons, and one is replaced only if it starts with acp_ or sess_ and has
  // something after it. A bare prefix holds no id and stays.
  EXPECT_EQ(redact_session_ids("discord:123"), "discord:123");
  EXPECT_EQ(redact_session_ids("slack:"), "slack:");
  EXPECT_EQ(redact_session_ids("acp_"), "acp_");
  EXPECT_EQ(redact_session_ids("sess_"), "sess_");
  // The leading "acp" has no underscore and is kept. In the other two parts the prefix is dropped
  // and only the rest is hashed, so x and not acp_x goes into the tag.
  EXPECT_EQ(redact_session_ids("acp:acp_x:sess_y"), "acp:" + hash_tag("x") + ":" + hash_tag("y"));
  EXPECT_NE(hash_tag("A"), hash_tag("a"));
}

}  // namespace
}  // namespace velmar::core::acp

namespace velmar::core::acp {
namespace {

// The reference: decode code point by code point, a bad sequence as U+FFFD.
std::string lossy_by_code_points(std::string_view text) {
  std::string out;
  // next_code_point moves pos forward itself; the loop ends only because every call consumes at
  // least one byte.
  std::size_t pos = 0;
  while (pos < text.size()) base::text::append_utf8(out, base::text::next_code_point(text, pos));
  return out;
}

TEST(LossyUtf8, EachBadSequenceBecomesOneReplacementCharacter) {
  const std::string ascii_run(40, 'a');
  // The last entry is two adjacent literals because a hex escape takes every hex digit that
  // follows: written as one, the b would join \xFE.
  const std::vector<std::string> cases = {
      "",
      "plain ascii that is longer than one eight-byte word",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",  // 2, 3 and 4 byte characters
      "\xFF",                                   // a byte that starts nothing
      ascii_run + "\xFF" + ascii_run,           // inside a long ASCII run
      "\xC0\xAF",                               // overlong slash
      "\xED\xA0\x80",                           // a surrogate
      "\xF4\x90\x80\x80",                       // above U+10FFFF
      "\xE2\x82",                               // truncated at the end
      "ok\xE2\x82 then more",                   // truncated in the middle
      "\xF0\x9F\x98",                           // truncated four-byte character
      "\x80\x80\x80",                           // lone continuation bytes
      "a\xFF\xFE" "b\xC3",                      // several, then a truncated end
  };
  // The reference decides how many replacement characters a bad sequence gets, so a change to
  // next_code_point moves the expected result too. The validity check does not depend on that
  // comparison.
  for (const auto& text : cases) {
    const std::string got = lossy_utf8(text);
    EXPECT_EQ(got, lossy_by_code_points(text)) << testing::PrintToString(text);
    EXPECT_TRUE(base::text::is_valid_utf8(got)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace velmar::core::acp

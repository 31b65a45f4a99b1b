/*
 * Checks the gateway's JSON wire format both ways: events and responses are read, replies and
 * single JSON strings are written. The event tests start from one complete event and change it by
 * dotted path, so a failure points at a single key. Where the defect lies in the text itself, such
 * as a repeated key or trailing characters, the test goes through the parse functions, because an
 * already built JSON value can't show it. The writer tests compare whole strings, which pins the
 * key order too.
 */
#include "core/src/gateway/wire.hpp"

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/error/error.hpp"

namespace velmar::core::gateway {
namespace {

namespace bj = boost::json;

// A full event; the reader table edits one key of it at a time.
bj::object full_event() {
  // Each value here is valid, so an error after an edit comes from that edit. The repeated-key
  // test searches the serialized form for the text "hi" and for the session_meta object, so those
  // two must change together with it.
  return bj::object{
      {"schema", "velmar.gateway.event.v1"},
      {"event_id", "evt_1"},
      {"timestamp", "2024-01-01T00:00:00+00:00"},
      {"platform", "telegram"},
      {"event_type", "message"},
      {"channel",
       bj::object{{"id", "c1"}, {"type", "group"}, {"thread_id", "t1"}, {"mcp_servers", bj::array{bj::object{{"n", 1}}}},
                  {"session_meta", bj::object{{"k", "v"}}}}},
      {"sender", bj::object{{"id", "u1"}, {"name", "ann"}, {"display_name", "Ann"}, {"is_bot", false}}},
      {"content",
       bj::object{{"type", "text"},
                  {"text", "hi"},
                  {"attachments", bj::array{bj::object{{"type", "image"},
                                                       {"filename", "a.png"},
                                                       {"mime_type", "image/png"},
                                                       {"data", "AAAA"},
                                                       {"size", 3},
                                                       {"path", "/p"},
                                                       {"status", "size exceeded: 1 exceeds 0"}}}}}},
      {"mentions", bj::array{"bot"}},
      {"message_id", "m1"},
      {"leading_text", bj::array{"before"}},
  };
}

// Sets or erases the value at a dotted path ("content.attachments.0.size").
void edit(bj::value& root, std::string_view path, const bj::value* v) {
  // Walks one part of the path per round. For content.attachments.0.size it steps into content,
  // attachments and element 0, then acts on size. A null v erases the key, while a pointer to a
  // JSON null stores a null.
  bj::value* cur = &root;
  while (true) {
    const auto dot = path.find('.');
    const std::string part(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      if (cur->is_object()) {
        if (v) {
          // operator[] inserts a key that is not there yet, which is how the unknown-key test adds
          // its extras.
          cur->as_object()[part] = *v;
        } else {
          cur->as_object().erase(part);
        }
      }
      return;
    }
    // In an array the part is read as an index. at() throws when a part is missing, so only the
    // last part of a path may be new.
    cur = cur->is_array() ? &cur->as_array().at(std::stoul(part)) : &cur->as_object().at(part);
    path = path.substr(dot + 1);
  }
}

// Returns the reader's message, or an empty string when the event was read. Only base::Error is
// caught; another exception type escapes and fails the test.
std::string read_error(const bj::value& v) {
  try {
    read_gateway_event(v);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(GatewayEventReader, EveryKeyMissingNullAndPresent) {
  // Required keys must be there and not null. Optional ones may be missing or null. Defaulted ones
  // may be missing, but an explicit null is a type error and does not give the default.
  enum Rule { Required, Optional, Defaulted };
  const struct {
    const char* path;
    Rule rule;
  } keys[] = {
      {"schema", Required},
      {"event_id", Required},
      {"timestamp", Required},
      {"platform", Required},
      {"event_type", Defaulted},
      {"channel", Required},
      {"channel.id", Required},
      {"channel.type", Required},
      {"channel.thread_id", Optional},
      {"channel.mcp_servers", Defaulted},
      {"channel.session_meta", Optional},
      {"sender", Required},
      {"sender.id", Required},
      {"sender.name", Required},
      {"sender.display_name", Required},
      {"sender.is_bot", Required},
      {"content", Required},
      {"content.type", Required},
      {"content.text", Required},
      {"content.attachments", Defaulted},
      {"content.attachments.0.type", Required},
      {"content.attachments.0.filename", Required},
      {"content.attachments.0.mime_type", Required},
      {"content.attachments.0.data", Defaulted},
      {"content.attachments.0.size", Required},
      {"content.attachments.0.path", Optional},
      {"content.attachments.0.status", Optional},
      {"mentions", Defaulted},
      {"message_id", Required},
      {"leading_text", Defaulted},
  };
  const bj::value null_value;
  for (const auto& k : keys) {
    SCOPED_TRACE(k.path);
    // Two separate copies, so erasing the key and setting it to null are judged independently.
    bj::value missing = full_event();
    edit(missing, k.path, nullptr);
    bj::value nulled = full_event();
    edit(nulled, k.path, &null_value);
    const std::string missing_err = read_error(missing);
    const std::string null_err = read_error(nulled);
    switch (k.rule) {
      case Required:
        EXPECT_NE(missing_err.find("missing field"), std::string::npos) << missing_err;
        // Only the presence of an error is checked, since its wording for a null is not the same
        // rule as for a missing key.
        EXPECT_NE(null_err, "");
        break;
      case Optional:
        EXPECT_EQ(missing_err, "");
        EXPECT_EQ(null_err, "");
        break;
      case Defaulted:
        EXPECT_EQ(missing_err, "");
        EXPECT_NE(null_err.find("expected"), std::string::npos) << null_err;
        break;
    }
  }
  // The present values, and the defaults of the missing ones.
  const GatewayEvent full = read_gateway_event(full_event());
  EXPECT_EQ(full.channel.thread_id, "t1");
  EXPECT_EQ(full.channel.mcp_servers.size(), 1u);
  EXPECT_EQ(full.channel.session_meta, (bj::value(bj::object{{"k", "v"}})));
  EXPECT_EQ(full.content.attachments.at(0).status, "size exceeded: 1 exceeds 0");
  EXPECT_EQ(full.leading_text, std::vector<std::string>{"before"});
  bj::value bare = full_event();
  // These are removed from one event together, so the defaults must also hold when several keys
  // are missing at once.
  for (const char* p : {"event_type", "channel.thread_id", "channel.mcp_servers", "channel.session_meta",
                        "content.attachments", "mentions", "leading_text"}) {
    edit(bare, p, nullptr);
  }
  const GatewayEvent e = read_gateway_event(bare);
  EXPECT_EQ(e.event_type, "message");
  // The literal above pins the value itself; this line pins that the reader and the default
  // function agree.
  EXPECT_EQ(e.event_type, default_gateway_event_type());
  EXPECT_FALSE(e.channel.thread_id);
  EXPECT_TRUE(e.channel.mcp_servers.empty());
  EXPECT_FALSE(e.channel.session_meta);
  EXPECT_TRUE(e.content.attachments.empty());
  EXPECT_TRUE(e.mentions.empty());
}

TEST(GatewayEventReader, SizesUnknownKeysRepeatsAndTrailingText) {
  auto with_size = [](bj::value size) {
    bj::value v = full_event();
    edit(v, "content.attachments.0.size", &size);
    return v;
  };
  // Boost.JSON holds this 0 as a signed integer and the maximum below as an unsigned one, and the
  // reader must take both kinds. 18446744073709551615 is the largest 64-bit value and has to
  // survive without rounding.
  EXPECT_EQ(read_gateway_event(with_size(0)).content.attachments[0].size, 0u);
  EXPECT_EQ(read_gateway_event(with_size(bj::value(std::uint64_t{18446744073709551615u}))).content.attachments[0].size,
            18446744073709551615u);
  for (bj::value bad : {bj::value(-1), bj::value(1.5), bj::value("12")}) {
    EXPECT_NE(read_error(with_size(bad)), "") << bj::serialize(bad);
  }
  // The message names the place with the array index in brackets, unlike the dotted paths that
  // edit takes.
  EXPECT_NE(read_error(with_size(bj::value(1.5))).find("content.attachments[0].size"), std::string::npos);

  // Unknown keys at any level are skipped; any schema text is read.
  bj::value v = full_event();
  const bj::value extra = bj::array{1, bj::object{{"x", nullptr}}};
  edit(v, "zzz", &extra);
  edit(v, "sender.extra", &extra);
  edit(v, "content.attachments.0.more", &extra);
  const bj::value other_schema = "something else";
  edit(v, "schema", &other_schema);
  const std::string text = bj::serialize(v);
  // Whitespace after the record is accepted, while a second value after it is not.
  EXPECT_EQ(parse_gateway_event(text + "\n \t\r").schema, "something else");
  EXPECT_THROW(parse_gateway_event(text + "{}"), base::Error);
  // A repeated key anywhere rejects the record, also in opaque values.
  const std::string good = bj::serialize(full_event());
  std::string dup_text = good;
  // The repeat is made in the text because a JSON object in memory holds a key only once. The 11
  // is the length of the piece being replaced, and the 9 further down is that of the session_meta
  // object.
  dup_text.replace(dup_text.find("\"text\":\"hi\""), 11, "\"text\":\"hi\",\"text\":\"ho\"");
  EXPECT_THROW(parse_gateway_event(dup_text), base::Error);
  std::string dup_meta = good;
  dup_meta.replace(dup_meta.find("{\"k\":\"v\"}"), 9, "{\"k\":\"v\",\"k\":1}");
  EXPECT_THROW(parse_gateway_event(dup_meta), base::Error);
  // An array in place of the record.
  EXPECT_THROW(parse_gateway_event("[1,2]"), base::Error);
}

TEST(GatewayResponseReader, OptionalFieldsAndRequiredOnes) {
  const auto r = parse_gateway_response(
      R"({"schema":"velmar.gateway.response.v1","request_id":"req_1","success":true,"thread_id":null,"message_id":null,"error":null})");
  EXPECT_TRUE(r.success);
  // thread_id, message_id and error were sent as null and read as absent, the same as keys left
  // out, as in the next response.
  EXPECT_FALSE(r.thread_id || r.message_id || r.error);
  const auto m = parse_gateway_response(R"({"schema":"x","request_id":"req_1","success":false,"error":"boom"})");
  EXPECT_EQ(m.error, "boom");
  // success is the key left out here, and it has no default.
  EXPECT_THROW(parse_gateway_response(R"({"schema":"velmar.gateway.response.v1","request_id":"r"})"), base::Error);
  // An event is never a response.
  EXPECT_THROW(parse_gateway_response(bj::serialize(full_event())), base::Error);
}

TEST(GatewayReplyWriter, KeyOrderAbsentKeysAndEscapes) {
  GatewayReply plain;
  plain.platform = "telegram";
  plain.channel.id = "c1";
  plain.content.text = "hi";
  // Only platform, channel id and text were set; the schema and the content type come from the
  // writer's side. reply_to is written even when empty, whereas thread_id, command, request_id and
  // quote_message_id are left out when unset.
  EXPECT_EQ(write_gateway_reply(plain),
            R"({"schema":"velmar.gateway.reply.v1","reply_to":"","platform":"telegram","channel":{"id":"c1"},"content":{"type":"text","text":"hi"}})");
  GatewayReply full = plain;
  full.reply_to = "evt_1";
  full.channel.thread_id = "t1";
  full.command = "finish_turn:cancelled";
  full.request_id = "req_1";
  full.quote_message_id = "m9";
  EXPECT_EQ(write_gateway_reply(full),
            R"({"schema":"velmar.gateway.reply.v1","reply_to":"evt_1","platform":"telegram","channel":{"id":"c1","thread_id":"t1"},"content":{"type":"text","text":"hi"},"command":"finish_turn:cancelled","request_id":"req_1","quote_message_id":"m9"})");
}

TEST(JsonStringWriter, MatchesBoostJsonSerializeAndRepairsBadUtf8) {
  // Every byte below 0x80, and a few multi-byte characters.
  std::string all;
  // The counter is an int because a signed char can't reach 0x80, and the loop would not end.
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  // Adds characters of two, three and four bytes, none of which needs an escape.
  all += "é€𝄞/\x7f";
  std::string ours;
  append_json_string(ours, all);
  EXPECT_EQ(ours, bj::serialize(bj::value(bj::string(all))));
  // Invalid sequences become U+FFFD; the result parses.
  for (std::string bad : {std::string("a\xff" "b"), std::string("\xc3"), std::string("\xed\xa0\x80"),
                          std::string("x\xe2\x82")}) {
    std::string out;
    append_json_string(out, bad);
    EXPECT_NO_THROW(parse_gateway_json(out)) << out;
    // The replacement character is written as its three raw bytes and not as an escape.
    EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmar::core::gateway

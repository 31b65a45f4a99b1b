/*
 * Checks the WsFrame codec on plain strings, without a connection: decoding, encoding and the
 * building of acknowledgements. Hand-written protobuf bytes stand on one side and WsFrame values
 * on the other, so a mistake shared by encoder and decoder cannot cancel itself out; a round trip
 * comes on top. full_frame sets every field the tests know and serves all three parts.
 */
#include "gateway/src/adapters/feishu/ws_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar::gateway::adapters::feishu {
namespace {

// Bytes from a list of small numbers, for hand-encoded frames.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters for bytes from 0x80 up, which could be negative as char and index
  // outside digits. For example, 0xac gives 10 and 12, printed as "ac".
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

WsFrame full_frame() {
  WsFrame f;
  // 300 needs two varint bytes: its low seven bits are 44, which with the continuation bit make
  // 0xac, and the remaining 2 follows as 0x02.
  f.seq_id = 300;
  f.log_id = 2;
  f.service = 3;
  f.method = 1;
  f.headers = {{"type", "event"}, {"sum", "1"}};
  // Present but empty, which must stay different from absent in both directions.
  f.payload_encoding = "";
  f.payload_type = "json";
  // The explicit length keeps the zero byte and the 0xff after the seven characters of JSON;
  // without it the string would end at the zero.
  f.payload = std::string("{\"a\":1}\0\xff", 9);
  f.log_id_new = "n";
  return f;
}

// A tag byte is the field number times 8 plus the wire type, so 0x4a is field 9 with type 2
// (length-delimited) and 0x18 is field 3 with type 0 (varint). Headers are the repeated field and
// keep their order on the wire, "type" before "sum", although the other fields come backwards.
TEST(WsFrameDecode, ReadsEveryFieldByItsNumberInAnyOrder) {
  // Fields 9 to 1, each once, headers between the scalars.
  const std::string wire = bytes({0x4a, 1, 'n',                                         // 9 log_id_new
                                  0x42, 9, '{', '"', 'a', '"', ':', '1', '}', 0, 0xff,  // 8 payload
                                  0x3a, 4, 'j', 's', 'o', 'n',                          // 7 payload_type
                                  0x32, 0,                                              // 6 payload_encoding ""
                                  0x2a, 13, 0x0a, 4, 't', 'y', 'p', 'e', 0x12, 5, 'e', 'v', 'e', 'n', 't',
                                  0x20, 1,                                              // 4 method
                                  0x2a, 8, 0x0a, 3, 's', 'u', 'm', 0x12, 1, '1',        // second header
                                  0x18, 3, 0x10, 2, 0x08, 0xac, 0x02});                 // 3, 2, 1 (300)
  EXPECT_EQ(decode_ws_frame(wire), full_frame());
}

TEST(WsFrameDecode, LenientCases) {
  struct Case {
    const char* fault;  // what a wrong decoder does
    std::string wire;
    WsFrame want;
  };
  WsFrame empty;
  WsFrame negative;
  // A negative int32 is sign-extended to 64 bits on the wire. Nine bytes carry 63 of them and a
  // tenth the last one, hence nine times 0xff and then 0x01.
  negative.method = -1;
  WsFrame later_wins;
  later_wins.seq_id = 7;
  WsFrame with_headers;
  // The first header on the wire has length 0. The second holds the key "k" and an unknown field
  // 3, which is skipped, so its value stays empty.
  with_headers.headers = {{"", ""}, {"k", ""}};
  WsFrame empty_payload;
  empty_payload.payload = "";
  // The unknown fields use the numbers 10 and 11 and go through the wire types one by one. To skip
  // them, the decoder must step over the right length, which is 4 bytes for 0x55 and 8 for 0x59.
  // The group opened by 0x53 ends at 0x54.
  const std::vector<Case> cases = {
      {"an empty buffer refused instead of all defaults", "", empty},
      {"an unknown varint field refused", bytes({0x50, 5}), empty},
      {"an unknown length-delimited field refused", bytes({0x52, 2, 'x', 'y'}), empty},
      {"an unknown fixed32 and fixed64 field refused", bytes({0x55, 1, 2, 3, 4, 0x59, 1, 2, 3, 4, 5, 6, 7, 8}), empty},
      {"an unknown group refused", bytes({0x53, 0x08, 1, 0x54}), empty},
      {"a negative int32 (ten-byte varint) misread",
       bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), negative},
      {"a field given twice keeps the first value", bytes({0x08, 1, 0x08, 7}), later_wins},
      {"absent header strings not read as empty, or an unknown header field refused",
       bytes({0x2a, 0, 0x2a, 5, 0x0a, 1, 'k', 0x18, 9}), with_headers},
      {"an empty payload taken for an absent one", bytes({0x42, 0}), empty_payload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    WsFrame got;
    // After a throw, got would still be a default frame, which equals the expected one in several
    // rows, so the test has to stop here.
    ASSERT_NO_THROW(got = decode_ws_frame(c.wire));
    EXPECT_EQ(got, c.want);
  }
}

TEST(WsFrameDecode, RefusedFrames) {
  struct Case {
    const char* fault;  // what a decoder that accepts it gets wrong
    std::string wire;
  };
  // A known field with the wrong wire type is refused, whereas an unknown number is merely
  // skipped. In the row with valid fields first, 0x10 0x10 sets log_id to 16, and then 0x12 brings
  // field 2 again as length-delimited, which must still fail the whole frame.
  const std::vector<Case> cases = {
      {"a varint cut short accepted", bytes({0x08, 0x80})},
      {"a length past the end accepted", bytes({0x42, 5, 'a'})},
      {"a header cut short accepted", bytes({0x2a, 4, 0x0a, 3, 'k'})},
      {"an unterminated group accepted", bytes({0x53, 0x08, 1})},
      {"field number 0 accepted", bytes({0x00, 1})},
      {"seq_id given as length-delimited accepted", bytes({0x0a, 1, 'x'})},
      {"method given as fixed32 accepted", bytes({0x25, 1, 0, 0, 0})},
      {"headers given as a varint accepted", bytes({0x28, 1})},
      {"payload given as a varint accepted", bytes({0x40, 1})},
      {"log_id_new given as fixed64 accepted", bytes({0x49, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"a mistyped field after valid ones accepted", bytes({0x08, 1, 0x20, 1, 0x32, 0, 0x10, 0x10, 0x12, 0})},
      {"a header key given as a varint accepted", bytes({0x2a, 2, 0x08, 1})},
      {"a header value given as fixed32 accepted", bytes({0x2a, 5, 0x15, 1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_THROW(decode_ws_frame(c.wire), FrameDecodeError);
  }
}

TEST(WsFrameDecode, TheErrorNamesTheMistypedField) {
  try {
    // 0x22 is 4 times 8 plus 2, so method arrives as length-delimited after a valid seq_id, and
    // the message must carry both numbers.
    decode_ws_frame(bytes({0x08, 1, 0x22, 0}));
    FAIL() << "decoded";
  } catch (const FrameDecodeError& e) {
    EXPECT_STREQ(e.what(), "invalid WsFrame: field 4 has the wrong wire type 2");
  }
}

TEST(WsFrameEncode, Cases) {
  struct Case {
    const char* fault;
    WsFrame frame;
    std::string want;
  };
  WsFrame zero;
  WsFrame headers;
  headers.headers = {{"", ""}, {"k", "v"}};
  WsFrame empties;
  empties.payload_encoding = "";
  empties.payload_type = "";
  empties.payload = "";
  empties.log_id_new = "";
  // The four scalars of a default frame, each as its tag and a zero. The first three rows begin
  // with these eight bytes because they leave the scalars at 0.
  const std::string zeros = bytes({0x08, 0, 0x10, 0, 0x18, 0, 0x20, 0});
  // An empty header takes 4 bytes, two tags and two zero lengths; {"k","v"} takes 6, as each
  // string adds one character.
  const std::vector<Case> cases = {
      {"fields 1 to 4 left out when 0 (a strict peer refuses the frame)", zero, zeros},
      {"an empty header key or value left out", headers,
       zeros + bytes({0x2a, 4, 0x0a, 0, 0x12, 0, 0x2a, 6, 0x0a, 1, 'k', 0x12, 1, 'v'})},
      {"present empty optional fields left out", empties, zeros + bytes({0x32, 0, 0x3a, 0, 0x42, 0, 0x4a, 0})},
      {"fields out of ascending order, or a wide value misencoded", full_frame(),
       bytes({0x08, 0xac, 0x02, 0x10, 2, 0x18, 3, 0x20, 1, 0x2a, 13, 0x0a, 4, 't', 'y', 'p', 'e', 0x12, 5, 'e', 'v',
              'e', 'n', 't', 0x2a, 8, 0x0a, 3, 's', 'u', 'm', 0x12, 1, '1', 0x32, 0, 0x3a, 4, 'j', 's', 'o', 'n',
              0x42, 9, '{', '"', 'a', '"', ':', '1', '}', 0, 0xff, 0x4a, 1, 'n'})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Compared as hex, so a mismatch prints readable bytes even where the frame holds zeros or
    // 0xff.
    EXPECT_EQ(hex(encode_ws_frame(c.frame)), hex(c.want));
    EXPECT_EQ(decode_ws_frame(encode_ws_frame(c.frame)), c.frame) << "round trip";
  }
}

TEST(WsFrameAck, CopiesTheFrameWithTheAckPayload) {
  WsFrame in = full_frame();
  // The keys are deliberately out of alphabetical order, so a copy that sorts them would be
  // noticed.
  in.headers = {{"z", "1"}, {"a", "2"}, {"type", "event"}};
  const WsFrame ack = ack_frame(in);
  EXPECT_EQ(ack.seq_id, in.seq_id);
  EXPECT_EQ(ack.log_id, in.log_id);
  EXPECT_EQ(ack.service, in.service);
  EXPECT_EQ(ack.method, in.method);
  EXPECT_EQ(ack.headers, in.headers) << "headers reordered, added or dropped";
  EXPECT_EQ(ack.payload_encoding, in.payload_encoding);
  EXPECT_EQ(ack.payload_type, in.payload_type);
  EXPECT_EQ(ack.log_id_new, in.log_id_new);
  EXPECT_EQ(ack.payload, std::optional<std::string>("{\"code\":200}"));

  // Only method is set here, which shows that the acknowledgement adds a payload but leaves the
  // other optional fields absent.
  WsFrame bare;
  bare.method = 1;
  const WsFrame bare_ack = ack_frame(bare);
  EXPECT_FALSE(bare_ack.payload_type) << "an absent field made present";
  EXPECT_EQ(bare_ack.payload, std::optional<std::string>("{\"code\":200}")) << "a frame without payload gets one";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

/*
 * Converts between protobuf bytes and the plain WsFrame, and derives an acknowledgement from a
 * received frame. Decoding is stricter than the generated parser: a known field with the wrong
 * wire type is an error, in the frame and in each header. Fields with unknown numbers are
 * tolerated but not copied, so they do not reappear in an acknowledgement.
 */
#include "gateway/src/adapters/feishu/ws_frame.hpp"

#include <limits>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "gateway/src/adapters/feishu/ws_frame.pb.h"

namespace velmar::gateway::adapters::feishu {

namespace {

using google::protobuf::io::CodedInputStream;

// Numbers from 1 up to these limits count as known, so they must follow the schema: a new field 10
// would go unchecked while the limit is 9.
constexpr std::uint32_t kFrameFields = 9;
constexpr std::uint32_t kHeaderFields = 2;

// Skips the value of the field whose tag was just read (a group up to its
// end); false on malformed input.
bool skip_value(CodedInputStream& in, std::uint32_t tag, int depth) {
  // The low three bits of a tag are the wire type and the rest is the field number: 26 is field 3,
  // type 2.
  switch (tag & 7U) {
    case 0: {
      std::uint64_t v = 0;
      return in.ReadVarint64(&v);
    }
    case 1:
      return in.Skip(8);
    case 2: {
      std::uint32_t n = 0;
      // Skip takes an int, so a length above 2^31-1 would turn negative in the cast.
      return in.ReadVarint32(&n) && n <= static_cast<std::uint32_t>(std::numeric_limits<int>::max()) &&
             in.Skip(static_cast<int>(n));
    }
    case 3:
      // Bounds the recursion that nested groups in the input can cause.
      if (depth > 64) return false;
      for (;;) {
        const std::uint32_t inner = in.ReadTag();
        if (inner == 0) return false;
        // A group must close with its own number: start tag 83 (field 10, type 3) needs end tag
        // 84.
        if ((inner & 7U) == 4) return (inner >> 3) == (tag >> 3);
        if (!skip_value(in, inner, depth + 1)) return false;
      }
    case 5:
      return in.Skip(4);
    default:
      return false;
  }
}

// The parser keeps a known field with another wire type among the unknown
// fields; such a field makes the whole frame undecodable.
void refuse_mistyped(const std::string& unknown, std::uint32_t known_fields, std::string_view record) {
  if (unknown.empty()) return;
  CodedInputStream in(reinterpret_cast<const std::uint8_t*>(unknown.data()), static_cast<int>(unknown.size()));
  for (;;) {
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return;
    const std::uint32_t number = tag >> 3;
    // Tag 10, for example, is field 1 with type 2; found among the unknown fields, it throws.
    if (number >= 1 && number <= known_fields) {
      throw FrameDecodeError(fmt::format("invalid {}: field {} has the wrong wire type {}", record, number, tag & 7U));
    }
    if (!skip_value(in, tag, 0)) return;
  }
}

// The generated getter returns an empty string for an absent field, so presence has to be passed
// separately.
std::optional<std::string> optional_of(bool present, const std::string& value) {
  return present ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

WsFrame decode_ws_frame(std::string_view bytes) {
  // ParseFromArray takes its size as an int; this also bounds the size cast in refuse_mistyped.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw FrameDecodeError("invalid WsFrame: larger than a protobuf message can be");
  }
  pb::WsFrame in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw FrameDecodeError("invalid WsFrame: truncated or malformed protobuf message");
  }
  refuse_mistyped(in.unknown_fields(), kFrameFields, "WsFrame");
  WsFrame out;
  out.seq_id = in.seq_id();
  out.log_id = in.log_id();
  out.service = in.service();
  out.method = in.method();
  out.headers.reserve(static_cast<std::size_t>(in.headers_size()));
  for (const auto& h : in.headers()) {
    refuse_mistyped(h.unknown_fields(), kHeaderFields, "WsHeader");
    out.headers.push_back(WsHeader{h.key(), h.value()});
  }
  out.payload_encoding = optional_of(in.has_payload_encoding(), in.payload_encoding());
  out.payload_type = optional_of(in.has_payload_type(), in.payload_type());
  out.payload = optional_of(in.has_payload(), in.payload());
  out.log_id_new = optional_of(in.has_log_id_new(), in.log_id_new());
  return out;
}

std::string encode_ws_frame(const WsFrame& frame) {
  pb::WsFrame out;
  out.set_seq_id(frame.seq_id);
  out.set_log_id(frame.log_id);
  out.set_service(frame.service);
  out.set_method(frame.method);
  for (const auto& h : frame.headers) {
    auto* header = out.add_headers();
    header->set_key(h.key);
    header->set_value(h.value);
  }
  // Absent optionals stay absent, whereas one holding an empty string is still set.
  if (frame.payload_encoding) out.set_payload_encoding(*frame.payload_encoding);
  if (frame.payload_type) out.set_payload_type(*frame.payload_type);
  if (frame.payload) out.set_payload(*frame.payload);
  if (frame.log_id_new) out.set_log_id_new(*frame.log_id_new);
  return out.SerializeAsString();
}

WsFrame ack_frame(const WsFrame& frame) {
  WsFrame ack = frame;
  // Ids, headers and the payload's type and encoding are echoed; the payload is set even when the
  // received frame had none.
  ack.payload = std::string(kAckPayload);
  return ack;
}

}  // namespace velmar::gateway::adapters::feishu

// The frames of the Feishu long connection as plain records (protobuf stays
// in ws_frame.cpp), their decoding and encoding, and the acknowledgement of
// a data frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace velmar::gateway::adapters::feishu {

struct WsHeader {
  std::string key;
  std::string value;
  friend bool operator==(const WsHeader&, const WsHeader&) = default;
};

struct WsFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 1: a data frame
  std::vector<WsHeader> headers;
  std::optional<std::string> payload_encoding;
  std::optional<std::string> payload_type;
  std::optional<std::string> payload;  // bytes
  std::optional<std::string> log_id_new;
  friend bool operator==(const WsFrame&, const WsFrame&) = default;
};

inline constexpr std::int32_t kDataFrameMethod = 1;
// The payload of every acknowledgement.
inline constexpr std::string_view kAckPayload = R"({"code":200})";

class FrameDecodeError : public base::Error {
 public:
  using base::Error::Error;
};

// Protocol-buffers rules: fields in any order, unknown fields skipped,
// absent ones at their defaults, a repeated scalar field's last value kept.
// Throws FrameDecodeError for a truncated or malformed buffer and for a
// known field (of the frame or of a header) given with another wire type.
WsFrame decode_ws_frame(std::string_view bytes);

// Fields in ascending order. Fields 1 to 4 and both strings of every header
// are always written, also when 0 or empty: the platform's own client
// declares them required and refuses a frame without them. Fields 6 to 9
// are written whenever present, also when empty. Never fails.
std::string encode_ws_frame(const WsFrame& frame);

// The acknowledgement of a data frame: its fields as received (headers
// unchanged, in order), the payload replaced by kAckPayload.
WsFrame ack_frame(const WsFrame& frame);

}  // namespace velmar::gateway::adapters::feishu

// The JSON-RPC frames of "/acp": the parse of one text message (depth 128,
// the last of two equal keys kept, a numeric "id" kept as its text), the
// inbound request record, the outbound notification and request, the
// params of "mcp/disconnect" and the params gate of session/new and
// session/resume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "gateway/src/adapters/acp_schema/records.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace json = boost::json;
using acp_schema::JsonRpcError;
using acp_schema::JsonRpcResponse;
using acp_schema::RequestId;

inline constexpr std::size_t kMaxJsonDepth = 128;

// One frame read as JSON. id_text is the text of a numeric top-level "id"
// (the last "id" member, as the value keeps it).
struct ParsedFrame {
  json::value value;
  std::string id_text;
};

// The parse, or the reader's text for "Parse error: " ("too deep", ...).
std::variant<ParsedFrame, std::string> parse_frame(std::string_view text);

// The same limits for any other JSON text the endpoint parses; nullopt when
// it is not one JSON value.
std::optional<json::value> parse_json(std::string_view text);

// The member `key` of a request's params, when they are an object.
inline const json::value* params_member(const std::optional<json::value>& params, std::string_view key) {
  if (!params) return nullptr;
  const auto* obj = params->if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// The id to echo for a frame's "id" member (null when absent).
RequestId request_id_of(const ParsedFrame& frame);

// The pending-request id a client response names: a non-negative integer,
// or decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> response_id(const json::value& id) noexcept;

// Inbound: every frame that is not a client response is read as one.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::string method;
  std::optional<json::value> id;      // null reads as absent
  std::optional<json::value> params;  // null reads as absent
};

// Throws acp_schema::RecordError with the grammar's text.
JsonRpcRequest read_json_rpc_request(const json::value& v);
// The same from a frame the caller gives up: its params are moved out of it
// (the rest of the frame stays as it was).
JsonRpcRequest read_json_rpc_request(json::value&& v);

struct JsonRpcNotification {
  std::string method;
  json::value params;
  std::string to_text() const;
};

struct JsonRpcRequestOut {
  std::uint64_t id = 0;
  std::string method;
  json::value params;
  std::string to_text() const;
};

struct McpDisconnectParams {
  std::string connection_id;
  json::value to_json() const;
};

// The tunnel messages: "mcp/connect" {"acpId"} and its result
// {"connectionId"}, and "mcp/message" {"connectionId", "method", "params"}
// (no "params" when there are none).
struct McpConnectParams {
  std::string acp_id;
  json::value to_json() const;
};
struct McpConnectResult {
  std::string connection_id;
};
// Other keys are ignored; throws acp_schema::RecordError.
McpConnectResult read_mcp_connect_result(const json::value& v);
struct McpMessageParams {
  std::string connection_id;
  std::string method;
  std::optional<json::value> params;
  json::value to_json() const;
};

// session/new and session/resume: nullopt when the params read as the
// record, else "Invalid params: " + the reader's text.
std::optional<std::string> validate_new_session_params(const std::optional<json::value>& params);
std::optional<std::string> validate_resume_session_params(const std::optional<json::value>& params);

}  // namespace velmar::gateway::adapters::acp_server

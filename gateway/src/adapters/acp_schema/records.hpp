// The ACP records the endpoint reads (the parameters of initialize,
// session/new and session/resume, the MCP server declarations, the client's
// permission answer) and writes (the results and the JSON-RPC answer).
//
// Readers throw RecordError with the grammar's text (reader.hpp); writers
// cannot fail. Values written inside a frame have their keys sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "gateway/src/adapters/acp_schema/reader.hpp"

namespace velmar::gateway::adapters::acp_schema {

// ---- initialize ----

struct FileSystemCapabilities {
  std::optional<json::object> meta;
  bool read_text_file = false;
  bool write_text_file = false;
};

struct BooleanConfigOptionCapabilities {
  std::optional<json::object> meta;
};

struct SessionConfigOptionsCapabilities {
  std::optional<BooleanConfigOptionCapabilities> boolean;
  std::optional<json::object> meta;
};

struct ClientSessionCapabilities {
  std::optional<SessionConfigOptionsCapabilities> config_options;
  std::optional<json::object> meta;
};

struct ClientCapabilities {
  FileSystemCapabilities fs;
  std::optional<json::object> meta;
  std::optional<ClientSessionCapabilities> session;
  bool terminal = false;
};

struct Implementation {
  std::optional<json::object> meta;
  std::string name;
  std::optional<std::string> title;
  std::string version;
};

struct InitializeRequest {
  ClientCapabilities client_capabilities;
  std::optional<Implementation> client_info;
  std::optional<json::object> meta;
  std::uint16_t protocol_version = 0;
};

InitializeRequest read_initialize_request(const json::value& v);

// ---- session/new, session/resume ----

struct EnvVariable {
  std::optional<json::object> meta;
  std::string name;
  std::string value;
};

struct HttpHeader {
  std::optional<json::object> meta;
  std::string name;
  std::string value;
};

// The HTTP declaration shapes (the two subtypes have the same members).
struct McpServerHttp {
  std::vector<HttpHeader> headers;
  std::optional<json::object> meta;
  std::string name;
  std::string type;
  std::string url;
};

struct McpServerStdio {
  std::vector<std::string> args;
  std::string command;
  std::vector<EnvVariable> env;
  std::optional<json::object> meta;
  std::string name;
};

// Every JSON object is an McpServer: each shape that does not fit it is
// left absent. Only a value that is not an object is refused.
struct McpServer {
  std::optional<McpServerHttp> subtype0;
  std::optional<McpServerHttp> subtype1;
  std::optional<McpServerStdio> stdio;
};

struct NewSessionRequest {
  std::vector<std::string> additional_directories;
  std::string cwd;
  std::vector<McpServer> mcp_servers;
  std::optional<json::object> meta;
};

struct ResumeSessionRequest {
  std::vector<std::string> additional_directories;
  std::string cwd;
  std::vector<McpServer> mcp_servers;
  std::optional<json::object> meta;
  std::string session_id;
};

McpServer read_mcp_server(const json::value& v);
NewSessionRequest read_new_session_request(const json::value& v);
ResumeSessionRequest read_resume_session_request(const json::value& v);

// ---- the client's answer to session/request_permission ----

struct RequestPermissionOutcome {
  // Variant0 needs only a string "outcome", so it takes every object that
  // Variant1 would; option_id is kept when Variant1 is the one that read.
  std::string outcome;
  std::optional<std::string> option_id;
  std::optional<json::object> meta;
  int variant = 0;
};

struct RequestPermissionResponse {
  std::optional<json::object> meta;
  RequestPermissionOutcome outcome;
};

RequestPermissionResponse read_request_permission_response(const json::value& v);

// ---- results ----

enum class StopReason { EndTurn, MaxTokens, MaxTurnRequests, Refusal, Cancelled };
std::string_view stop_reason_text(StopReason r) noexcept;

struct PromptResponse {
  std::optional<json::object> meta;
  StopReason stop_reason = StopReason::EndTurn;
  json::value to_json() const;
};

// Only "sessionId" is ever filled by the endpoint.
struct NewSessionResponse {
  std::string session_id;
  json::value to_json() const;
};

// Written as an empty object; the method may add "_meta" to it.
struct ResumeSessionResponse {
  json::value to_json() const;
};

// ---- the JSON-RPC answer ----

// A request id as the client wrote it: the value, and for a number the text
// it was written with ("7.0", "1e2", "-0" and numbers beyond 64 bits survive
// the echo).
struct RequestId {
  json::value value;        // null: the request had none
  std::string number_text;  // empty unless value is a number read from a frame
  void append_to(std::string& out) const;
};

// Written "code", "message", "data" in that order.
struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::value> data;
  void append_to(std::string& out) const;
};

struct JsonRpcResponse {
  RequestId id;
  std::optional<json::value> result;
  std::optional<JsonRpcError> failure;  // the "error" member

  static JsonRpcResponse success(RequestId id, json::value result);
  static JsonRpcResponse error(RequestId id, std::int32_t code, std::string message);
  // Compact, "jsonrpc", "id", then "result" or "error".
  std::string to_text() const;
};

}  // namespace velmar::gateway::adapters::acp_schema

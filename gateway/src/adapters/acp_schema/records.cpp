/*
 * Turns JSON into typed ACP records and answers back into JSON text. Each reader makes a default
 * record, builds a field table whose callbacks write into it, and runs read_record; nested records
 * work by using one reader as the callback of another. The tables refer to locals, so they must
 * not outlive the reader's call. In the other direction to_json builds result values, and
 * JsonRpcResponse::to_text writes the frame around a result or an error.
 */
#include "gateway/src/adapters/acp_schema/records.hpp"

#include <fmt/format.h>

#include <array>

#include "core/src/acp/protocol.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::acp_schema {

namespace {

using P = Presence;

// Chosen for optional targets, being the more specialised overload. The callback holds `out` by
// reference and must run while the record is alive; `read` is copied.
template <class T, class F>
std::function<void(const json::value&)> into(std::optional<T>& out, F read) {
  return [&out, read](const json::value& v) { out = read(v); };
}
// A plain target keeps its initial value until the callback runs, and that is the value a
// Defaulted member has when it is left out.
template <class T, class F>
std::function<void(const json::value&)> into(T& out, F read) {
  return [&out, read](const json::value& v) { out = read(v); };
}

constexpr auto kMap = [](const json::value& v) { return read_map(v); };
constexpr auto kString = [](const json::value& v) { return read_string(v); };
constexpr auto kBool = [](const json::value& v) { return read_bool(v); };
constexpr auto kStrings = [](const json::value& v) { return read_strings(v); };

// Boost.JSON holds integers as int64 or uint64, hence two branches. A double such as 1.0 matches
// neither and is refused by type, though its value would fit. The range is tested before the cast,
// which would otherwise turn 65537 into 1.
std::uint16_t read_protocol_version(const json::value& v) {
  constexpr std::string_view kExpected = "an integer from 0 to 65535";
  if (v.is_int64()) {
    const auto n = v.get_int64();
    if (n < 0 || n > 65535) throw RecordError(fmt::format("invalid value: integer `{}`, expected {}", n, kExpected));
    return static_cast<std::uint16_t>(n);
  }
  if (v.is_uint64()) {
    const auto n = v.get_uint64();
    if (n > 65535) throw RecordError(fmt::format("invalid value: integer `{}`, expected {}", n, kExpected));
    return static_cast<std::uint16_t>(n);
  }
  fail_type(v, kExpected);
}

// A flag left out stays false, but an explicit null for it is refused, because only Optional
// members may be null.
FileSystemCapabilities read_fs(const json::value& v) {
  FileSystemCapabilities r;
  const std::array fields{
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"readTextFile", P::Defaulted, into(r.read_text_file, kBool)},
      Field{"writeTextFile", P::Defaulted, into(r.write_text_file, kBool)},
  };
  read_record(v, {"struct FileSystemCapabilities", fields});
  return r;
}

// An empty object still gives a present record, so a capability declared without details differs
// from one that is absent or null.
BooleanConfigOptionCapabilities read_boolean_caps(const json::value& v) {
  BooleanConfigOptionCapabilities r;
  const std::array fields{Field{"_meta", P::Optional, into(r.meta, kMap)}};
  read_record(v, {"struct BooleanConfigOptionCapabilities", fields});
  return r;
}

SessionConfigOptionsCapabilities read_config_options_caps(const json::value& v) {
  SessionConfigOptionsCapabilities r;
  const std::array fields{
      Field{"boolean", P::Optional, into(r.boolean, read_boolean_caps)},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
  };
  read_record(v, {"struct SessionConfigOptionsCapabilities", fields});
  return r;
}

ClientSessionCapabilities read_session_caps(const json::value& v) {
  ClientSessionCapabilities r;
  const std::array fields{
      Field{"configOptions", P::Optional, into(r.config_options, read_config_options_caps)},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
  };
  read_record(v, {"struct ClientSessionCapabilities", fields});
  return r;
}

// A wrong type inside "fs" or "session" throws straight through this level. The text names what
// the inner reader expected, with no path to the member.
ClientCapabilities read_client_caps(const json::value& v) {
  ClientCapabilities r;
  const std::array fields{
      Field{"fs", P::Defaulted, into(r.fs, read_fs)},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"session", P::Optional, into(r.session, read_session_caps)},
      Field{"terminal", P::Defaulted, into(r.terminal, kBool)},
  };
  read_record(v, {"struct ClientCapabilities", fields});
  return r;
}

// The order of the table also fixes the array form: [null, "a", null, "1"] reads as name "a" and
// version "1". For an empty object it makes `name` the missing field reported.
Implementation read_implementation(const json::value& v) {
  Implementation r;
  const std::array fields{
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"name", P::Required, into(r.name, kString)},
      Field{"title", P::Optional, into(r.title, kString)},
      Field{"version", P::Required, into(r.version, kString)},
  };
  read_record(v, {"struct Implementation", fields});
  return r;
}

// Serves HttpHeader and EnvVariable, which have the same members; `name` is only the record name
// used in refusals.
template <class T>
T read_named_value(const json::value& v, std::string_view name) {
  T r;
  const std::array fields{
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"name", P::Required, into(r.name, kString)},
      Field{"value", P::Required, into(r.value, kString)},
  };
  read_record(v, {name, fields});
  return r;
}

// The "headers" callback refers to the local `header`, so the table must be used before this
// returns. Any string is taken for "type"; it is not compared with a transport name here.
McpServerHttp read_http_shape(const json::value& v, std::string_view name) {
  McpServerHttp r;
  const auto header = [](const json::value& e) { return read_named_value<HttpHeader>(e, "struct HttpHeader"); };
  const std::array fields{
      Field{"headers", P::Required,
            into(r.headers, [&](const json::value& x) { return read_sequence<HttpHeader>(x, header); })},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"name", P::Required, into(r.name, kString)},
      Field{"type", P::Required, into(r.type, kString)},
      Field{"url", P::Required, into(r.url, kString)},
  };
  read_record(v, {name, fields});
  return r;
}

// "args" and "env" are required even when there is nothing to pass: empty arrays read, but leaving
// either out makes the shape fail.
McpServerStdio read_stdio_shape(const json::value& v) {
  McpServerStdio r;
  const auto env = [](const json::value& e) { return read_named_value<EnvVariable>(e, "struct EnvVariable"); };
  const std::array fields{
      Field{"args", P::Required, into(r.args, kStrings)},
      Field{"command", P::Required, into(r.command, kString)},
      Field{"env", P::Required,
            into(r.env, [&](const json::value& x) { return read_sequence<EnvVariable>(x, env); })},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"name", P::Required, into(r.name, kString)},
  };
  read_record(v, {"struct McpServerStdio", fields});
  return r;
}

// Only RecordError means that the shape does not fit; any other exception, such as a failed
// allocation, passes through. T appears only in the return type, so callers must name it.
template <class T, class F>
std::optional<T> try_shape(F read) {
  try {
    return read();
  } catch (const RecordError&) {
    return std::nullopt;
  }
}

// One entry that is not an object fails the whole list, while an object that fits no shape stays
// in it as an entry with nothing set.
std::vector<McpServer> read_servers(const json::value& v) {
  return read_sequence<McpServer>(v, [](const json::value& e) { return read_mcp_server(e); });
}

RequestPermissionOutcome read_outcome(const json::value& v) {
  // Refused before the attempts below, which would hide the found type behind their general
  // message.
  if (!v.is_object()) fail_type(v, "struct RequestPermissionOutcome");  // never a shape of its own
  RequestPermissionOutcome r;
  {
    // Reading into a local keeps a failed attempt from leaving anything in `r`.
    std::string outcome;
    const std::array fields{Field{"outcome", P::Required, into(outcome, kString)}};
    const RecordShape shape{"struct RequestPermissionOutcome", fields, false};
    if (try_shape<bool>([&] {
          read_record(v, shape);
          return true;
        })) {
      r.outcome = std::move(outcome);
      return r;
    }
  }
  std::optional<json::object> meta;
  std::string option_id, outcome;
  const std::array fields{
      Field{"_meta", P::Optional, into(meta, kMap)},
      Field{"optionId", P::Required, into(option_id, kString)},
      Field{"outcome", P::Required, into(outcome, kString)},
  };
  const RecordShape shape{"struct RequestPermissionOutcome", fields, false};
  if (try_shape<bool>([&] {
        read_record(v, shape);
        return true;
      })) {
    r.outcome = std::move(outcome);
    r.option_id = std::move(option_id);
    r.meta = std::move(meta);
    r.variant = 1;
    return r;
  }
  // The reasons of the failed attempts are dropped, so {} and {"outcome": 5} both end in this
  // text.
  throw RecordError("data did not match any variant of untagged enum RequestPermissionOutcome");
}

}  // namespace

// Only "protocolVersion" is required, and its key sorts last, so an error in the client's
// capabilities or info is reported before a bad version.
InitializeRequest read_initialize_request(const json::value& v) {
  InitializeRequest r;
  const std::array fields{
      Field{"clientCapabilities", P::Defaulted, into(r.client_capabilities, read_client_caps)},
      Field{"clientInfo", P::Optional, into(r.client_info, read_implementation)},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"protocolVersion", P::Required, into(r.protocol_version, read_protocol_version)},
  };
  read_record(v, {"struct InitializeRequest", fields});
  return r;
}

// The shapes are tried independently, not until the first match. An object with headers, name,
// type and url fills both subtypes; with args, command and env added it fills stdio as well. An
// empty object returns with all three absent, so callers must test for that.
McpServer read_mcp_server(const json::value& v) {
  if (!v.is_object()) fail_type(v, "struct McpServer");
  McpServer r;
  r.subtype0 = try_shape<McpServerHttp>([&] { return read_http_shape(v, "struct McpServerSubtype0"); });
  r.subtype1 = try_shape<McpServerHttp>([&] { return read_http_shape(v, "struct McpServerSubtype1"); });
  r.stdio = try_shape<McpServerStdio>([&] { return read_stdio_shape(v); });
  return r;
}

// "mcpServers" must be given even if empty: {"cwd": "/x"} is refused with "missing field
// `mcpServers`".
NewSessionRequest read_new_session_request(const json::value& v) {
  NewSessionRequest r;
  const std::array fields{
      Field{"additionalDirectories", P::Defaulted, into(r.additional_directories, kStrings)},
      Field{"cwd", P::Required, into(r.cwd, kString)},
      Field{"mcpServers", P::Required, into(r.mcp_servers, read_servers)},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
  };
  read_record(v, {"struct NewSessionRequest", fields});
  return r;
}

// Unlike in session/new, "mcpServers" may be left out and then gives an empty list, though null is
// still refused. An empty object reports `cwd` first, as it is declared before `sessionId`.
ResumeSessionRequest read_resume_session_request(const json::value& v) {
  ResumeSessionRequest r;
  const std::array fields{
      Field{"additionalDirectories", P::Defaulted, into(r.additional_directories, kStrings)},
      Field{"cwd", P::Required, into(r.cwd, kString)},
      Field{"mcpServers", P::Defaulted, into(r.mcp_servers, read_servers)},
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"sessionId", P::Required, into(r.session_id, kString)},
  };
  read_record(v, {"struct ResumeSessionRequest", fields});
  return r;
}

// A null "outcome" does not count as missing: it reaches read_outcome and is refused by type.
RequestPermissionResponse read_request_permission_response(const json::value& v) {
  RequestPermissionResponse r;
  const std::array fields{
      Field{"_meta", P::Optional, into(r.meta, kMap)},
      Field{"outcome", P::Required, into(r.outcome, read_outcome)},
  };
  read_record(v, {"struct RequestPermissionResponse", fields});
  return r;
}

// Without a default label, compilers can warn when a new enumerator has no case. The last return
// covers values outside the enumeration.
std::string_view stop_reason_text(StopReason r) noexcept {
  switch (r) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
    case StopReason::Cancelled: return "cancelled";
  }
  return "end_turn";
}

// "_meta" is left out when unset, rather than written as null.
json::value PromptResponse::to_json() const {
  json::object o;
  if (meta) o["_meta"] = *meta;
  o["stopReason"] = stop_reason_text(stop_reason);
  return o;
}

json::value NewSessionResponse::to_json() const { return json::object{{"sessionId", session_id}}; }

json::value ResumeSessionResponse::to_json() const { return json::object{}; }

// number_text is copied without escaping, so it must already be a valid JSON number. The is_number
// test keeps leftover text from replacing a string or null id.
void RequestId::append_to(std::string& out) const {
  if (!number_text.empty() && value.is_number()) {
    out += number_text;
  } else {
    base::json::append_sorted_json(out, value);
  }
}

// Written by hand because sorted keys would put "data" before "message". The message goes through
// append_json_string, so quotes and control characters in it cannot break the frame.
void JsonRpcError::append_to(std::string& out) const {
  out += "{\"code\":";
  out += std::to_string(code);
  out += ",\"message\":";
  base::json::append_json_string(out, message);
  if (data) {
    out += ",\"data\":";
    base::json::append_sorted_json(out, *data);
  }
  out.push_back('}');
}

// Leaves `failure` empty. A null `result` still fills the optional, so to_text writes
// "result":null instead of dropping the member.
JsonRpcResponse JsonRpcResponse::success(RequestId id, json::value result) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

// Sets no data, so the "data" member is omitted.
JsonRpcResponse JsonRpcResponse::error(RequestId id, std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.id = std::move(id);
  r.failure = JsonRpcError{code, std::move(message), std::nullopt};
  return r;
}

// The two members are tested separately, so exactly one appears only if exactly one is set, as
// both factories ensure. Code 1 with message "x" and a null id gives
// {"jsonrpc":"2.0","id":null,"error":{"code":1,"message":"x"}}.
std::string JsonRpcResponse::to_text() const {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  id.append_to(out);
  if (result) {
    out += ",\"result\":";
    base::json::append_sorted_json(out, *result);
  }
  if (failure) {
    out += ",\"error\":";
    failure->append_to(out);
  }
  out.push_back('}');
  return out;
}

}  // namespace velmar::gateway::adapters::acp_schema

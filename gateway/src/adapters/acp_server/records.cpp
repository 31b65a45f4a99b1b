/*
 * Parses the text of JSON-RPC frames, reads requests and ids out of the values, and builds the
 * text and params of outgoing messages. parse_frame runs a handler that builds the value and notes
 * how a numeric top-level id was spelled; request_id_of then joins that spelling to the parsed id.
 * Requests that are objects take a direct path, other values go through the record reader. Its
 * failures travel as RecordError, which the params validators turn into refusal text. The only
 * state kept between calls is one parser per thread.
 */
#include "gateway/src/adapters/acp_server/records.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <array>
#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/src/acp/protocol.hpp"
#include "gateway/src/adapters/acp_schema/reader.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::acp_server {

namespace {

// Boost.JSON's own value-building handler, plus the text of a numeric "id"
// member of the top-level object, which the value alone loses ("7.0",
// "1e2", "-0", numbers beyond 64 bits).
struct FrameHandler {
  // basic_parser requires these four limits of its handler. They are the containers' own, so an
  // oversized element fails as a parse error before the value stack has to hold it.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  // Counts open objects and arrays together: 0 outside the document, 1 directly inside the
  // outermost container.
  std::size_t depth = 0;
  bool key_is_id = false;  // the last top-level key read was "id"
  std::string key;         // a top-level key split across parts
  std::string number;      // a number split across parts
  std::string id_text;

  // A value starts at depth 1 of the top-level object (containers: before depth grows).
  void top_value_begins() {
    // With a repeated key the last value wins, so the text of an earlier one must go: after
    // {"id":7,"id":"x"} no "7" may remain beside the string.
    if (depth == 1 && key_is_id) id_text.clear();
  }
  void top_number(json::string_view s) {
    if (depth == 1 && key_is_id) {
      id_text = number;
      id_text.append(s.data(), s.size());
    }
    // Cleared after every number, at any depth, or the parts of one would run into the next.
    number.clear();
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    top_value_begins();
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    --depth;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    top_value_begins();
    // Arrays count too, so the 1 in {"id":[1]} is met at depth 2 and not taken for the id.
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) key.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth == 1) {
      // A key in one part (the usual case) is looked at where it lies.
      if (key.empty()) {
        key_is_id = s == "id";
      } else {
        // A key that came as "i" and "d" is compared once joined. It is emptied afterwards because
        // an empty buffer is what marks the next key as whole.
        key.append(s.data(), s.size());
        key_is_id = key == "id";
        key.clear();
      }
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    top_value_begins();
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view s, json::error_code&) {
    top_number(s);
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view s, json::error_code&) {
    top_number(s);
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    top_number(s);
    // For 1e2 the stack gets the double 100, while id_text has kept "1e2".
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    top_value_begins();
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    top_value_begins();
    st.push_null();
    return true;
  }
  // The parser demands both comment callbacks, though frame_options leaves comments disallowed.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// Shared by parse_frame and parse_json, so both refuse nesting beyond the same depth.
json::parse_options frame_options() {
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  return opt;
}

}  // namespace

std::variant<ParsedFrame, std::string> parse_frame(std::string_view text) {
  // One parser per thread, reused, so that a small frame allocates only its
  // value; after a large frame it is let go with the memory it grew.
  constexpr std::size_t kKeepAfter = 65536;
  thread_local std::optional<json::basic_parser<FrameHandler>> reused;
  if (!reused) reused.emplace(frame_options());
  auto& p = *reused;
  // This resets the parser but not its handler, whose fields are cleared by hand below. A frame
  // that failed midway may have left values on the stack and a depth above 0.
  p.reset();
  auto& h = p.handler();
  h.st.reset();
  h.depth = 0;
  h.key_is_id = false;
  h.key.clear();
  h.number.clear();
  h.id_text.clear();
  json::error_code ec;
  // The false says that no more input follows, so a cut-off text is an error instead of a pause.
  // Parsing stops after one document: with "{} {}" n falls short of the size and the frame is
  // refused.
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  // Built in place, not assigned: no value is moved twice.
  std::variant<ParsedFrame, std::string> out(std::in_place_index<1>);
  if (ec) {
    out.emplace<1>(ec.message());
  } else {
    // release needs exactly one finished value on the stack, which holds only when the parse
    // succeeded.
    auto& frame = out.emplace<0>(ParsedFrame{h.st.release(), std::move(h.id_text)});
    if (!frame.value.is_object()) frame.id_text.clear();
  }
  // A text of 65,536 bytes keeps the parser, one more byte drops it. p and h refer into it and
  // must not be used past this point.
  if (text.size() > kKeepAfter) reused.reset();
  return out;
}

// A text of "null" gives an optional that holds a JSON null; only a failed parse gives an empty
// one.
std::optional<json::value> parse_json(std::string_view text) {
  json::error_code ec;
  json::storage_ptr sp;
  auto v = json::parse(json::string_view(text.data(), text.size()), ec, sp, frame_options());
  if (ec) return std::nullopt;
  return v;
}

RequestId request_id_of(const ParsedFrame& frame) {
  RequestId id;
  if (const auto* obj = frame.value.if_object()) {
    if (const auto* v = obj->if_contains("id")) {
      id.value = *v;
      // For an id of 7.0 the value is a double and number_text holds "7.0". String ids and others
      // get no number_text.
      if (v->is_number()) id.number_text = frame.id_text;
    }
  }
  return id;
}

// Accepts an id as a whole number from 0 up or as a string of digits: 7, "7" and "+7" all give 7.
// The number 7.0 was parsed as a double and gives nothing.
std::optional<std::uint64_t> response_id(const json::value& id) noexcept {
  if (id.is_uint64()) return id.get_uint64();
  if (id.is_int64()) {
    if (id.get_int64() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(id.get_int64());
  }
  if (!id.is_string()) return std::nullopt;
  std::string_view s(id.get_string().data(), id.get_string().size());
  // from_chars takes no plus sign, so one is removed first. "++7" then fails the digit check, and
  // a lone "+" the test for empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  // Only digits are left by now, so this catches overflow: "18446744073709551616" is one above the
  // largest 64-bit value.
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

namespace {

// Every frame comes here: the object form is read directly, with the record
// reader's order (present members by name, then the missing ones). From a
// frame of its own the params are moved, not copied.
template <class Object>
JsonRpcRequest read_request_object(Object& obj) {
  JsonRpcRequest r;
  const json::value* id = obj.if_contains("id");
  const json::value* jsonrpc = obj.if_contains("jsonrpc");
  const json::value* method = obj.if_contains("method");
  auto* params = obj.if_contains("params");
  // A null id counts as absent here, as do null params below, whereas request_id_of copies a null
  // id.
  if (id && !id->is_null()) r.id = *id;
  if (jsonrpc) r.jsonrpc = acp_schema::read_string(*jsonrpc);
  if (method) r.method = acp_schema::read_string(*method);
  if (params && !params->is_null()) {
    // Decided at compile time by the constness of the object. The moving branch leaves a null
    // under "params", so the caller must not read them from the frame afterwards.
    if constexpr (std::is_const_v<Object>) {
      r.params = *params;
    } else {
      r.params = std::move(*params);
    }
  }
  // Checked only after the present members were read, and in this order: {} is reported as missing
  // `jsonrpc`, not `method`.
  if (!jsonrpc) throw acp_schema::RecordError("missing field `jsonrpc`");
  if (!method) throw acp_schema::RecordError("missing field `method`");
  return r;
}

}  // namespace

JsonRpcRequest read_json_rpc_request(json::value&& v) {
  if (auto* obj = v.if_object()) return read_request_object(*obj);
  return read_json_rpc_request(std::as_const(v));
}

JsonRpcRequest read_json_rpc_request(const json::value& v) {
  using acp_schema::Field;
  using acp_schema::Presence;
  if (const auto* obj = v.if_object()) return read_request_object(*obj);
  JsonRpcRequest r;
  // The returned reader captures the optional by reference, which is r.id or r.params itself, so
  // it stays valid after this lambda has returned.
  const auto any = [](std::optional<json::value>& out) {
    return [&out](const json::value& x) { out = x; };
  };
  const std::array fields{
      Field{"jsonrpc", Presence::Required, [&](const json::value& x) { r.jsonrpc = acp_schema::read_string(x); }},
      Field{"method", Presence::Required, [&](const json::value& x) { r.method = acp_schema::read_string(x); }},
      Field{"id", Presence::Optional, any(r.id)},
      Field{"params", Presence::Optional, any(r.params)},
  };
  acp_schema::read_record(v, {"struct JsonRpcRequest", fields});
  return r;
}

std::string JsonRpcNotification::to_text() const {
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  base::json::append_json_string(out, method);
  out += ",\"params\":";
  base::json::append_sorted_json(out, params);
  out.push_back('}');
  return out;
}

std::string JsonRpcRequestOut::to_text() const {
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  // The id goes out as a bare number. response_id turns it back into the same number whether the
  // answer carries 5 or "5".
  out += std::to_string(id);
  out += ",\"method\":";
  base::json::append_json_string(out, method);
  out += ",\"params\":";
  base::json::append_sorted_json(out, params);
  out.push_back('}');
  return out;
}

json::value McpDisconnectParams::to_json() const { return json::object{{"connectionId", connection_id}}; }

json::value McpConnectParams::to_json() const { return json::object{{"acpId", acp_id}}; }

McpConnectResult read_mcp_connect_result(const json::value& v) {
  McpConnectResult r;
  const std::array fields{acp_schema::Field{"connectionId", acp_schema::Presence::Required,
                                            [&r](const json::value& e) { r.connection_id = acp_schema::read_string(e); }}};
  acp_schema::read_record(v, {"struct McpConnectResult", fields});
  return r;
}

json::value McpMessageParams::to_json() const {
  json::object o;
  o["connectionId"] = connection_id;
  o["method"] = method;
  // Absent params leave the member out altogether; no null is written in its place.
  if (params) o["params"] = *params;
  return o;
}

namespace {

template <class F>
std::optional<std::string> gate(const std::optional<json::value>& params, F read) {
  // Absent params are handed on as a JSON null, so the reader's own error words the refusal.
  const json::value copy = params ? *params : json::value(nullptr);
  try {
    (void)read(copy);
  } catch (const acp_schema::RecordError& e) {
    // Only a RecordError becomes a refusal text; another exception passes through to the caller.
    return "Invalid params: " + e.message();
  }
  return std::nullopt;
}

}  // namespace

// An empty result means the params were accepted. The record read on the way is thrown away.
std::optional<std::string> validate_new_session_params(const std::optional<json::value>& params) {
  return gate(params, acp_schema::read_new_session_request);
}

std::optional<std::string> validate_resume_session_params(const std::optional<json::value>& params) {
  return gate(params, acp_schema::read_resume_session_request);
}

}  // namespace velmar::gateway::adapters::acp_server

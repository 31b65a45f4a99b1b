/*
 * Converts between the gateway's JSON text and its event, response and reply structs. Incoming
 * text goes through one strict parse, and the readers then walk the value through ObjectReader,
 * copying fields into structs that own their data. Replies go the other way, written straight into
 * a string without building a JSON tree. The functions share no state.
 */
#include "core/src/gateway/wire.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/error/error.hpp"
#include "base/json/fields.hpp"
#include "base/json/strict.hpp"

namespace velmar::core::gateway {
namespace {

namespace bj = boost::json;
using base::json::ObjectReader;

// Copies the characters, so the result does not depend on the parsed JSON value, which
// parse_gateway_event drops on return.
std::string str(const ObjectReader& r, std::string_view key) { return std::string(r.string(key)); }

std::optional<std::string> opt_str(const ObjectReader& r, std::string_view key) {
  auto v = r.optional_string(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Missing: the default; null or another type: an error.
std::string defaulted_str(const ObjectReader& r, std::string_view key, std::string_view fallback) {
  if (!r.contains(key)) return std::string(fallback);
  return str(r, key);
}

// A missing key gives an empty list. One element of another type rejects the whole list, and the
// error carries that element's index.
std::vector<std::string> defaulted_strings(const ObjectReader& r, std::string_view key) {
  std::vector<std::string> out;
  if (!r.contains(key)) return out;
  const bj::array& a = r.array(key);
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i].is_string()) throw base::json::type_error(base::json::index_path(r.path_of(key), i), "a string", a[i]);
    const auto& s = a[i].get_string();
    out.emplace_back(s.data(), s.size());
  }
  return out;
}

GwChannel read_channel(const ObjectReader& r) {
  GwChannel c;
  c.id = str(r, "id");
  c.type = str(r, "type");
  c.thread_id = opt_str(r, "thread_id");
  if (r.contains("mcp_servers")) {
    const bj::array& a = r.array("mcp_servers");
    // The elements are copied as raw JSON with no check of their shape, so whoever uses them must
    // validate them.
    c.mcp_servers.assign(a.begin(), a.end());
  }
  // An explicit null counts as missing, so a session_meta that is set is never JSON null.
  if (const bj::value* v = r.find("session_meta"); v && !v->is_null()) c.session_meta = *v;
  return c;
}

GwSender read_sender(const ObjectReader& r) {
  GwSender s;
  s.id = str(r, "id");
  s.name = str(r, "name");
  s.display_name = str(r, "display_name");
  s.is_bot = r.boolean("is_bot");
  return s;
}

GwAttachment read_attachment(const ObjectReader& r) {
  GwAttachment a;
  a.type = str(r, "type");
  a.filename = str(r, "filename");
  a.mime_type = str(r, "mime_type");
  // Missing data becomes an empty string, whereas path and status stay unset, so a reader can tell
  // those two apart from empty ones.
  a.data = defaulted_str(r, "data", "");
  a.size = r.uint64("size");
  a.path = opt_str(r, "path");
  a.status = opt_str(r, "status");
  return a;
}

GwContent read_content(const ObjectReader& r) {
  GwContent c;
  c.type = str(r, "type");
  c.text = str(r, "text");
  if (r.contains("attachments")) {
    const bj::array& a = r.array("attachments");
    // Each element's reader is given its indexed path, so an error inside an attachment names the
    // one it came from.
    const std::string path = r.path_of("attachments");
    c.attachments.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      c.attachments.push_back(read_attachment(ObjectReader(a[i], base::json::index_path(path, i))));
    }
  }
  return c;
}

}  // namespace

std::string_view default_gateway_event_type() noexcept { return "message"; }

bj::value parse_gateway_json(std::string_view text) {
  base::json::StrictOptions opts;
  // Limits how deeply the input may nest; events and responses both pass through here.
  opts.max_depth = 128;
  return base::json::parse_strict(text, opts);
}

// Fields this function does not ask for are ignored. Only event_type, mentions and leading_text
// have a default at this level; the other fields are read as required.
GatewayEvent read_gateway_event(const bj::value& value) {
  ObjectReader r(value);
  GatewayEvent e;
  e.schema = str(r, "schema");
  e.event_id = str(r, "event_id");
  e.timestamp = str(r, "timestamp");
  e.platform = str(r, "platform");
  e.event_type = defaulted_str(r, "event_type", default_gateway_event_type());
  e.channel = read_channel(r.child("channel"));
  e.sender = read_sender(r.child("sender"));
  e.content = read_content(r.child("content"));
  e.mentions = defaulted_strings(r, "mentions");
  e.message_id = str(r, "message_id");
  e.leading_text = defaulted_strings(r, "leading_text");
  return e;
}

// The request_id is required because route_response finds the waiter by it. The thread, message
// and error fields are optional whatever the value of success.
GatewayResponse read_gateway_response(const bj::value& value) {
  ObjectReader r(value);
  GatewayResponse g;
  g.schema = str(r, "schema");
  g.request_id = str(r, "request_id");
  g.success = r.boolean("success");
  g.thread_id = opt_str(r, "thread_id");
  g.message_id = opt_str(r, "message_id");
  g.error = opt_str(r, "error");
  return g;
}

GatewayEvent parse_gateway_event(std::string_view text) { return read_gateway_event(parse_gateway_json(text)); }
GatewayResponse parse_gateway_response(std::string_view text) {
  return read_gateway_response(parse_gateway_json(text));
}

// Optional fields that are unset are left out, not written as null, and the key order is fixed. A
// reply with none of them set looks like
// {"schema":"s","reply_to":"e1","platform":"p","channel":{"id":"c"},"content":{"type":"text","text":"hi"}}.
std::string write_gateway_reply(const GatewayReply& reply) {
  std::string out;
  // Only an estimate to save reallocations; escaping or long ids can still make the string grow.
  out.reserve(128 + reply.content.text.size());
  out += "{\"schema\":";
  // The helper writes the surrounding quotes as well, which is why the literals here hold none for
  // values. Every value must go through it, or a quote in a message would break the frame.
  append_json_string(out, reply.schema);
  out += ",\"reply_to\":";
  append_json_string(out, reply.reply_to);
  out += ",\"platform\":";
  append_json_string(out, reply.platform);
  out += ",\"channel\":{\"id\":";
  append_json_string(out, reply.channel.id);
  if (reply.channel.thread_id) {
    out += ",\"thread_id\":";
    append_json_string(out, *reply.channel.thread_id);
  }
  out += "},\"content\":{\"type\":";
  append_json_string(out, reply.content.type);
  out += ",\"text\":";
  append_json_string(out, reply.content.text);
  // Closes the content object first, so that command, request_id and quote_message_id land at the
  // top level.
  out += '}';
  if (reply.command) {
    out += ",\"command\":";
    append_json_string(out, *reply.command);
  }
  if (reply.request_id) {
    out += ",\"request_id\":";
    append_json_string(out, *reply.request_id);
  }
  if (reply.quote_message_id) {
    out += ",\"quote_message_id\":";
    append_json_string(out, *reply.quote_message_id);
  }
  out += '}';
  return out;
}

}  // namespace velmar::core::gateway

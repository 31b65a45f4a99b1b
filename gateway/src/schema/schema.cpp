/*
 * Builds gateway events and writes events and responses as compact JSON text. The writers append
 * to a caller's string piece by piece, with keys, commas and braces as literals and text values
 * through `append_json_string`. The order of the statements is therefore the order of the members,
 * and a brace opened in one literal has to be closed by a later one. Lists, optional and opaque
 * values go through small helpers; `write_event` and `write_response` only supply a fresh,
 * presized string.
 */
#include "gateway/src/schema/schema.hpp"

#include <cmath>

#include <boost/json/serializer.hpp>

#include "base/crypto/random.hpp"
#include "base/time/rfc3339.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::schema {
namespace {

using base::json::append_json_string;


// The opaque values (an ACP client's MCP servers and session meta) in
// Boost.JSON's compact form, except that their strings and keys take the one
// escape form, so bad UTF-8 comes out as U+FFFD, and a non-finite number,
// which JSON cannot carry, as null: Boost.JSON would write the bytes as they
// are and "Infinity", and the reader would then refuse the whole event.
void append_value(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_: {
      if (!std::isfinite(v.get_double())) {
        out += "null";
        return;
      }
      boost::json::serializer sr;
      sr.reset(&v);
      // `read` hands out the number in pieces of at most this size, so the loop, not the buffer,
      // decides how long the text may be.
      char buf[64];
      while (!sr.done()) out.append(sr.read(buf));
      return;
    }
    case boost::json::kind::string:
      append_json_string(out, v.get_string());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        // Calls itself once per nesting level, so the stack use follows the depth of the value.
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      // Members come out in the object's own order; nothing is sorted.
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, member.key());
        out.push_back(':');
        append_value(out, member.value());
      }
      out.push_back('}');
      return;
    }
  }
}

// An empty list gives `[]`; a caller that wants the key left out tests for that first, as
// `append_event` does for `leading_text`.
void append_strings(std::string& out, const std::vector<std::string>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    append_json_string(out, list[i]);
  }
  out.push_back(']');
}

// Keeps absent and empty apart: no value gives `null`, an empty string gives `""`. The caller has
// already written the key, so something must follow it.
void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    append_json_string(out, *v);
  } else {
    out += "null";
  }
}

void append_attachment(std::string& out, const Attachment& a) {
  out += "{\"type\":";
  append_json_string(out, a.type);
  out += ",\"filename\":";
  append_json_string(out, a.filename);
  out += ",\"mime_type\":";
  append_json_string(out, a.mime_type);
  // Empty `data` drops the key, while `path` and `status` below go by presence: an empty string
  // held in `path` is still written.
  if (!a.data.empty()) {
    out += ",\"data\":";
    append_json_string(out, a.data);
  }
  out += ",\"size\":";
  out += std::to_string(a.size);
  if (a.path) {
    out += ",\"path\":";
    append_json_string(out, *a.path);
  }
  if (a.status) {
    out += ",\"status\":";
    append_json_string(out, *a.status);
  }
  out.push_back('}');
}

}  // namespace

// The reason goes into `status`; `data` and `path` are not set here.
Attachment Attachment::rejected(std::string_view kind, std::string_view filename, std::string_view mime_type,
                                std::uint64_t size, std::string_view reason) {
  Attachment a;
  a.type = std::string(kind);
  a.filename = std::string(filename);
  a.mime_type = std::string(mime_type);
  a.size = size;
  a.status = std::string(reason);
  return a;
}

// Makes the same event as the overload below, with the real clock as its time source.
GatewayEvent GatewayEvent::create(std::string platform, ChannelInfo channel, SenderInfo sender, std::string text,
                                  std::string message_id, std::vector<std::string> mentions) {
  return create(base::time::real_clock(), std::move(platform), std::move(channel), std::move(sender), std::move(text),
                std::move(message_id), std::move(mentions));
}

GatewayEvent GatewayEvent::create(const base::time::Clock& clock, std::string platform, ChannelInfo channel,
                                  SenderInfo sender, std::string text, std::string message_id,
                                  std::vector<std::string> mentions) {
  GatewayEvent e;
  e.schema = std::string(kEventSchema);
  // Drawn anew on each call, so two events made from the same arguments and a fixed clock still
  // differ here.
  e.event_id = "evt_" + base::crypto::uuid_v4();
  e.timestamp = base::time::format_rfc3339_offset(clock.now_system());
  e.platform = std::move(platform);
  e.event_type = "message";
  e.channel = std::move(channel);
  e.sender = std::move(sender);
  e.content.type = "text";
  e.content.text = std::move(text);
  e.mentions = std::move(mentions);
  e.message_id = std::move(message_id);
  return e;
}

void append_event(std::string& out, const GatewayEvent& e) {
  out += "{\"schema\":";
  append_json_string(out, e.schema);
  out += ",\"event_id\":";
  append_json_string(out, e.event_id);
  out += ",\"timestamp\":";
  append_json_string(out, e.timestamp);
  out += ",\"platform\":";
  append_json_string(out, e.platform);
  out += ",\"event_type\":";
  append_json_string(out, e.event_type);

  out += ",\"channel\":{\"id\":";
  append_json_string(out, e.channel.id);
  out += ",\"type\":";
  append_json_string(out, e.channel.type);
  out += ",\"thread_id\":";
  append_optional(out, e.channel.thread_id);
  // `mcp_servers` and `session_meta` appear only when there is something to write, unlike
  // `thread_id`, which is `null` when absent.
  if (!e.channel.mcp_servers.empty()) {
    out += ",\"mcp_servers\":[";
    for (std::size_t i = 0; i < e.channel.mcp_servers.size(); ++i) {
      if (i) out.push_back(',');
      append_value(out, e.channel.mcp_servers[i]);
    }
    out.push_back(']');
  }
  if (e.channel.session_meta) {
    out += ",\"session_meta\":";
    append_value(out, *e.channel.session_meta);
  }

  // The first brace closes `channel`, so whatever belongs to the channel must be written before
  // this.
  out += "},\"sender\":{\"id\":";
  append_json_string(out, e.sender.id);
  out += ",\"name\":";
  append_json_string(out, e.sender.name);
  out += ",\"display_name\":";
  append_json_string(out, e.sender.display_name);
  out += e.sender.is_bot ? ",\"is_bot\":true}" : ",\"is_bot\":false}";

  out += ",\"content\":{\"type\":";
  append_json_string(out, e.content.type);
  out += ",\"text\":";
  append_json_string(out, e.content.text);
  if (!e.content.attachments.empty()) {
    out += ",\"attachments\":[";
    for (std::size_t i = 0; i < e.content.attachments.size(); ++i) {
      if (i) out.push_back(',');
      append_attachment(out, e.content.attachments[i]);
    }
    out.push_back(']');
  }
  // Closes `content`, with or without attachments.
  out.push_back('}');

  out += ",\"mentions\":";
  append_strings(out, e.mentions);
  out += ",\"message_id\":";
  append_json_string(out, e.message_id);
  // `mentions` is written even when empty, this list only when it has entries.
  if (!e.leading_text.empty()) {
    out += ",\"leading_text\":";
    append_strings(out, e.leading_text);
  }
  out.push_back('}');
}

std::string write_event(const GatewayEvent& event) {
  std::string out;
  // An estimate: 100 bytes of text reserve 484. Attachments, escapes or opaque values can exceed
  // it, and the string then grows.
  out.reserve(384 + event.content.text.size());
  append_event(out, event);
  return out;
}

// Absent `thread_id`, `message_id` and `error` stay in the text as null, so a success without them
// ends in `"success":true,"thread_id":null,"message_id":null,"error":null}`. What `out` held
// before is kept.
void append_response(std::string& out, const GatewayResponse& r) {
  out += "{\"schema\":";
  append_json_string(out, r.schema);
  out += ",\"request_id\":";
  append_json_string(out, r.request_id);
  out += r.success ? ",\"success\":true" : ",\"success\":false";
  out += ",\"thread_id\":";
  append_optional(out, r.thread_id);
  out += ",\"message_id\":";
  append_optional(out, r.message_id);
  out += ",\"error\":";
  append_optional(out, r.error);
  out.push_back('}');
}

std::string write_response(const GatewayResponse& response) {
  std::string out;
  // Covers a short response; a long error text makes the string grow.
  out.reserve(160);
  append_response(out, response);
  return out;
}

}  // namespace velmar::gateway::schema

/*
 * Turns lines of JSON-RPC text into checked messages and messages back into lines. An incoming
 * line goes through a strict parser whose handler refuses repeated keys where they would make the
 * record ambiguous, and read_message then sorts the members into typed fields or rejects the line
 * as a whole. Errors read this way can be shown as text or relayed as JSON. Outgoing lines are put
 * together with a fixed member order and sorted JSON values, so equal messages give equal bytes.
 * The helpers keep no state between calls.
 */
#include "core/src/acp/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::core::acp {

using base::json::append_json_string;

namespace {

// Nesting beyond this makes the parse fail, which bounds the work spent on a hostile or broken
// line.
constexpr std::size_t kMaxDepth = 128;

// Builds the DOM like Boost.JSON's own parser (where nested duplicate keys
// keep the last value) and refuses a duplicate key of the record itself: at
// the top level and inside the top-level "error" object.
class RecordHandler {
 public:
  // basic_parser requires these four constants from its handler. The largest size_t sets no
  // practical limit, so the depth is the one bound set here.
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  // Values are pushed in document order, and a closing object or array folds the last n of them
  // into one. The stack needs reset() before a parse and gives up the finished value through
  // release().
  json::value_stack st;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    ++depth_;
    // Depth 2 is a direct child of the record. For {"error":{"code":1}} the last top key is
    // "error" when the inner brace opens, so its keys are tracked. An object inside "params" is
    // not.
    if (depth_ == 2 && last_top_key_ == "error" && !in_array_at_top_) in_error_ = true;
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    // Tested before the decrement, while depth_ still names the object being closed.
    if (depth_ == 2) in_error_ = false;
    --depth_;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    ++depth_;
    // In a top-level array no object is the record, so duplicate tracking stays off. read_message
    // refuses such a document later.
    if (depth_ == 1) in_array_at_top_ = true;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    --depth_;
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    // The parser may deliver a key in pieces, for example around an escape. They are joined in
    // key_ so that the comparison sees the whole decoded key.
    if (tracked()) key_.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code& ec) {
    if (tracked()) {
      key_.append(s.data(), s.size());
      // Two lists keep the levels apart, so "message" at the top and "message" inside the error do
      // not clash. The error list needs no clearing, because a second top-level "error" is itself
      // refused.
      auto& seen = depth_ == 1 ? top_keys_ : error_keys_;
      if (std::find(seen.begin(), seen.end(), key_) != seen.end()) {
        ec = json::error::syntax;
        // Returning false with ec set stops the parser, and parse_record turns that into nullopt.
        return false;
      }
      seen.push_back(key_);
      if (depth_ == 1) last_top_key_ = key_;
      // Cleared for the next key. Untracked keys are not added to it, so nothing from deeper
      // levels can be left over.
      key_.clear();
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t i, json::string_view, boost::system::error_code&) {
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view, boost::system::error_code&) {
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

 private:
  bool tracked() const noexcept { return (depth_ == 1 && !in_array_at_top_) || (depth_ == 2 && in_error_); }

  std::size_t depth_ = 0;
  bool in_error_ = false;
  bool in_array_at_top_ = false;
  std::string key_;
  std::string last_top_key_;
  std::vector<std::string> top_keys_;
  std::vector<std::string> error_keys_;
};

std::optional<json::value> parse_record(std::string_view line) {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::basic_parser<RecordHandler> p(opts);
  p.handler().st.reset();
  boost::system::error_code ec;
  // The first argument says that no more input follows, so an incomplete document is an error
  // instead of a pause.
  std::size_t n = p.write_some(false, line.data(), line.size(), ec);
  // The length check refuses text after the value, such as a second record on the same line.
  if (ec || n != line.size() || !p.done()) return std::nullopt;
  return p.handler().st.release();
}

// Doubles are refused even when whole, so 1.0 gives nullopt, and so does an unsigned value above
// the int64 maximum.
std::optional<std::int64_t> exact_int64(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(v.get_uint64());
  return std::nullopt;
}

bool has_non_blank(std::string_view s) { return !base::text::trim(s).empty(); }

// Counts Unicode scalar values; cuts to the first `limit` of them.
std::string_view first_chars(std::string_view s, std::size_t limit, bool& cut) {
  std::size_t pos = 0, count = 0;
  while (pos < s.size() && count < limit) {
    base::text::next_code_point(s, pos);
    ++count;
  }
  // Set when text remains: exactly limit characters are not a cut, one more is.
  cut = pos < s.size();
  return s.substr(0, pos);
}

}  // namespace

std::string lossy_utf8(std::string_view text) {
  auto bad = base::text::utf8_error(text);
  if (!bad) return std::string(text);
  // Valid runs are copied whole; each bad sequence (a truncated end counts as
  // one) becomes one U+FFFD, as decoding it code point by code point would.
  std::string out;
  out.reserve(text.size() + 8);
  while (bad) {
    out.append(text.substr(0, bad->valid_up_to));
    out += "\xEF\xBF\xBD";
    // The error length is absent when the text ends inside a sequence, and the whole rest is then
    // one bad sequence. For the bytes 'a', FF, 'b' the first round copies 'a', adds U+FFFD and
    // leaves 'b' for the append after the loop.
    const std::size_t len = bad->error_len.value_or(text.size() - bad->valid_up_to);
    text.remove_prefix(bad->valid_up_to + len);
    bad = base::text::utf8_error(text);
  }
  out.append(text);
  return out;
}

std::string sorted_notification(std::string_view method, json::object params) {
  json::object n;
  n["jsonrpc"] = "2.0";
  n["method"] = method;
  n["params"] = std::move(params);
  return base::json::to_sorted_json(n);
}

// Follows a JSON Pointer from root. An empty pointer names the root itself, and a non-empty one
// must start with a slash. The result points into root and is valid as long as root is neither
// changed nor destroyed.
const json::value* find_pointer(const json::value& root, std::string_view pointer) noexcept {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const json::value* cur = &root;
  std::size_t pos = 1;
  std::string token;
  for (;;) {
    auto slash = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    token.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both escapes are decoded in one pass from left to right, so "~01" becomes "~1". Replacing
      // them one after the other could turn it into a slash.
      if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
        token += raw[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        token += raw[i];
      }
    }
    if (const auto* o = cur->if_object()) {
      auto it = o->find(token);
      if (it == o->end()) return nullptr;
      cur = &it->value();
    } else if (const auto* a = cur->if_array()) {
      if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
      std::size_t idx = std::stoul(token);
      if (idx >= a->size()) return nullptr;
      cur = &(*a)[idx];
    } else {
      return nullptr;
    }
    // The last token has been resolved. A pointer ending in a slash still has one more, empty
    // token, which names the member with the empty key.
    if (slash == std::string_view::npos) return cur;
    pos = slash + 1;
  }
}

// Text ids, negative numbers and doubles give nullopt, so they cannot be mistaken for an unsigned
// request number.
std::optional<std::uint64_t> JsonRpcMessage::numeric_id() const noexcept {
  if (!id) return std::nullopt;
  if (id->is_uint64()) return id->get_uint64();
  if (id->is_int64() && id->get_int64() >= 0) return static_cast<std::uint64_t>(id->get_int64());
  return std::nullopt;
}

// Returns nullopt for a line that is not one well-formed record. Members with other names are
// ignored.
std::optional<JsonRpcMessage> read_message(std::string_view line) {
  auto doc = parse_record(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto& o = doc->get_object();
  JsonRpcMessage m;
  for (auto& e : o) {
    json::value& v = e.value();
    // A null member counts as absent, so "result": null leaves the field unset, and a caller
    // cannot tell the two apart.
    if (v.is_null()) continue;
    std::string_view k = e.key();
    if (k == "id") {
      m.id = std::move(v);
    } else if (k == "method") {
      if (!v.is_string()) return std::nullopt;
      m.method = std::string(v.get_string());
    } else if (k == "result") {
      m.result = std::move(v);
    } else if (k == "params") {
      m.params = std::move(v);
    } else if (k == "error") {
      auto* eo = v.if_object();
      if (!eo) return std::nullopt;
      auto* code = eo->if_contains("code");
      auto* msg = eo->if_contains("message");
      // An error without a code or a text message rejects the whole line, not just the error
      // member.
      if (!code || !msg || !msg->is_string()) return std::nullopt;
      auto c = exact_int64(*code);
      if (!c) return std::nullopt;
      JsonRpcError err{*c, std::string(msg->get_string()), std::nullopt};
      if (auto* d = eo->if_contains("data"); d && !d->is_null()) err.data = std::move(*d);
      m.error = std::move(err);
    }
  }
  return m;
}

// Looks for the most readable detail: a text as it stands, then the first non-blank of three known
// members, then the whole value as JSON. With a blank "message" and "details" set to "x" the
// result is "x".
std::optional<std::string> JsonRpcError::data_message() const {
  if (!data) return std::nullopt;
  if (const auto* s = data->if_string()) {
    if (has_non_blank(*s)) return std::string(*s);
    return std::nullopt;
  }
  if (const auto* o = data->if_object()) {
    for (const char* key : {"message", "details", "error"}) {
      if (const auto* v = o->if_contains(key); v && v->is_string() && has_non_blank(v->get_string()))
        return std::string(v->get_string());
    }
  }
  // Numbers, booleans and empty containers tell a reader nothing and give nullopt.
  bool non_empty = (data->is_object() && !data->get_object().empty()) || (data->is_array() && !data->get_array().empty());
  if (!non_empty) return std::nullopt;
  std::string text = base::json::serialize(*data);
  bool cut = false;
  // The cut counts code points, not bytes, so a multi-byte character is not split. 501 characters
  // give the first 500 and an ellipsis.
  auto head = first_chars(text, 500, cut);
  if (!cut) return text;
  return std::string(head) + "\u2026";
}

// The error's data is left out on purpose of the format: code and message are the two members
// passed on.
json::object JsonRpcError::relay_data() const {
  json::object o;
  o["code"] = code;
  o["message"] = message;
  return o;
}

std::string JsonRpcError::display() const {
  std::string text = fmt::format("JSON-RPC error {}: {}", code, message);
  if (auto d = data_message()) {
    text += " \u2014 ";
    text += *d;
  }
  return text;
}

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string_view method, std::optional<json::value> params) {
  JsonRpcRequest r;
  r.id = id;
  r.method = std::string(method);
  r.params = std::move(params);
  return r;
}

// The envelope is written by hand to fix its order as jsonrpc, id, method, params. Without params
// the member is omitted rather than sent as null.
std::string JsonRpcRequest::to_line() const {
  std::string out = "{\"jsonrpc\":";
  append_json_string(out, jsonrpc);
  out += fmt::format(",\"id\":{},\"method\":", id);
  append_json_string(out, method);
  if (params) {
    out += ",\"params\":";
    base::json::append_sorted_json(out, *params);
  }
  out += '}';
  return out;
}

std::string JsonRpcResponse::to_line() const {
  std::string out = "{\"jsonrpc\":";
  append_json_string(out, jsonrpc);
  out += ",\"id\":";
  // The id may be a JSON value of another kind than a number, so it is written as the value it is.
  base::json::append_sorted_json(out, id);
  out += ",\"result\":";
  base::json::append_sorted_json(out, result);
  out += '}';
  return out;
}

// The "type" member tells the receiver which other members to expect: text for a text block, data
// and mimeType for an image.
json::object ContentBlock::to_json() const {
  json::object o;
  if (const auto* t = std::get_if<TextBlock>(&block)) {
    o["text"] = t->text;
    o["type"] = "text";
  } else {
    const auto& i = std::get<ImageBlock>(block);
    o["data"] = i.data;
    o["mimeType"] = i.mime_type;
    o["type"] = "image";
  }
  return o;
}

}  // namespace velmar::core::acp

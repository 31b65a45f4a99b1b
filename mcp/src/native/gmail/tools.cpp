/*
 * Describes the Gmail tools as JSON schemas and maps the arguments of a call to Gmail request
 * paths and values. For a reading tool, read_tool_path picks the path by name, using listing_path
 * with QueryString for the two lists and required_id with message_format for the single items;
 * read_api_response then reduces the reply to a JSON value or an error. string_list reads
 * arguments that may hold several texts. Optional list arguments of a wrong type are ignored,
 * while a bad id or an unknown format text throws. Nothing is kept between calls.
 */
#include "mcp/src/native/gmail/tools.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text/quote.hpp"
#include "base/text/uri.hpp"

namespace velmar::mcp::native::gmail {

namespace bj = boost::json;

namespace {

// An empty description leaves the key out of the schema, which is how the catalogue below passes
// {} for properties whose name says enough.
bj::object string_property(std::string_view description) {
  bj::object p{{"type", "string"}};
  if (!description.empty()) p["description"] = description;
  return p;
}

bj::object string_array_property(std::string_view description) {
  bj::object p{{"type", "array"}, {"items", bj::object{{"type", "string"}}}};
  if (!description.empty()) p["description"] = description;
  return p;
}

bj::object page_size_property() {
  return {{"type", "integer"}, {"description", "Maximum results per page (1-100, default 25)."}};
}

bj::object format_property() {
  return {{"type", "string"},
          {"enum", bj::array{"minimal", "metadata", "full"}},
          {"description",
           "Payload detail: metadata (headers + snippet, default), full (complete MIME), minimal (ids only)."}};
}

bj::object tool(std::string_view name, std::string_view description, bj::object properties,
                bj::array required = {}) {
  bj::object schema{{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is absent, not an empty array; "properties" is present even when
  // empty, as for list_labels.
  if (!required.empty()) schema["required"] = std::move(required);
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Both integer kinds are needed: Boost.JSON parses 25 as int64 and uses uint64 only for values
// above the int64 range. A double such as 25.0 is not accepted.
bool is_non_negative_integer(const bj::value& v) { return v.is_uint64() || (v.is_int64() && v.get_int64() >= 0); }

const bj::value* member(const bj::object& args, std::string_view key) { return args.if_contains(key); }

// search_threads and list_drafts read the same three arguments.
std::string listing_path(std::string_view resource, const bj::object& args) {
  // The argument names of the tools differ from Gmail's: query becomes q and pageSize becomes
  // maxResults. maxResults is added even without arguments, so {} gives "threads?maxResults=25",
  // and {"query":"a","pageSize":5} gives "threads?q=a&maxResults=5".
  QueryString query;
  query.push_opt_str("q", member(args, "query"));
  query.push_opt_u64("maxResults", member(args, "pageSize"), 25);
  query.push_opt_str("pageToken", member(args, "pageToken"));
  return std::string(resource) + std::move(query).finish();
}

}  // namespace

bj::array gmail_tools() {
  bj::array tools;
  tools.push_back(tool("search_threads",
                       "Search email threads in the authenticated user's Gmail account using Gmail query syntax "
                       "(e.g. \"from:newsletter in:inbox newer_than:7d\").",
                       bj::object{{"query", string_property("Gmail search query. Omit to list recent threads.")},
                                  {"pageSize", page_size_property()},
                                  {"pageToken", string_property("Opaque page token from a previous response.")}}));
  tools.push_back(tool("get_thread", "Retrieve one email thread (all messages) by thread id.",
                       bj::object{{"threadId", string_property({})}, {"format", format_property()}},
                       bj::array{"threadId"}));
  tools.push_back(tool("get_message", "Retrieve one email message by message id.",
                       bj::object{{"messageId", string_property({})}, {"format", format_property()}},
                       bj::array{"messageId"}));
  tools.push_back(tool("list_labels", "List all labels in the authenticated user's Gmail account.", bj::object{}));
  tools.push_back(tool("list_drafts", "List draft emails in the authenticated user's Gmail account.",
                       bj::object{{"query", string_property("Gmail search query filter.")},
                                  {"pageSize", page_size_property()},
                                  {"pageToken", string_property("Opaque page token from a previous response.")}}));
  // "to" and "body" alone are required; a schema is advice to the caller, so whoever handles the
  // call still has to check the arguments it receives.
  tools.push_back(tool(
      "create_draft",
      "Create a draft email (NEVER sends). The user reviews and sends it from Gmail. Supports replying within a "
      "thread via replyToMessageId.",
      bj::object{{"to", string_array_property("Recipient email addresses.")},
                 {"cc", string_array_property({})},
                 {"bcc", string_array_property({})},
                 {"subject", string_property({})},
                 {"body", string_property("Plain-text body (UTF-8).")},
                 {"replyToMessageId",
                  string_property("Gmail message id being replied to; threads the draft and sets In-Reply-To.")}},
      bj::array{"to", "body"}));
  return tools;
}

void QueryString::push_opt_str(std::string_view key, const bj::value* value) {
  // A wrong type is treated like an absent argument, so a number given as pageToken is dropped
  // without an error.
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return;
  pairs_.push_back(fmt::format("{}={}", key, base::text::uri_encode(value->get_string(), false)));
}

void QueryString::push_opt_u64(std::string_view key, const bj::value* value, std::uint64_t fallback) {
  // The fallback passes through the same limits as a given number. With a fallback of 25: 0 gives
  // 1, 500 gives 100, and -5, "10" or 10.0 give 25.
  std::uint64_t n = fallback;
  // The check comes first because to_number throws for a value that does not fit the target, such
  // as a negative one.
  if (value != nullptr && is_non_negative_integer(*value)) n = value->to_number<std::uint64_t>();
  if (n == 0) n = 1;
  if (n > 100) n = 100;
  pairs_.push_back(fmt::format("{}={}", key, n));
}

// Callable on an rvalue only, hence the std::move in listing_path; the object is meant to be
// finished once.
std::string QueryString::finish() && {
  if (pairs_.empty()) return {};
  return fmt::format("?{}", fmt::join(pairs_, "&"));
}

// read_tool_path puts the id into the path without encoding it, so this check is what keeps "/",
// "?" or "%" from changing which resource is addressed. Widening the character set means encoding
// the id there.
std::string validate_id(std::string_view text) {
  if (text.empty() || text.size() > 128) throw base::Error("invalid Gmail id: empty or too long");
  // Compared byte by byte with explicit ranges, so the result does not depend on the locale and
  // each byte of a non-ASCII character is refused.
  for (const char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) throw base::Error(fmt::format("invalid Gmail id {}: only [A-Za-z0-9_-] permitted", base::text::quoted(text)));
  }
  return std::string(text);
}

std::string required_id(const bj::object& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v == nullptr || !v->is_string()) throw base::Error(fmt::format("missing required `{}` string", key));
  return validate_id(v->get_string());
}

std::string message_format(const bj::object& args) {
  const auto* v = member(args, "format");
  // A format that is not a string, such as null or 1, takes the default; a string must match
  // exactly, so "Full" and "" throw.
  if (v == nullptr || !v->is_string()) return "metadata";
  const std::string_view f = v->get_string();
  if (f == "minimal" || f == "metadata" || f == "full") return std::string(f);
  throw base::Error(fmt::format("invalid format {}: expected minimal | metadata | full", base::text::quoted(f)));
}

std::vector<std::string> string_list(const bj::object& args, std::string_view key) {
  const auto* v = member(args, key);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return {std::string(v->get_string())};
  if (!v->is_array()) throw base::Error(fmt::format("`{}` must be an array of strings, got {}", key, bj::serialize(*v)));
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& item : v->get_array()) {
    // One entry of another type refuses the whole list, so a caller does not go on with part of
    // the recipients.
    if (!item.is_string()) throw base::Error(fmt::format("`{}` entries must be strings", key));
    out.emplace_back(item.get_string());
  }
  return out;
}

std::string read_tool_path(std::string_view tool, const bj::object& args) {
  if (tool == "search_threads") return listing_path("threads", args);
  if (tool == "list_drafts") return listing_path("drafts", args);
  if (tool == "list_labels") return "labels";
  if (tool == "get_thread") {
    // The id is read before the format, so a call with both wrong reports the id.
    // {"threadId":"18c"} gives "threads/18c?format=metadata".
    auto id = required_id(args, "threadId");
    return fmt::format("threads/{}?format={}", id, message_format(args));
  }
  if (tool == "get_message") {
    auto id = required_id(args, "messageId");
    return fmt::format("messages/{}?format={}", id, message_format(args));
  }
  // create_draft ends here too, since it is not a plain GET.
  throw base::Error(fmt::format("{} is not a reading tool", base::text::quoted(tool)));
}

bj::value read_api_response(const base::http::Response& response) {
  const int status = response.status;
  std::string_view phrase = base::http::reason_phrase(status);
  if (phrase.empty()) phrase = "<unknown status code>";
  boost::system::error_code ec;
  // An empty body does not parse either, so a 204 without content ends in the non-JSON error
  // below.
  bj::value value = bj::parse(response.body, ec);
  // A body that is not JSON is never handed on as Gmail's answer, whatever the status.
  if (ec) throw base::Error(fmt::format("Gmail API error ({} {}): non-JSON response", status, phrase));
  if (status >= 200 && status <= 299) return value;
  // The view may come to point into `value`, which must outlive the formatting of the error text
  // at the end.
  std::string_view message = "unknown";
  if (const auto* obj = value.if_object()) {
    // Each level is checked for its type before it is entered, so {"error":"x"} or a top-level
    // array keeps "unknown" instead of throwing a Boost.JSON error.
    if (const auto* err = obj->if_contains("error"); err != nullptr && err->is_object()) {
      if (const auto* m = err->get_object().if_contains("message"); m != nullptr && m->is_string()) message = m->get_string();
    }
  }
  throw base::Error(fmt::format("Gmail API error ({} {}): {}", status, phrase, message));
}

}  // namespace velmar::mcp::native::gmail

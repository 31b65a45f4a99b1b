// The Gmail server's six tools: the catalogue tools/list returns, the
// argument readers of tools/call, the request path of each reading tool and
// the reduction of a Gmail answer. Pure functions; the requests themselves
// are made by the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/http/client.hpp"

namespace velmar::mcp::native::gmail {

// search_threads, get_thread, get_message, list_labels, list_drafts and
// create_draft, in that order, each with only name, description and
// inputSchema.
boost::json::array gmail_tools();

// The query of a request path: pairs in the order added, values
// percent-encoded.
class QueryString final {
 public:
  // Adds key=value only for a non-empty JSON string.
  void push_opt_str(std::string_view key, const boost::json::value* value);
  // Adds key=n always: n is a JSON integer of at least 0, else `fallback`,
  // then held within 1..100.
  void push_opt_u64(std::string_view key, const boost::json::value* value, std::uint64_t fallback);
  // "" for no pair, else "?" and the pairs joined by "&".
  std::string finish() &&;

 private:
  std::vector<std::string> pairs_;
};

// `text` when it is 1 to 128 bytes of [A-Za-z0-9_-]; throws base::Error.
std::string validate_id(std::string_view text);
// The string at `key` through validate_id; throws "missing required `key`
// string" when it is absent or not a string.
std::string required_id(const boost::json::object& args, std::string_view key);
// "format": "metadata" unless a string gives minimal, metadata or full;
// any other string throws.
std::string message_format(const boost::json::object& args);
// The texts at `key`: none for absent or null, one for a string, the
// elements of an array of strings; anything else throws.
std::vector<std::string> string_list(const boost::json::object& args, std::string_view key);

// The relative GET path of a reading tool's call ("threads?maxResults=25");
// throws base::Error for a bad argument. `tool` is one of the five reading
// tools.
std::string read_tool_path(std::string_view tool, const boost::json::object& args);

// A 2xx answer's JSON value. Any other status throws "Gmail API error (404
// Not Found): {error.message, else unknown}", and a body that is not JSON
// throws "Gmail API error (200 OK): non-JSON response" whatever the status.
boost::json::value read_api_response(const base::http::Response& response);

}  // namespace velmar::mcp::native::gmail

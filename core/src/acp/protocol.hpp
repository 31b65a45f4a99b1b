// The JSON-RPC records of the agent wire: what is read from an agent line,
// what the broker writes, and the prompt content blocks. Lines are compact
// JSON; generic objects are written with their keys in ascending byte order
// at every level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace velmar::core::acp {

namespace json = boost::json;

// The error object of a response.
struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<json::value> data;

  // A readable detail taken from `data`, or nullopt.
  std::optional<std::string> data_message() const;
  // {"code":..,"message":..}; `data` is never relayed.
  json::object relay_data() const;
  // "JSON-RPC error {code}: {message}" plus " — {detail}" when there is one.
  std::string display() const;

  friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

// Any line received from the agent. Every field is optional; null reads as absent.
struct JsonRpcMessage {
  std::optional<json::value> id;
  std::optional<std::string> method;
  std::optional<json::value> result;
  std::optional<JsonRpcError> error;
  std::optional<json::value> params;

  bool is_request() const noexcept { return id && method; }
  bool is_notification() const noexcept { return !id && method; }
  bool is_response() const noexcept { return id && !method; }
  // The id when it is a JSON integer from 0 to 2^64-1.
  std::optional<std::uint64_t> numeric_id() const noexcept;
};

// Reads one line (already trimmed). nullopt when it is unreadable: not one
// JSON object, nested deeper than 128 levels, a duplicate key at the top
// level or inside "error", a field of the wrong type, an "error" without an
// integer "code" or a string "message". Nested duplicates keep the last value.
// Invalid UTF-8 must have been replaced before.
std::optional<JsonRpcMessage> read_message(std::string_view line);

// A request the broker sends; written as jsonrpc, id, method, params.
struct JsonRpcRequest {
  std::string jsonrpc = "2.0";
  std::uint64_t id = 0;
  std::string method;
  std::optional<json::value> params;

  static JsonRpcRequest make(std::uint64_t id, std::string_view method, std::optional<json::value> params);
  std::string to_line() const;
};

// The broker's answer to an agent request; written as jsonrpc, id, result.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  json::value id;
  json::value result;

  std::string to_line() const;
};

struct TextBlock {
  std::string text;
};
struct ImageBlock {
  std::string mime_type;
  std::string data;  // standard Base64
};
// One piece of prompt content.
struct ContentBlock {
  std::variant<TextBlock, ImageBlock> block;

  static ContentBlock text(std::string t) { return ContentBlock{TextBlock{std::move(t)}}; }
  static ContentBlock image(std::string mime, std::string data) {
    return ContentBlock{ImageBlock{std::move(mime), std::move(data)}};
  }
  json::object to_json() const;
};

// A JSON-RPC notification of `method` with `params`, compact with its keys
// sorted at every level.
std::string sorted_notification(std::string_view method, json::object params);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Value at a JSON pointer ("/a/b"; "~1" is "/", "~0" is "~"); nullptr when missing.
const json::value* find_pointer(const json::value& root, std::string_view pointer) noexcept;

}  // namespace velmar::core::acp

// What every webhook platform's API calls share: their JSON answers are read
// up to 1 MiB (a larger one counts as a body that is not JSON), and an error
// body that goes into a log field is cut to 4,096 bytes at a character
// boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/http/client.hpp"

namespace velmar::gateway::lib {

inline constexpr std::size_t kJsonAnswerLimit = 1'048'576;
inline constexpr std::string_view kJsonAnswerTooLarge = "response body larger than 1048576 bytes";
inline constexpr std::size_t kLoggedBodyLimit = 4096;

// A platform's answer: its status and body (at most 1 MiB kept), and the
// body read as JSON, or why it is not JSON (the decoding error's text, or
// `kJsonAnswerTooLarge`).
struct JsonAnswer {
  int status = 0;
  std::string body;
  std::optional<boost::json::value> json;
  std::string not_json;
};

// The cap of a JSON answer: 1 MiB kept, the rest counted (so the status and
// the size are known) until the end or the request's time limit.
base::http::BodyCap json_answer_cap() noexcept;

// Reads `response` (fetched with `json_answer_cap()`) as a JSON answer.
JsonAnswer read_json_answer(base::http::Response response);

// Sends the request and reads its answer; a transport failure is thrown as
// the client's `TransportError`.
boost::asio::awaitable<JsonAnswer> fetch_json_answer(base::http::Client& client, base::http::Request request);

// The first 4,096 bytes of `body`, not ending inside a character.
std::string logged_body(std::string_view body);

// A client error's text without any URL in it (a platform's URLs carry its
// credentials): from the ": " before a "scheme://" on, the text is dropped.
std::string error_without_url(std::string_view text);

// A Content-Length header value: visible ASCII, an optional single "+",
// then decimal digits that fit in 64 bits; nullopt otherwise.
std::optional<std::uint64_t> declared_length(std::optional<std::string_view> value) noexcept;

}  // namespace velmar::gateway::lib

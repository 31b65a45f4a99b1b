// Google's token endpoint as the Gmail server's refresh and its login's code
// exchange reach it: one form-encoded POST, its answer read as JSON before
// its status is judged, and the fields of a successful answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/http/client.hpp"

namespace velmar::mcp::native::gmail {

// Token answers are small; a larger one is refused as a transport failure.
inline constexpr std::size_t kTokenAnswerCap = 1 << 20;

// name=value pairs joined by "&", each value percent-encoded.
std::string form_body(const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// The texts of one kind of token request.
struct TokenRequestTexts {
  std::string_view request;   // context of a transport failure
  std::string_view response;  // context of a body that is not JSON
  std::string_view failed;    // "{failed} ({status} {reason}): {error}{failed_tail}"
  std::string_view failed_tail;
};

// POSTs `form` to `url` and returns the answer's JSON object (a 2xx answer
// that is JSON but not an object reads as an empty one). Throws base::Error
// with the texts given.
boost::asio::awaitable<boost::json::object> post_token_form(base::http::Client& http, std::string url,
                                                            std::string form, TokenRequestTexts texts);

// What a successful answer gives: access_token (non-empty, else none),
// refresh_token (non-empty, else none), expires_in (a JSON integer of at
// least 0, else none) and scope (any JSON string).
struct TokenFields {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> scope;
};
TokenFields read_token_fields(const boost::json::object& answer);

}  // namespace velmar::mcp::native::gmail

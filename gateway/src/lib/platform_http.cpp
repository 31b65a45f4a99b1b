/*
 * Turns platform responses into JSON answers and prepares text for logs and size checks. A fetch
 * passes the cap to the client, then hands the response to the reader, which sets either the
 * parsed value or the reason there is none. The string helpers keep no state.
 */
#include "gateway/src/lib/platform_http.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>

#include "base/text/utf8.hpp"

namespace velmar::gateway::lib {

base::http::BodyCap json_answer_cap() noexcept {
  return base::http::BodyCap{kJsonAnswerLimit, base::http::CapMode::KeepCount};
}

JsonAnswer read_json_answer(base::http::Response response) {
  JsonAnswer out;
  out.status = response.status;
  out.body = std::move(response.body);
  // A cut body is not parsed, so the reason names the size rather than a syntax error; exactly
  // 1,048,576 bytes still parse.
  if (response.truncated || response.total_body_bytes > kJsonAnswerLimit) {
    out.not_json = std::string(kJsonAnswerTooLarge);
    return out;
  }
  boost::system::error_code ec;
  auto value = boost::json::parse(out.body, ec);
  if (ec) {
    out.not_json = ec.message();
  } else {
    out.json = std::move(value);
  }
  return out;
}

boost::asio::awaitable<JsonAnswer> fetch_json_answer(base::http::Client& client, base::http::Request request) {
  const std::optional<base::http::BodyCap> cap = json_answer_cap();
  auto response = co_await client.fetch(std::move(request), cap);
  co_return read_json_answer(std::move(response));
}

std::string logged_body(std::string_view body) { return std::string(base::text::utf8_prefix(body, kLoggedBodyLimit)); }

std::string error_without_url(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return std::string(text);
  const auto colon = text.rfind(": ", scheme);
  return std::string(text.substr(0, colon == std::string_view::npos ? 0 : colon));
}

std::optional<std::uint64_t> declared_length(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap: after 1844674407370955161
    // a digit 5 fits and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace velmar::gateway::lib

// Feishu's CardKit requests and the answers they get: a streaming card made
// from a text, the chat message that shows it, its switch out of streaming
// mode, and the one classification of their answers. Every request carries
// the tenant token as a bearer (a log::Secret, never logged), a JSON body
// with its keys ascending, and the adapter's limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::feishu_card {

// What every request to the open platform may take: 30 s in all, 10 s to
// connect, at most 10 redirects under the client's per-hop checks.
struct RequestLimits {
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  int max_redirects = 10;
};

// The client, the API base ("https://open.feishu.cn" or a test's fake) and
// the limits the requests go out with.
struct OpenApi {
  base::http::Client* client = nullptr;
  std::string api_base;
  RequestLimits limits;
};

// A request to the open platform: the bearer token, and a JSON body with its
// Content-Type when `json_body` is given.
base::http::Request open_api_request(const OpenApi& api, std::string method, std::string path,
                                     const base::log::Secret& token, std::optional<std::string> json_body);

// The status in its display form, "400 Bad Request".
std::string status_display(int status);

// The result of a CardKit request.
struct CardOutcome {
  enum class Kind { Updated, RateLimited, Failed };
  Kind kind = Kind::Updated;
  std::int64_t code = 0;  // Failed: the answer's code, -1 when it had none, 0 when none was read
  std::string message;    // Failed: the answer's "msg", or why no code was read

  static CardOutcome updated() { return {}; }
  static CardOutcome rate_limited() { return {Kind::RateLimited, 0, {}}; }
  static CardOutcome failed(std::int64_t code, std::string message) { return {Kind::Failed, code, std::move(message)}; }
  friend bool operator==(const CardOutcome&, const CardOutcome&) = default;
};

// "Updated", "RateLimited", or `Failed { code: 7, message: "m" }`, as
// warnings show an outcome.
std::string debug_form(const CardOutcome& outcome);

// The "code" of an answer as a signed 64-bit integer; -1 when absent, not an
// integer or out of range.
std::int64_t answer_code(const lib::JsonAnswer& answer);

// The answer to a CardKit request made under the operation name `op`
// ("update_content", "finish_card_update"): 429 is RateLimited (body
// unread, WARN "feishu cardkit rate limited (429)"), a body that is not JSON
// Failed {0, "{op}: bad response body: {e}"}, code 0 with a 2xx status
// Updated, anything else Failed {code, msg} with WARN "feishu cardkit op failed".
CardOutcome classify(std::string_view op, const lib::JsonAnswer& answer);

// The new card's id, or why there is none (RateLimited or Failed).
struct CreatedCard {
  std::optional<std::string> card_id;
  CardOutcome failure;
};

// POST "/open-apis/cardkit/v1/cards" with {"data": the streaming card JSON
// text, "type": "card_json"}.
boost::asio::awaitable<CreatedCard> create_streaming_card(const OpenApi& api, const base::log::Secret& token,
                                                          std::string_view text);

// An interactive message showing the card: a reply to `reply_to` when given,
// else a new message in the chat. The new message's id, or nothing (every
// failure is logged here).
boost::asio::awaitable<std::optional<std::string>> send_card_message(const OpenApi& api,
                                                                     const base::log::Secret& token,
                                                                     std::string_view chat_id,
                                                                     const std::optional<std::string>& reply_to,
                                                                     std::string_view card_id);

// PUT the card's final, non-streaming form with `sequence`.
boost::asio::awaitable<CardOutcome> finish_card_stream(const OpenApi& api, const base::log::Secret& token,
                                                       std::string_view card_id, std::string_view text,
                                                       std::uint64_t sequence);

}  // namespace velmar::gateway::adapters::feishu_card

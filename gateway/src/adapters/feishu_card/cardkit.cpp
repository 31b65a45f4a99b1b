#include "gateway/src/adapters/feishu_card/cardkit.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/uri.hpp"
#include "gateway/src/adapters/feishu_card/card.hpp"
#include "gateway/src/adapters/feishu_card/log_detail.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// The string at /data/{member} of an answer, when there is one.
std::optional<std::string> data_string(const lib::JsonAnswer& answer, std::string_view member) {
  const auto* obj = answer.json ? answer.json->if_object() : nullptr;
  const auto* data = obj ? obj->if_contains("data") : nullptr;
  const auto* data_obj = data ? data->if_object() : nullptr;
  const auto* value = data_obj ? data_obj->if_contains(member) : nullptr;
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The answer's "msg" when it is a string, cut as a logged body is.
std::string answer_msg(const lib::JsonAnswer& answer) {
  const auto* obj = answer.json ? answer.json->if_object() : nullptr;
  const auto* msg = obj ? obj->if_contains("msg") : nullptr;
  return msg && msg->is_string() ? lib::logged_body(msg->get_string()) : std::string();
}

std::string debug_option(const std::optional<std::string>& v) {
  return v ? "Some(" + base::text::quoted(*v) + ")" : std::string("None");
}

boost::asio::awaitable<lib::JsonAnswer> fetch(const OpenApi& api, http::Request request) {
  co_return co_await lib::fetch_json_answer(*api.client, std::move(request));
}

std::string card_json(std::string_view text, bool streaming) {
  return base::json::to_sorted_json(markdown_to_card_v2(text, streaming));
}

}  // namespace

http::Request open_api_request(const OpenApi& api, std::string method, std::string path,
                               const base::log::Secret& token, std::optional<std::string> json_body) {
  http::Request req;
  req.method = std::move(method);
  req.url = api.api_base + path;
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    req.body = std::move(*json_body);
  }
  req.timeout = api.limits.timeout;
  req.connect_timeout = api.limits.connect_timeout;
  req.max_redirects = api.limits.max_redirects;
  return req;
}

std::string status_display(int status) {
  const std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string debug_form(const CardOutcome& outcome) {
  switch (outcome.kind) {
    case CardOutcome::Kind::Updated:
      return "Updated";
    case CardOutcome::Kind::RateLimited:
      return "RateLimited";
    case CardOutcome::Kind::Failed:
      break;
  }
  return fmt::format("Failed {{ code: {}, message: {} }}", outcome.code, base::text::quoted(outcome.message));
}

std::int64_t answer_code(const lib::JsonAnswer& answer) {
  const auto* obj = answer.json ? answer.json->if_object() : nullptr;
  const auto* code = obj ? obj->if_contains("code") : nullptr;
  if (!code) return -1;
  if (code->is_int64()) return code->get_int64();
  return -1;  // a float, a string, or an unsigned value beyond the signed range
}

CardOutcome classify(std::string_view op, const lib::JsonAnswer& answer) {
  if (answer.status == 429) {
    VLOG_WARN(kTarget, "feishu cardkit rate limited (429)", log::kv("op", op));
    return CardOutcome::rate_limited();
  }
  if (!answer.json) return CardOutcome::failed(0, fmt::format("{}: bad response body: {}", op, answer.not_json));
  const std::int64_t code = answer_code(answer);
  if (code == 0 && is_2xx(answer.status)) return CardOutcome::updated();
  std::string msg = answer_msg(answer);
  VLOG_WARN(kTarget, "feishu cardkit op failed", log::kv("op", op), log::kv("status", status_display(answer.status)),
            log::kv("code", code), log::kv("msg", msg));
  return CardOutcome::failed(code, std::move(msg));
}

boost::asio::awaitable<CreatedCard> create_streaming_card(const OpenApi& api, const base::log::Secret& token,
                                                          std::string_view text) {
  boost::json::object body{{"type", "card_json"}, {"data", card_json(text, true)}};
  http::Request req =
      open_api_request(api, "POST", "/open-apis/cardkit/v1/cards", token, base::json::to_sorted_json(body));
  lib::JsonAnswer answer;
  try {
    answer = co_await fetch(api, std::move(req));
  } catch (const http::TransportError& e) {
    co_return CreatedCard{std::nullopt, CardOutcome::failed(0, "create: request error: " + e.message())};
  }
  if (answer.status == 429) co_return CreatedCard{std::nullopt, CardOutcome::rate_limited()};
  if (!answer.json)
    co_return CreatedCard{std::nullopt, CardOutcome::failed(0, "create: bad response body: " + answer.not_json)};
  const std::int64_t code = answer_code(answer);
  if (code == 0 && is_2xx(answer.status)) {
    std::optional<std::string> card_id = data_string(answer, "card_id");
    if (!card_id)
      co_return CreatedCard{std::nullopt, CardOutcome::failed(0, "create: response missing data.card_id")};
    VLOG_INFO(kTarget, "feishu streaming card created", log::kv("card_id", *card_id));
    co_return CreatedCard{std::move(card_id), {}};
  }
  std::string msg = answer_msg(answer);
  VLOG_WARN(kTarget, "feishu create card failed", log::kv("status", status_display(answer.status)),
            log::kv("code", code), log::kv("msg", msg));
  co_return CreatedCard{std::nullopt, CardOutcome::failed(code, std::move(msg))};
}

boost::asio::awaitable<std::optional<std::string>> send_card_message(const OpenApi& api,
                                                                     const base::log::Secret& token,
                                                                     std::string_view chat_id,
                                                                     const std::optional<std::string>& reply_to,
                                                                     std::string_view card_id) {
  const std::string content = base::json::to_sorted_json(
      boost::json::object{{"type", "card"}, {"data", boost::json::object{{"card_id", card_id}}}});
  boost::json::object body{{"msg_type", "interactive"}, {"content", content}};
  std::string path;
  if (reply_to) {
    path = "/open-apis/im/v1/messages/" + base::text::uri_encode(*reply_to, false) + "/reply";
  } else {
    path = "/open-apis/im/v1/messages?receive_id_type=chat_id";
    body["receive_id"] = chat_id;
  }
  http::Request req = open_api_request(api, "POST", std::move(path), token, base::json::to_sorted_json(body));
  lib::JsonAnswer answer;
  try {
    answer = co_await fetch(api, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_ERROR(kTarget, "feishu send card message request failed", log::kv("err", e.message()));
    co_return std::nullopt;
  }
  if (!is_2xx(answer.status)) {
    VLOG_ERROR(kTarget, "feishu send card message failed", log::kv("status", status_display(answer.status)),
               log::kv("body", lib::logged_body(answer.body)));
    co_return std::nullopt;
  }
  std::optional<std::string> message_id = data_string(answer, "message_id");
  VLOG_INFO(kTarget, "feishu card message sent", log::kv("chat_id", chat_id),
            log::kv("reply_to", debug_option(reply_to)), log::kv("message_id", debug_option(message_id)));
  co_return message_id;
}

boost::asio::awaitable<CardOutcome> finish_card_stream(const OpenApi& api, const base::log::Secret& token,
                                                       std::string_view card_id, std::string_view text,
                                                       std::uint64_t sequence) {
  boost::json::object card{{"type", "card_json"}, {"data", card_json(text, false)}};
  boost::json::object body{{"card", std::move(card)}, {"sequence", sequence}};
  http::Request req = open_api_request(api, "PUT", "/open-apis/cardkit/v1/cards/" + base::text::uri_encode(card_id, false),
                                       token, base::json::to_sorted_json(body));
  lib::JsonAnswer answer;
  try {
    answer = co_await fetch(api, std::move(req));
  } catch (const http::TransportError& e) {
    co_return CardOutcome::failed(0, "finish: request error: " + e.message());
  }
  co_return classify("finish_card_update", answer);
}

}  // namespace velmar::gateway::adapters::feishu_card

/*
 * Sends Slack Web API requests and turns the JSON answers into values or base::Error. api_get and
 * api_post build a request with the bot token and pass it to call, which sends it, parses the body
 * and checks its "ok" field. get_socket_mode_url follows the same steps on its own because it
 * needs the app token instead. Requests go through options_.transport when one is set, otherwise
 * through the adapter's HTTP client with a cap on the body size.
 */
#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include "base/json/strict.hpp"
#include "base/http/form.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/json_util.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
namespace http = base::http;

namespace {

// Nesting is limited to 128 levels, which bounds the parser's work on a deeply nested body.
json::value parse_body(const std::string& body) {
  base::json::StrictOptions opts;
  opts.max_depth = 128;
  return base::json::parse_strict(body, opts);
}

// The body under the cap; a larger one fails with `too_large`.
Task<http::Response> fetch_capped(http::Client& client, http::Request request, std::string too_large) {
  const std::optional<http::BodyCap> cap = http::BodyCap{kMaxApiBody, http::CapMode::Stop};
  try {
    auto resp = co_await client.fetch(std::move(request), cap);
    co_return resp;
  } catch (const http::TransportError& e) {
    // Only the size failure is reworded, so that the message names the API method and the limit;
    // other transport errors pass through unchanged.
    if (e.kind() == http::TransportError::Kind::TooLarge) throw base::Error(std::move(too_large));
    throw;
  }
}

}  // namespace

SlackAdapter::SlackAdapter(boost::asio::any_io_executor executor, base::log::Secret bot_token,
                           std::chrono::seconds session_ttl, bool assistant_mode, trust::MultibotCache multibot_cache,
                           bool streaming, SlackAdapterOptions options)
    : executor_(executor),
      bot_token_(std::move(bot_token)),
      session_ttl_(session_ttl),
      assistant_mode_(assistant_mode),
      multibot_(std::move(multibot_cache)),
      streaming_(streaming),
      options_(std::move(options)) {
  // The client is built in the constructor body, after options_ and executor_ have been
  // initialized, since it reads both.
  http::Client::Options o;
  o.ca_file = options_.ca_file;
  http_ = std::make_unique<http::Client>(executor_, std::move(o));
}

std::shared_ptr<SlackAdapter> SlackAdapter::create(boost::asio::any_io_executor executor, base::log::Secret bot_token,
                                                   std::chrono::seconds session_ttl, bool assistant_mode,
                                                   trust::MultibotCache multibot_cache, bool streaming) {
  return create(std::move(executor), std::move(bot_token), session_ttl, assistant_mode, std::move(multibot_cache),
                streaming, SlackAdapterOptions{});
}

std::shared_ptr<SlackAdapter> SlackAdapter::create(boost::asio::any_io_executor executor, base::log::Secret bot_token,
                                                   std::chrono::seconds session_ttl, bool assistant_mode,
                                                   trust::MultibotCache multibot_cache, bool streaming,
                                                   SlackAdapterOptions options) {
  return std::make_shared<SlackAdapter>(std::move(executor), std::move(bot_token), session_ttl, assistant_mode,
                                        std::move(multibot_cache), streaming, std::move(options));
}

// Returns the whole body when "ok" is true and throws otherwise, so callers never have to check
// "ok" themselves. The method name serves only the error texts here; the URL is already in the
// request.
Task<json::value> SlackAdapter::call(std::string method, http::Request request) {
  // Replaces any timeout the request came with.
  request.timeout = options_.request_timeout;
  std::string too_large = fmt::format("Slack API {}: response body exceeds {} bytes", method, kMaxApiBody);
  http::Response resp;
  // A configured transport takes the place of both the HTTP client and its size cap; its answer
  // goes through the same parsing and "ok" check.
  if (options_.transport) {
    resp = co_await options_.transport(std::move(request));
  } else {
    resp = co_await fetch_capped(*http_, std::move(request), std::move(too_large));
  }
  // The status is not looked at: Slack's verdict is the body's `ok`.
  json::value body = parse_body(resp.body);
  if (detail::is_true(body, "ok")) co_return body;
  const auto* err = detail::str(body, "error");
  // For chat.update answering {"ok":false,"error":"not_found"} the message reads "Slack API
  // chat.update: not_found"; without an error string it ends in "unknown error".
  throw base::Error(fmt::format("Slack API {}: {}", method, err ? std::string_view(*err) : "unknown error"));
}

Task<json::value> SlackAdapter::api_get(std::string method, std::vector<std::pair<std::string, std::string>> query) {
  http::Request req;
  req.method = "GET";
  req.url = options_.api_base + "/" + method;
  // An empty query leaves the URL without a "?". Encoding the pairs keeps characters such as "&"
  // inside a value from splitting it.
  if (!query.empty()) {
    std::vector<http::FormPair> pairs(query.begin(), query.end());
    req.url += '?';
    req.url += http::form_encode(pairs);
  }
  req.headers.push_back(http::Header{"Authorization", "Bearer " + bot_token_.expose()});
  // The method name is moved away only here, after the URL has been built from it.
  auto v = co_await call(std::move(method), std::move(req));
  co_return v;
}

Task<json::value> SlackAdapter::api_post(std::string method, json::object body) {
  http::Request req;
  req.method = "POST";
  req.url = options_.api_base + "/" + method;
  req.headers.push_back(http::Header{"Authorization", "Bearer " + bot_token_.expose()});
  req.headers.push_back(http::Header{"Content-Type", "application/json; charset=utf-8"});
  req.body = json::serialize(body);
  auto v = co_await call(std::move(method), std::move(req));
  co_return v;
}

// Cannot go through api_post, which would attach the bot token. The request has no body, and the
// answer's URL carries a ticket in its query, so use socket_url_for_log when logging it.
Task<std::string> SlackAdapter::get_socket_mode_url(const base::log::Secret& app_token) {
  http::Request req;
  req.method = "POST";
  req.url = options_.api_base + "/apps.connections.open";
  req.headers.push_back(http::Header{"Authorization", "Bearer " + app_token.expose()});
  req.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded"});
  req.timeout = options_.request_timeout;
  std::string too_large = fmt::format("apps.connections.open: response body exceeds {} bytes", kMaxApiBody);
  http::Response resp;
  if (options_.transport) {
    resp = co_await options_.transport(std::move(req));
  } else {
    resp = co_await fetch_capped(*http_, std::move(req), std::move(too_large));
  }
  json::value body = parse_body(resp.body);
  if (detail::is_true(body, "ok")) {
    if (const auto* url = detail::str(body, "url")) co_return std::string(*url);
    // An answer with "ok" but no URL string is a failure too, since there is nothing to connect
    // to.
    throw base::Error("no url in apps.connections.open response");
  }
  const auto* err = detail::str(body, "error");
  throw base::Error(fmt::format("apps.connections.open: {}", err ? std::string_view(*err) : "unknown"));
}

}  // namespace velmar::core::slack

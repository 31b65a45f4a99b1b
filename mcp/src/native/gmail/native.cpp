#include "mcp/src/native/gmail/native.hpp"

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text/uri.hpp"
#include "mcp/src/native/gmail/tokens.hpp"
#include "mcp/src/native/gmail/tools.hpp"

namespace velmar::mcp::native::gmail {

namespace bj = boost::json;

namespace {

constexpr std::string_view kNoCredentials = "no gmail-native credentials \u2014 run `velmar mcp gmail-native login` first";
constexpr std::string_view kNoRefreshToken =
    "gmail-native token expired and no refresh token is stored \u2014 re-run `velmar mcp gmail-native login` (the "
    "login flow requests access_type=offline, so this normally does not recur)";

std::string form_field(std::string_view name, std::string_view value) {
  return fmt::format("{}={}", name, base::text::uri_encode(value, false));
}

std::optional<std::string> non_empty_string(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

GmailNative::GmailNative(OauthApp app, std::shared_ptr<protocol::CredentialStore> store, GmailEndpoints endpoints,
                         boost::asio::any_io_executor executor)
    : app_(std::move(app)),
      store_(std::move(store)),
      endpoints_(std::move(endpoints)),
      http_(std::make_unique<base::http::Client>(std::move(executor))) {}

boost::asio::awaitable<std::string> GmailNative::access_token() {
  auto creds = co_await store_->load();
  if (!creds) throw base::Error(std::string(kNoCredentials));
  const auto cls = protocol::classify_stored_creds(*creds);
  if (cls.usable()) co_return creds->token_response->access_token;
  if (!cls.has_refresh_token) throw base::Error(std::string(kNoRefreshToken));
  auto guard = co_await refresh_lock_.lock();
  auto token = co_await refresh_locked();
  co_return token;
}

// Under the refresh lock: another call may have renewed the token meanwhile.
boost::asio::awaitable<std::string> GmailNative::refresh_locked() {
  auto creds = co_await store_->load();
  if (!creds) throw base::Error(std::string(kNoCredentials));
  if (protocol::classify_stored_creds(*creds).usable()) co_return creds->token_response->access_token;
  const auto stored_refresh = extract_refresh_token(*creds);

  std::string form = form_field("grant_type", "refresh_token");
  form += "&" + form_field("refresh_token", stored_refresh);
  form += "&" + form_field("client_id", app_.client_id);
  if (app_.client_secret) form += "&" + form_field("client_secret", *app_.client_secret);
  base::http::Request req;
  req.method = "POST";
  req.url = endpoints_.token_url;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = std::move(form);
  base::http::Response response;
  try {
    response = co_await http_->fetch(std::move(req));
  } catch (const base::Error& e) {
    throw e.context("gmail-native token refresh request");
  }
  boost::system::error_code ec;
  bj::value body = bj::parse(response.body, ec);
  if (ec) throw base::Error("gmail-native token refresh response", {ec.message()});
  if (response.status < 200 || response.status > 299) {
    const auto* obj = body.if_object();
    const auto* err = obj != nullptr ? obj->if_contains("error") : nullptr;
    std::string_view phrase = base::http::reason_phrase(response.status);
    if (phrase.empty()) phrase = "<unknown status code>";
    throw base::Error(fmt::format(
        "gmail-native token refresh failed ({} {}): {} \u2014 if the grant was revoked, re-run `velmar mcp "
        "gmail-native login`",
        response.status, phrase, err != nullptr && err->is_string() ? std::string_view(err->get_string()) : "unknown error"));
  }
  const auto* obj = body.if_object();
  const bj::object empty;
  const auto& fields = obj != nullptr ? *obj : empty;
  auto access = non_empty_string(fields, "access_token");
  if (!access) throw base::Error("token refresh response missing access_token");
  auto refresh = non_empty_string(fields, "refresh_token");
  if (!refresh) refresh = stored_refresh;
  std::optional<std::uint64_t> expires_in;
  if (const auto* e = fields.if_contains("expires_in")) {
    if (e->is_uint64()) expires_in = e->get_uint64();
    if (e->is_int64() && e->get_int64() >= 0) expires_in = static_cast<std::uint64_t>(e->get_int64());
  }
  std::optional<std::string> scope;
  if (const auto* s = fields.if_contains("scope"); s != nullptr && s->is_string()) scope = std::string(s->get_string());
  auto renewed = build_gmail_credentials(app_.client_id, *access, refresh, expires_in, scope);
  try {
    co_await store_->save(std::move(renewed));
  } catch (const base::Error& e) {
    throw base::Error("persist refreshed gmail-native credentials: " + e.one_line());
  }
  co_return *access;
}

boost::asio::awaitable<bj::value> GmailNative::api_get(std::string path) {
  auto value = co_await send("GET", std::move(path), std::nullopt);
  co_return value;
}

boost::asio::awaitable<bj::value> GmailNative::api_post(std::string path, bj::value body) {
  std::optional<bj::value> payload(std::move(body));
  auto value = co_await send("POST", std::move(path), std::move(payload));
  co_return value;
}

boost::asio::awaitable<bj::value> GmailNative::send(std::string method, std::string path,
                                                    std::optional<bj::value> body) {
  const auto token = co_await access_token();
  base::http::Request req;
  req.method = method;
  req.url = fmt::format("{}/{}", endpoints_.api_base, path);
  req.headers.push_back({"Authorization", "Bearer " + token});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = bj::serialize(*body);
  }
  base::http::Response response;
  try {
    response = co_await http_->fetch(std::move(req));
  } catch (const base::Error& e) {
    throw e.context(fmt::format("gmail {} {}", method, path));
  }
  co_return read_api_response(response);
}

}  // namespace velmar::mcp::native::gmail

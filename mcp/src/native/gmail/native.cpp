#include "mcp/src/native/gmail/native.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/text/unicode.hpp"
#include "base/text/env.hpp"
#include "base/text/quote.hpp"
#include "base/text/uri.hpp"
#include "mcp/src/mcp/facade.hpp"
#include "mcp/src/native/gmail/mime.hpp"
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

OauthApp OauthApp::from_env() {
  auto id = base::text::env_var("GMAIL_OAUTH_CLIENT_ID");
  if (!id || id->empty())
    throw base::Error(
        "GMAIL_OAUTH_CLIENT_ID is not set \u2014 pass it via the `env` block of the gmail-native entry in mcp.json (and "
        "to `gmail-native login`)");
  auto secret = base::text::env_var("GMAIL_OAUTH_CLIENT_SECRET");
  if (secret && secret->empty()) secret.reset();
  return OauthApp{std::move(*id), std::move(secret)};
}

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

constexpr std::string_view kToolNames[] = {"search_threads", "get_thread",  "get_message",
                                           "list_labels",    "list_drafts", "create_draft"};

boost::asio::awaitable<bj::object> GmailNative::call_tool(std::string name, bj::object arguments) {
  if (std::find(std::begin(kToolNames), std::end(kToolNames), name) == std::end(kToolNames))
    throw protocol::RpcError(protocol::RpcError::kInvalidParams,
                             fmt::format("unknown tool {} \u2014 this adapter serves the six-tool Gmail profile",
                                         base::text::quoted(name)));
  std::optional<base::Error> failure;
  bj::value value;
  try {
    value = co_await run_tool(std::move(name), std::move(arguments));
  } catch (const base::Error& e) {
    failure = e;
  }
  if (failure) co_return ::velmar::mcp::mcp::error_result(*failure);
  co_return ::velmar::mcp::mcp::text_result(value, false);
}

boost::asio::awaitable<bj::value> GmailNative::run_tool(std::string name, bj::object arguments) {
  if (name == "create_draft") {
    auto draft = co_await create_draft(std::move(arguments));
    co_return draft;
  }
  auto path = read_tool_path(name, arguments);
  auto value = co_await api_get(std::move(path));
  co_return value;
}

namespace {

struct ReplyContext {
  std::optional<std::string> thread_id;
  std::optional<std::string> message_id;
};

ReplyContext reply_context(const bj::value& message) {
  ReplyContext out;
  const auto* m = message.if_object();
  if (m == nullptr) return out;
  if (const auto* t = m->if_contains("threadId"); t != nullptr && t->is_string()) out.thread_id = std::string(t->get_string());
  const auto* payload = m->if_contains("payload");
  const auto* headers = payload != nullptr && payload->is_object() ? payload->get_object().if_contains("headers") : nullptr;
  if (headers == nullptr || !headers->is_array()) return out;
  for (const auto& h : headers->get_array()) {
    const auto* ho = h.if_object();
    const auto* n = ho != nullptr ? ho->if_contains("name") : nullptr;
    if (n == nullptr || !n->is_string() || !base::text::ascii_iequals(n->get_string(), "Message-ID")) continue;
    if (const auto* v = ho->if_contains("value"); v != nullptr && v->is_string()) out.message_id = std::string(v->get_string());
    break;
  }
  return out;
}

bj::value member_or_null(const bj::value& v, std::string_view outer, std::string_view inner = {}) {
  const auto* o = v.if_object();
  const auto* m = o != nullptr ? o->if_contains(outer) : nullptr;
  if (m == nullptr) return nullptr;
  if (inner.empty()) return *m;
  const auto* mo = m->if_object();
  const auto* i = mo != nullptr ? mo->if_contains(inner) : nullptr;
  return i != nullptr ? *i : bj::value(nullptr);
}

}  // namespace

boost::asio::awaitable<bj::value> GmailNative::create_draft(bj::object arguments) {
  const auto to = string_list(arguments, "to");
  if (to.empty()) throw base::Error("create_draft requires at least one `to` recipient");
  const auto cc = string_list(arguments, "cc");
  const auto bcc = string_list(arguments, "bcc");
  std::string subject;
  if (const auto* s = arguments.if_contains("subject"); s != nullptr && s->is_string()) subject = s->get_string();
  const auto* body = arguments.if_contains("body");
  if (body == nullptr || !body->is_string()) throw base::Error("create_draft requires a `body` string");
  ReplyContext reply;
  if (const auto* r = arguments.if_contains("replyToMessageId"); r != nullptr && r->is_string()) {
    const auto id = validate_id(r->get_string());
    std::optional<base::Error> lookup_failure;
    bj::value message;
    try {
      message = co_await api_get(fmt::format("messages/{}?format=metadata&metadataHeaders=Message-ID", id));
    } catch (const base::Error& e) {
      lookup_failure = e.context("resolve replyToMessageId");
    }
    if (lookup_failure) throw *lookup_failure;
    reply = reply_context(message);
  }
  const auto mime = build_mime(to, cc, bcc, subject, body->get_string(), reply.message_id);
  bj::value request = draft_request_body(mime, reply.thread_id);
  auto created = co_await api_post("drafts", std::move(request));
  co_return bj::object{{"id", member_or_null(created, "id")},
                       {"messageId", member_or_null(created, "message", "id")},
                       {"threadId", member_or_null(created, "message", "threadId")},
                       {"status", "draft created \u2014 NOT sent; the user must review and send it from Gmail"}};
}

}  // namespace velmar::mcp::native::gmail

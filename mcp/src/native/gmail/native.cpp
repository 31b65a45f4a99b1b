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
#include "mcp/src/native/gmail/token_endpoint.hpp"
#include "mcp/src/native/gmail/tokens.hpp"
#include "mcp/src/native/gmail/tools.hpp"

namespace velmar::mcp::native::gmail {

namespace bj = boost::json;

namespace {

constexpr std::string_view kNoCredentials = "no gmail-native credentials \u2014 run `velmar mcp gmail-native login` first";
constexpr std::string_view kNoRefreshToken =
    "gmail-native token expired and no refresh token is stored \u2014 re-run `velmar mcp gmail-native login` (the "
    "login flow requests access_type=offline, so this normally does not recur)";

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
      http_(std::make_unique<base::http::Client>(std::move(executor),
                                                 base::http::Client::Options{.ca_file = endpoints_.ca_file})) {}

GmailEndpoints google_endpoints() {
  return GmailEndpoints{"https://gmail.googleapis.com/gmail/v1/users/me", "https://oauth2.googleapis.com/token",
                        "https://accounts.google.com/o/oauth2/v2/auth", ""};
}

protocol::ServerInfo GmailNative::get_info() const {
  return protocol::ServerInfo{
      "vlm-gmail-native", "0.1.0", bj::object{{"tools", bj::object{}}},
      "Native Gmail adapter (read + drafts only). Search and read mail, list labels/drafts, and create draft emails "
      "for the user to review and send from Gmail. It cannot send, delete, or modify mail."};
}

boost::asio::awaitable<bj::value> GmailNative::handle_request(std::string method, bj::value params,
                                                              protocol::RequestContext) {
  if (method == "tools/list") co_return bj::object{{"tools", gmail_tools()}};
  // The server role only hands over tools/call with a string name and, when
  // present, object arguments.
  auto& p = params.as_object();
  std::string name(p.at("name").get_string());
  bj::object arguments;
  if (auto* a = p.if_contains("arguments"); a != nullptr && a->is_object()) arguments = std::move(a->get_object());
  auto result = co_await call_tool(std::move(name), std::move(arguments));
  co_return result;
}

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

  std::vector<std::pair<std::string_view, std::string_view>> fields{
      {"grant_type", "refresh_token"}, {"refresh_token", stored_refresh}, {"client_id", app_.client_id}};
  if (app_.client_secret) fields.emplace_back("client_secret", *app_.client_secret);
  static constexpr TokenRequestTexts kRefreshTexts{
      "gmail-native token refresh request", "gmail-native token refresh response", "gmail-native token refresh failed",
      " \u2014 if the grant was revoked, re-run `velmar mcp gmail-native login`"};
  auto form = form_body(fields);
  const auto answer = co_await post_token_form(*http_, endpoints_.token_url, std::move(form), kRefreshTexts);
  auto got = read_token_fields(answer);
  if (!got.access_token) throw base::Error("token refresh response missing access_token");
  if (!got.refresh_token) got.refresh_token = stored_refresh;
  auto renewed = build_gmail_credentials(app_.client_id, *got.access_token, got.refresh_token, got.expires_in, got.scope);
  std::optional<base::Error> not_saved;
  try {
    co_await store_->save(std::move(renewed));
  } catch (const base::Error& e) {
    not_saved = base::Error("persist refreshed gmail-native credentials: " + e.one_line());
  }
  if (not_saved) throw *not_saved;
  co_return *got.access_token;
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
    const base::http::BodyCap cap{kGmailAnswerCap};
    response = co_await http_->fetch(std::move(req), cap);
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

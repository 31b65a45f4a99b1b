#include "mcp/src/protocol/oauth.hpp"

#include <mutex>
#include <sstream>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "base/text/uri.hpp"
#include "mcp/src/protocol/log_detail.hpp"

namespace velmar::mcp::protocol {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace http = base::http;
using detail::kOAuthTarget;

namespace {

constexpr std::size_t kMaxOAuthAnswer = 1 << 20;

struct UrlParts {
  std::string origin;  // scheme://host[:port]
  std::string path;    // without a trailing "/"; empty for the root
};

// Boost.URL 1.81 reads "http://127.0.0.1.evil.example/" as host 127.0.0.1
// with the path ".evil.example/": a URL with an authority whose path does not
// start at "/" is refused, as the request would go to another host.
bool well_formed(const boost::urls::url_view& u) {
  const auto path = u.encoded_path();
  return u.has_authority() && (path.empty() || path.front() == '/');
}

std::optional<UrlParts> split_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !well_formed(*parsed)) return std::nullopt;
  const auto scheme = parsed->scheme();
  if ((scheme != "https" && scheme != "http") || !parsed->has_authority() || parsed->encoded_host().empty())
    return std::nullopt;
  UrlParts p;
  p.origin = std::string(scheme) + "://" + std::string(parsed->encoded_host_and_port());
  p.path = std::string(parsed->encoded_path());
  while (!p.path.empty() && p.path.back() == '/') p.path.pop_back();
  return p;
}

bool loopback_host(const boost::urls::url_view& u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return base::text::ascii_iequals(u.encoded_host(), "localhost");
    default:
      return false;
  }
}

// The JSON object a discovery URL answers with, or none (any failure there
// only means the next candidate is tried).
asio::awaitable<std::optional<bj::object>> fetch_metadata(http::Client& client, std::string url,
                                                          std::chrono::milliseconds limit) {
  require_secure_endpoint(url);
  http::Request req;
  req.url = url;
  req.headers.push_back(http::Header{"Accept", "application/json"});
  req.timeout = limit;
  req.connect_timeout = limit;
  std::optional<http::Response> resp;
  try {
    http::BodyCap cap{kMaxOAuthAnswer, http::CapMode::Stop};
    resp = co_await client.fetch(std::move(req), cap);
  } catch (const http::TransportError& e) {
    VLOG_DEBUG(kOAuthTarget, "oauth metadata not fetched", base::log::kv("url", base::log::redact_url(url)),
               base::log::kv("error", e.message()));
    co_return std::nullopt;
  }
  if (resp->status < 200 || resp->status > 299) co_return std::nullopt;
  try {
    base::json::StrictOptions o;
    o.max_depth = 128;
    auto v = base::json::parse_strict(resp->body, o);
    if (v.is_object()) co_return std::move(v.get_object());
  } catch (const base::Error&) {
  }
  co_return std::nullopt;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += base::text::uri_encode(k, false);
    out += '=';
    out += base::text::uri_encode(v, false);
  }
  return out;
}

std::string string_member(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The new token response of a 2xx answer. Throws base::Error.
StoredTokenResponse read_token_answer(const http::Response& resp) {
  bj::value v;
  try {
    base::json::StrictOptions o;
    o.max_depth = 128;
    v = base::json::parse_strict(resp.body, o);
  } catch (const base::Error&) {
    throw base::Error(fmt::format("the token endpoint's answer (HTTP {}) is not JSON", resp.status));
  }
  if (resp.status < 200 || resp.status > 299) {
    std::string detail;
    if (v.is_object()) {
      detail = string_member(v.get_object(), "error");
      const auto description = string_member(v.get_object(), "error_description");
      if (!description.empty()) detail += " (" + description + ")";
    }
    throw base::Error(detail.empty() ? fmt::format("the token endpoint answered HTTP {}", resp.status)
                                     : fmt::format("the token endpoint refused the refresh: {}", detail));
  }
  const auto* o = v.if_object();
  const auto* access = o ? o->if_contains("access_token") : nullptr;
  if (access == nullptr || !access->is_string()) throw base::Error("the token endpoint's answer has no access_token");
  StoredTokenResponse r;
  r.access_token = std::string(access->get_string());
  r.token_type = "bearer";
  for (const auto& [k, val] : *o) {
    if (k == "access_token" || k == "token_type") continue;
    if (k == "expires_in" && (val.is_uint64() || (val.is_int64() && val.get_int64() >= 0))) {
      r.expires_in = val.to_number<std::uint64_t>();
    } else if (k == "refresh_token" && val.is_string()) {
      r.refresh_token = std::string(val.get_string());
    } else if (k == "scope" && val.is_string()) {
      r.scope = std::string(val.get_string());
    } else {
      r.extra[k] = val;
    }
  }
  if (const auto* t = o->if_contains("token_type"); t != nullptr && t->is_string() &&
                                                    !base::text::ascii_iequals(t->get_string(), "bearer")) {
    r.token_type = std::string(t->get_string());
  }
  return r;
}

std::uint64_t unix_seconds(base::time::SystemTime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

void require_secure_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  const bool ok = parsed && well_formed(*parsed) &&
                  (parsed->scheme() == "https" || (parsed->scheme() == "http" && loopback_host(*parsed)));
  if (!ok) throw base::Error(fmt::format("insecure endpoint {}: https is required", base::log::redact_url(url)));
}

struct OAuthSession::State {
  std::string url;
  UrlParts parts;
  OAuthOptions options;
  std::shared_ptr<CredentialStore> store;
  base::async::AsyncMutex mutex;
  mutable std::mutex mu;  // the two fields below
  std::optional<AuthorizationServerMetadata> metadata;
  std::optional<std::string> client_id;
};

OAuthSession::OAuthSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
OAuthSession::~OAuthSession() = default;

std::shared_ptr<OAuthSession> OAuthSession::create(std::string server_url, OAuthOptions options) {
  auto parts = split_url(server_url);
  if (!parts) {
    throw base::Error(fmt::format("cannot use {} as an OAuth resource: not an absolute http(s) URL",
                                  base::log::redact_url(server_url)));
  }
  if (!options.http) throw base::Error("no HTTP client for OAuth requests");
  auto st = std::make_unique<State>();
  st->url = std::move(server_url);
  st->parts = std::move(*parts);
  st->options = std::move(options);
  return std::shared_ptr<OAuthSession>(new OAuthSession(std::move(st)));
}

void OAuthSession::bind_store(std::shared_ptr<CredentialStore> store) { state_->store = std::move(store); }
CredentialStore& OAuthSession::store() const {
  if (!state_->store) throw base::Error("no credential store bound to the OAuth session");
  return *state_->store;
}
base::async::AsyncMutex& OAuthSession::mutex() noexcept { return state_->mutex; }
const std::string& OAuthSession::server_url() const noexcept { return state_->url; }
const base::time::Clock& OAuthSession::clock() const noexcept { return *state_->options.clock; }

std::optional<AuthorizationServerMetadata> OAuthSession::metadata() const {
  std::lock_guard lock(state_->mu);
  return state_->metadata;
}
std::optional<std::string> OAuthSession::client_id() const {
  std::lock_guard lock(state_->mu);
  return state_->client_id;
}

namespace {

asio::awaitable<AuthorizationServerMetadata> discover(OAuthSession::State& st) {
  auto& client = *st.options.http;
  const auto limit = st.options.limit;
  // Where the resource names its authorization server: under its own path first.
  std::vector<std::string> resource_urls;
  if (!st.parts.path.empty())
    resource_urls.push_back(st.parts.origin + "/.well-known/oauth-protected-resource" + st.parts.path);
  resource_urls.push_back(st.parts.origin + "/.well-known/oauth-protected-resource");
  std::string issuer = st.parts.origin;
  for (const auto& url : resource_urls) {
    auto doc = co_await fetch_metadata(client, url, limit);
    if (!doc) continue;
    if (const auto* servers = doc->if_contains("authorization_servers");
        servers != nullptr && servers->is_array() && !servers->get_array().empty() &&
        servers->get_array()[0].is_string()) {
      issuer = std::string(servers->get_array()[0].get_string());
    }
    break;
  }
  require_secure_endpoint(issuer);
  auto issuer_parts = split_url(issuer);
  if (!issuer_parts) throw base::Error("the authorization server " + base::log::redact_url(issuer) + " is not a URL");
  const auto& [origin, path] = *issuer_parts;
  std::vector<std::string> server_urls{origin + "/.well-known/oauth-authorization-server" + path,
                                       origin + "/.well-known/openid-configuration" + path};
  if (!path.empty()) server_urls.push_back(origin + path + "/.well-known/openid-configuration");
  for (const auto& url : server_urls) {
    auto doc = co_await fetch_metadata(client, url, limit);
    if (!doc) continue;
    const auto endpoint = string_member(*doc, "token_endpoint");
    if (endpoint.empty()) continue;
    require_secure_endpoint(endpoint);
    VLOG_DEBUG(kOAuthTarget, "oauth authorization server discovered", base::log::kv("issuer", base::log::redact_url(issuer)),
               base::log::kv("token_endpoint", base::log::redact_url(endpoint)));
    co_return AuthorizationServerMetadata{issuer, endpoint};
  }
  AuthorizationServerMetadata fallback{issuer, origin + "/token"};
  require_secure_endpoint(fallback.token_endpoint);
  co_return fallback;
}

}  // namespace

asio::awaitable<bool> OAuthSession::reload() {
  auto login = co_await store().load();
  if (!login) co_return false;
  if (!login->token_response) co_return true;
  if (!metadata()) {
    auto found = co_await discover(*state_);
    std::lock_guard lock(state_->mu);
    state_->metadata = std::move(found);
  }
  std::lock_guard lock(state_->mu);
  state_->client_id = login->client_id;
  co_return true;
}

asio::awaitable<std::string> OAuthSession::refresh(StoredOAuthCredentials login) {
  if (!login.token_response || !login.token_response->refresh_token || login.token_response->refresh_token->empty())
    throw base::Error("the stored login has no refresh token");
  if (!metadata()) {
    auto found = co_await discover(*state_);
    std::lock_guard lock(state_->mu);
    state_->metadata = std::move(found);
  }
  const auto endpoint = metadata()->token_endpoint;
  require_secure_endpoint(endpoint);
  http::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.push_back(http::Header{"Content-Type", "application/x-www-form-urlencoded"});
  req.headers.push_back(http::Header{"Accept", "application/json"});
  req.body = form_body({{"grant_type", "refresh_token"},
                        {"refresh_token", *login.token_response->refresh_token},
                        {"client_id", login.client_id},
                        {"resource", state_->url}});
  req.timeout = state_->options.limit;
  req.connect_timeout = state_->options.limit;
  std::optional<http::Response> resp;
  try {
    http::BodyCap cap{kMaxOAuthAnswer, http::CapMode::Stop};
    resp = co_await state_->options.http->fetch(std::move(req), cap);
  } catch (const http::TransportError& e) {
    throw base::Error("the token request failed: " + e.message());
  }
  StoredOAuthCredentials next;
  next.client_id = login.client_id;
  next.token_response = read_token_answer(*resp);
  next.granted_scopes = login.granted_scopes;
  if (next.token_response->scope) {
    next.granted_scopes.clear();
    std::istringstream words(*next.token_response->scope);
    for (std::string w; words >> w;) next.granted_scopes.push_back(w);
  }
  next.token_received_at = unix_seconds(state_->options.clock->now_system());
  std::string token = next.token_response->access_token;
  co_await store().save(std::move(next));
  VLOG_DEBUG(kOAuthTarget, "oauth token refreshed", base::log::kv("server", base::log::redact_url(state_->url)));
  co_return token;
}

AuthorizedClient::AuthorizedClient(std::shared_ptr<http::Client> http, std::shared_ptr<OAuthSession> session,
                                   RefreshLock refresh_lock)
    : http_(std::move(http)), session_(std::move(session)), refresh_lock_(std::move(refresh_lock)) {}

asio::awaitable<std::string> AuthorizedClient::access_token(bool caller_holds_refresh_lock) {
  auto& store = session_->store();
  auto login = co_await store.load();
  if (!login) throw base::Error("no stored login");
  auto verdict = classify_stored_creds(*login, session_->clock().now_system());
  if (verdict.usable()) co_return login->token_response->access_token;
  if (!verdict.has_access_token) throw base::Error("the stored login has no access token");
  std::shared_ptr<void> held;
  if (!caller_holds_refresh_lock) {
    if (!refresh_lock_) throw base::Error("no refresh lock for this login");
    held = co_await refresh_lock_();
    // Another process may have refreshed the login while this one waited.
    login = co_await store.load();
    if (!login) throw base::Error("no stored login");
    verdict = classify_stored_creds(*login, session_->clock().now_system());
    if (verdict.usable()) co_return login->token_response->access_token;
  }
  auto guard = co_await session_->mutex().lock();
  co_return co_await session_->refresh(std::move(*login));
}

asio::awaitable<std::unique_ptr<http::StreamedResponse>> AuthorizedClient::open(http::Request request) {
  std::string token;
  try {
    token = co_await access_token(false);
  } catch (const base::Error& e) {
    throw RequestError(RequestError::Kind::Transport, e.message());
  }
  request.headers.push_back(http::Header{"Authorization", "Bearer " + token});
  co_return co_await http_->open(std::move(request));
}

}  // namespace velmar::mcp::protocol

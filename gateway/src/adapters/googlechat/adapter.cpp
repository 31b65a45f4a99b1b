#include "gateway/src/adapters/googlechat/adapter.hpp"

#include <fmt/format.h>

#include "base/crypto/jws.hpp"
#include "base/fs/small_file.hpp"
#include "base/http/form.hpp"
#include "base/json/strict.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/googlechat/log_detail.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;

constexpr std::uint64_t kDefaultLifetime = 3600;
constexpr std::uint64_t kRenewBefore = 300;

std::optional<std::string> string_member(const boost::json::value& doc, std::string_view name) {
  const auto* obj = doc.if_object();
  const boost::json::value* v = obj ? obj->if_contains(name) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// "expires_in" when it is a non-negative integer, else an hour.
std::uint64_t lifetime_of(const boost::json::value& doc) {
  const auto* obj = doc.if_object();
  const boost::json::value* v = obj ? obj->if_contains("expires_in") : nullptr;
  if (v != nullptr && v->is_uint64()) return v->get_uint64();
  if (v != nullptr && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return kDefaultLifetime;
}

http::Request platform_request(const GoogleChatTimings& t) {
  http::Request req;
  req.timeout = t.request_timeout;
  req.connect_timeout = t.connect_timeout;
  req.max_redirects = t.max_redirects;
  return req;
}

}  // namespace

// ----- GoogleChatTokenCache -----

GoogleChatTokenCache::GoogleChatTokenCache(std::string client_email, Secret private_key,
                                           const GoogleChatOptions& options)
    : client_email_(std::move(client_email)),
      private_key_(std::move(private_key)),
      clock_(options.clock),
      token_endpoint_(options.endpoints.token_endpoint),
      timings_(options.timings) {}

std::unique_ptr<GoogleChatTokenCache> GoogleChatTokenCache::create(const Secret& key_json,
                                                                   const GoogleChatOptions& options,
                                                                   std::string& error) {
  boost::json::value doc;
  try {
    doc = base::json::parse_strict(key_json.expose());
  } catch (const base::Error& e) {
    error = "invalid SA key JSON: " + e.message();
    return nullptr;
  }
  auto email = string_member(doc, "client_email");
  if (!email) {
    error = "missing client_email in SA key";
    return nullptr;
  }
  auto key = string_member(doc, "private_key");
  if (!key) {
    error = "missing private_key in SA key";
    return nullptr;
  }
  return std::unique_ptr<GoogleChatTokenCache>(
      new GoogleChatTokenCache(std::move(*email), Secret(std::move(*key)), options));
}

Secret GoogleChatTokenCache::build_jwt() const {
  const auto since_epoch = clock_->now_system().time_since_epoch();
  if (since_epoch.count() < 0) throw base::Error("the system clock is before the Unix epoch");
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // The claims in this order, as the token endpoint's documentation lists them.
  std::string claims = "{\"aud\":";
  base::json::append_json_string(claims, token_endpoint_);
  claims += fmt::format(",\"exp\":{},\"iat\":{},\"iss\":", now + 3600, now);
  base::json::append_json_string(claims, client_email_);
  claims += ",\"scope\":";
  base::json::append_json_string(claims, kChatBotScope);
  claims += "}";
  std::optional<base::crypto::PrivateKey> key;
  try {
    key = base::crypto::PrivateKey::from_pem(private_key_.expose());
    if (key->type() != base::crypto::KeyType::Rsa) throw base::Error("not an RSA key");
  } catch (const base::Error& e) {
    throw base::Error("RSA key parse error: " + e.message());
  }
  try {
    return Secret(base::crypto::jws_sign_compact(R"({"alg":"RS256","typ":"JWT"})", claims, *key));
  } catch (const base::Error& e) {
    throw base::Error("JWT encode error: " + e.message());
  }
}

bool GoogleChatTokenCache::fresh(const Entry& e) const {
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(clock_->now_steady() - e.stored_at).count();
  const std::uint64_t usable = e.lifetime > kRenewBefore ? e.lifetime - kRenewBefore : 0;
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) < usable;
}

boost::asio::awaitable<Secret> GoogleChatTokenCache::get_token(http::Client& client) {
  if (auto read = lock_.try_read()) {
    if (cached_ && fresh(*cached_)) co_return cached_->token;
  } else {
    auto waited = co_await lock_.read();
    if (cached_ && fresh(*cached_)) co_return cached_->token;
  }
  auto write = co_await lock_.write();
  if (cached_ && fresh(*cached_)) co_return cached_->token;
  auto [token, lifetime] = co_await refresh(client);
  cached_ = Entry{token, clock_->now_steady(), lifetime};
  co_return token;
}

boost::asio::awaitable<std::pair<Secret, std::uint64_t>> GoogleChatTokenCache::refresh(http::Client& client) {
  Secret assertion;
  try {
    assertion = build_jwt();
  } catch (const base::Error& e) {
    throw base::Error("JWT build error: " + e.message());
  }
  http::Request req = platform_request(timings_);
  req.method = "POST";
  req.url = token_endpoint_;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = http::form_encode(
      {{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", assertion.expose()}});
  ++token_requests_;
  const std::optional<http::BodyCap> cap = lib::json_answer_cap();
  http::Response res;
  try {
    res = co_await client.fetch(std::move(req), cap);
  } catch (const http::TransportError& e) {
    throw base::Error("token exchange request failed: " + e.message());
  }
  if (res.truncated || res.total_body_bytes > lib::kJsonAnswerLimit)
    throw base::Error(fmt::format("token exchange parse failed: {}", lib::kJsonAnswerTooLarge));
  boost::json::value doc;
  try {
    doc = base::json::parse_strict(res.body);
  } catch (const base::Error& e) {
    throw base::Error("token exchange parse failed: " + e.message());
  }
  auto token = string_member(doc, "access_token");
  if (!token) {
    throw base::Error("token exchange failed: " + string_member(doc, "error_description").value_or("unknown error"));
  }
  const std::uint64_t lifetime = lifetime_of(doc);
  VLOG_INFO(kTarget, fmt::format("googlechat access token refreshed (expires in {}s)", lifetime));
  co_return std::pair{Secret(std::move(*token)), lifetime};
}

// ----- GoogleChatAdapter -----

GoogleChatAdapter::GoogleChatAdapter(std::unique_ptr<GoogleChatTokenCache> token_cache,
                                     std::optional<Secret> access_token,
                                     std::unique_ptr<GoogleChatJwtVerifier> jwt_verifier,
                                     boost::asio::any_io_executor executor, GoogleChatOptions options)
    : api_base_(options.endpoints.api_origin + "/v1"),
      token_cache_(std::move(token_cache)),
      access_token_(std::move(access_token)),
      jwt_verifier_(std::move(jwt_verifier)),
      options_(std::move(options)),
      client_(std::make_shared<http::Client>(std::move(executor), options_.client)) {}

std::shared_ptr<GoogleChatAdapter> GoogleChatAdapter::from_parts(std::optional<Secret> key_text,
                                                                 std::optional<std::string> key_file,
                                                                 std::optional<Secret> access_token,
                                                                 std::optional<std::string> audience,
                                                                 boost::asio::any_io_executor executor,
                                                                 GoogleChatOptions options) {
  std::optional<Secret> key = std::move(key_text);
  if (!key && key_file) {
    try {
      std::string text = base::fs::read_small_file(*key_file);
      if (auto bad = base::text::utf8_error(text)) throw base::Error("the file is not UTF-8 text: " + bad->describe());
      key = Secret(std::move(text));
    } catch (const base::Error& e) {
      VLOG_WARN(kTarget, fmt::format("failed to read Google Chat SA key file '{}': {}", *key_file, e.message()));
    }
  }
  std::unique_ptr<GoogleChatTokenCache> cache;
  if (key) {
    std::string error;
    cache = GoogleChatTokenCache::create(*key, options, error);
    if (!cache) VLOG_WARN(kTarget, fmt::format("googlechat SA key error: {}", error));
  }
  std::unique_ptr<GoogleChatJwtVerifier> verifier;
  if (audience) {
    VLOG_INFO(kTarget, fmt::format("googlechat webhook JWT verification enabled (audience={})", *audience));
    VerifierOptions vo;
    vo.clock = options.clock;
    vo.key_set_url = options.endpoints.key_set;
    vo.key_sets = options.timings.key_sets;
    vo.key_fetch_timeout = options.timings.key_fetch_timeout;
    vo.client = options.client;
    verifier = std::make_unique<GoogleChatJwtVerifier>(std::move(*audience), executor, std::move(vo));
  }
  return std::make_shared<GoogleChatAdapter>(std::move(cache), std::move(access_token), std::move(verifier),
                                             std::move(executor), std::move(options));
}

boost::asio::awaitable<std::optional<Secret>> GoogleChatAdapter::get_token() {
  if (token_cache_) {
    try {
      co_return co_await token_cache_->get_token(*client_);
    } catch (const base::Error& e) {
      VLOG_ERROR(kTarget, fmt::format("googlechat token refresh failed: {}", e.message()));
      co_return std::nullopt;
    }
  }
  co_return access_token_;
}

}  // namespace velmar::gateway::adapters::googlechat

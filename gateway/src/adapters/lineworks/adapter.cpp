/*
 * Signs a service-account assertion, trades it for an access token, and uses that token to look up
 * the bot's name. A token request goes from the cache through refresh to build_jwt and one form
 * POST, and the result is kept with its fetch time. bot_name sits on top: it takes its token from
 * the same cache and remembers the name, or the moment a lookup failed. Token state is guarded by
 * a read-write lock and name state by a mutex, both held across network calls so that waiting
 * callers reuse the outcome.
 */
#include "gateway/src/adapters/lineworks/adapter.hpp"

#include <fmt/format.h>

#include "base/crypto/jws.hpp"
#include "base/error/error.hpp"
#include "base/http/form.hpp"
#include "base/json/write.hpp"
#include "base/log/log.hpp"
#include "base/text/env.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/lineworks/log_detail.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;

// Seconds assumed when the answer gives no usable lifetime.
constexpr std::uint64_t kDefaultLifetime = 3600;
// Counted in characters, not bytes, so a quoted refusal in a multi-byte script may be longer than
// 200 bytes.
constexpr std::size_t kRefusalChars = 200;

// Gives null alike for no document, a document that is not an object, and an absent name. The
// pointer leads into `doc`, so it must not outlive it.
const boost::json::value* member(const std::optional<boost::json::value>& doc, std::string_view name) {
  const auto* obj = doc ? doc->if_object() : nullptr;
  return obj ? obj->if_contains(name) : nullptr;
}

// A value of another JSON type, null included, counts as absent, so callers need just one check.
std::optional<std::string> string_member(const std::optional<boost::json::value>& doc, std::string_view name) {
  const auto* v = member(doc, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// "expires_in": a non-negative integer, or a string of decimal digits; else an hour.
std::uint64_t token_lifetime(const std::optional<boost::json::value>& doc) {
  const auto* v = member(doc, "expires_in");
  if (v == nullptr) return kDefaultLifetime;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so an
  // ordinary 86400 is taken by the next test. Negative numbers and fractions such as 3600.5 fall
  // through to the default.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  if (v->is_string()) return base::text::parse_unsigned(v->get_string()).value_or(kDefaultLifetime);
  return kDefaultLifetime;
}

// The first `n` Unicode scalar values of `bytes` (bad sequences as U+FFFD).
std::string first_chars(std::string_view bytes, std::size_t n) {
  // Repairing the text before counting means the cut falls between characters. With n = 2, "é€x"
  // moves pos from 0 to 2 to 5, and the five bytes of "é€" are returned. Text shorter than n comes
  // back whole.
  const std::string text = base::text::utf8_lossy(bytes);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)base::text::next_code_point(text, pos);
  return text.substr(0, pos);
}

// Starting point for both requests built here, so neither goes out without the caller's timeout
// and redirect limit.
http::Request limited(CallLimits limits) {
  http::Request req;
  req.timeout = limits.timeout;
  req.max_redirects = limits.max_redirects;
  return req;
}

}  // namespace

Secret build_jwt(const LineWorksConfig& config, const base::time::Clock& clock) {
  const auto since_epoch = clock.now_system().time_since_epoch();
  // A negative time would give negative iat and exp claims, so signing stops here.
  if (since_epoch.count() < 0) throw base::Error("the system clock is before the Unix epoch");
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
  // The claims are written by hand to fix their order. The assertion lasts one hour: at 1700000000
  // iat is that number and exp is 1700003600. This is separate from the lifetime of the token
  // received for it.
  std::string claims = fmt::format("{{\"exp\":{},\"iat\":{},\"iss\":", now + 3600, now);
  // The JSON writer adds the quotes and escapes the value, so a quote or backslash in a setting
  // cannot break the claims.
  base::json::append_json_string(claims, config.client_id);
  claims += ",\"sub\":";
  base::json::append_json_string(claims, config.service_account);
  claims += "}";
  // Declared outside the try blocks because parsing and signing fail under different prefixes but
  // share the key.
  std::optional<base::crypto::PrivateKey> key;
  try {
    key = base::crypto::PrivateKey::from_pem(config.private_key.expose());
    // Thrown inside the try on purpose: the handler below adds its prefix, giving "RSA key parse
    // error: not an RSA key".
    if (key->type() != base::crypto::KeyType::Rsa) throw base::Error("not an RSA key");
  } catch (const base::Error& e) {
    throw base::Error("RSA key parse error: " + e.message());
  }
  try {
    return Secret(base::crypto::jws_sign_compact(R"({"typ":"JWT","alg":"RS256"})", claims, *key));
  } catch (const base::Error& e) {
    throw base::Error("JWT encode error: " + e.message());
  }
}

// ----- LineWorksTokenCache -----

bool LineWorksTokenCache::fresh(const Entry& e) const {
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(clock_->now_steady() - e.fetched_at).count();
  // With lifetime 3600 and margin 300 a token is usable for 3300 s: fresh at 3299, stale at 3300.
  // The comparison keeps the unsigned subtraction from wrapping; a lifetime of 300 or less gives
  // 0, so such a token is returned once and fetched anew on the next call.
  const std::uint64_t usable = e.lifetime > margin_ ? e.lifetime - margin_ : 0;
  // The sign is tested before the cast, since a negative elapsed time would turn into a huge
  // unsigned number.
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) < usable;
}

boost::asio::awaitable<Secret> LineWorksTokenCache::get_token(http::Client& client, const LineWorksConfig& config,
                                                              CallLimits limits) {
  {
    // The common case takes just the read lock, so callers with a fresh token do not block one
    // another. The scope must end before the write lock is requested, or this coroutine would wait
    // for its own read lock.
    auto read = co_await lock_.read();
    if (cached_ && fresh(*cached_)) co_return cached_->token;
  }
  auto write = co_await lock_.write();
  // Checked again because another caller may have refreshed the token while this one waited for
  // the write lock; without it, each waiter would fetch its own.
  if (cached_ && fresh(*cached_)) co_return cached_->token;
  // If refresh throws, the assignment below is not reached, so the old entry stays and the next
  // caller tries again.
  Entry entry = co_await refresh(client, config, limits);
  cached_ = entry;
  co_return entry.token;
}

// The token is taken by value, so the text stays alive while the coroutine waits for the lock.
boost::asio::awaitable<void> LineWorksTokenCache::invalidate_if(std::string token) {
  auto write = co_await lock_.write();
  // The comparison protects a newer token: a caller whose request failed with token A must not
  // drop token B that another caller has fetched meanwhile.
  if (cached_ && cached_->token.expose() == token) cached_.reset();
}

// Runs under the write lock held by get_token and leaves storing the entry to it. Failures of
// signing, transport, status, parsing and content each leave as base::Error with their own prefix.
boost::asio::awaitable<LineWorksTokenCache::Entry> LineWorksTokenCache::refresh(http::Client& client,
                                                                                const LineWorksConfig& config,
                                                                                CallLimits limits) {
  Secret assertion;
  try {
    assertion = build_jwt(config, *clock_);
  } catch (const base::Error& e) {
    // Prefixes stack, for example "JWT build error: RSA key parse error: not an RSA key".
    throw base::Error("JWT build error: " + e.message());
  }
  http::Request req = limited(limits);
  req.method = "POST";
  req.url = config.auth_base + "/oauth2/v2.0/token";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = http::form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                {"assertion", assertion.expose()},
                                {"client_id", config.client_id},
                                {"client_secret", config.client_secret.expose()},
                                {"scope", "bot.message,bot.read"}});
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(client, std::move(req));
  } catch (const http::TransportError& e) {
    throw base::Error("token exchange request failed: " + lib::error_without_url(e.message()));
  }
  // The status is judged before the JSON, so an HTML error page is reported by its status and
  // opening text, not as a parse failure.
  if (answer.status < 200 || answer.status > 299) {
    throw base::Error(fmt::format("token endpoint HTTP {}: {}", answer.status, first_chars(answer.body, kRefusalChars)));
  }
  if (!answer.json) throw base::Error("token exchange parse failed: " + answer.not_json);
  auto token = string_member(answer.json, "access_token");
  if (!token) {
    // A 2xx answer may still lack a token. The longer description is preferred, then the short
    // error code, then a fixed text.
    auto reason = string_member(answer.json, "error_description");
    if (!reason) reason = string_member(answer.json, "error");
    throw base::Error("token exchange failed: " + reason.value_or("unknown error"));
  }
  const std::uint64_t lifetime = token_lifetime(answer.json);
  VLOG_INFO(kTarget, fmt::format("lineworks access token refreshed (expires in {}s)", lifetime));
  // The lifetime counts from the arrival of the answer on the steady clock, so changes to the wall
  // clock do not affect freshness.
  co_return Entry{Secret(std::move(*token)), clock_->now_steady(), lifetime};
}

// ----- LineWorksAdapter -----

std::shared_ptr<LineWorksAdapter> LineWorksAdapter::create(LineWorksConfig config,
                                                           boost::asio::any_io_executor executor,
                                                           LineWorksOptions options) {
  std::shared_ptr<http::Client> client;
  try {
    client = std::make_shared<http::Client>(std::move(executor), options.client);
  } catch (...) {
    // Whatever the constructor throws becomes the one documented base::Error, so callers have a
    // single type to handle.
    throw base::Error("lineworks download client must build");
  }
  return std::make_shared<LineWorksAdapter>(std::move(config), std::move(client), std::move(options));
}

// token_cache_ reads options_, not the parameter, which has been moved from by then. This relies
// on options_ being declared before token_cache_ in the class. The cache keeps the clock's
// address, so the clock must not be null and must outlive the adapter.
LineWorksAdapter::LineWorksAdapter(LineWorksConfig config, std::shared_ptr<http::Client> download_client,
                                   LineWorksOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      download_client_(std::move(download_client)),
      token_cache_(*options_.clock, options_.timings.token_margin) {}

boost::asio::awaitable<std::optional<std::string>> LineWorksAdapter::bot_name(http::Client& client) {
  // Answered without the lock or any request; the cached fields below are used just when no name
  // is configured.
  if (config_.bot_name) co_return config_.bot_name;
  // Held across the lookup, so callers arriving meanwhile wait and then find either the name or
  // the fresh failure time.
  auto guard = co_await bot_name_mu_.lock();
  if (resolved_name_) co_return resolved_name_;
  // With a 60 s pause, a lookup that failed at second 100 makes calls return nothing until second
  // 160, when the next one tries again.
  if (failed_at_ && options_.clock->now_steady() - *failed_at_ < options_.timings.bot_name_retry) {
    co_return std::nullopt;
  }
  auto name = co_await look_up_bot_name(client);
  if (name) {
    resolved_name_ = name;
    failed_at_.reset();
  } else {
    // Read after the lookup has ended, so a slow timeout does not use up part of the pause.
    failed_at_ = options_.clock->now_steady();
  }
  co_return name;
}

// Handled failures are logged and become nullopt, which bot_name turns into its retry pause.
// Called with bot_name_mu_ held.
boost::asio::awaitable<std::optional<std::string>> LineWorksAdapter::look_up_bot_name(http::Client& client) {
  Secret token;
  try {
    token = co_await token_cache_.get_token(client, config_, shared_limits());
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, "lineworks: cannot get token for bot-name lookup", kv("err", e.message()));
    co_return std::nullopt;
  }
  http::Request req = limited(shared_limits());
  req.url = config_.api_base + "/bots/" + config_.bot_id;
  req.headers.push_back({"Authorization", "Bearer " + token.expose()});
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(client, std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, "lineworks: bot info request error", kv("err", lib::error_without_url(e.message())));
    co_return std::nullopt;
  }
  if (answer.status < 200 || answer.status > 299) {
    VLOG_WARN(kTarget, "lineworks: bot info request failed", kv("status", answer.status));
    co_return std::nullopt;
  }
  if (!answer.json) {
    VLOG_WARN(kTarget, "lineworks: bot info parse failed", kv("err", answer.not_json));
    co_return std::nullopt;
  }
  // A missing or non-string name gives nullopt without a log line, and the caller still counts it
  // as a failed lookup.
  auto name = string_member(answer.json, "botName");
  if (name) VLOG_INFO(kTarget, "lineworks: resolved bot name for mention gating", kv("bot_name", *name));
  co_return name;
}

}  // namespace velmar::gateway::adapters::lineworks

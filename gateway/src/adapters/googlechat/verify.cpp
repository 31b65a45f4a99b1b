/*
 * Checks a bearer token in stages: scheme and token header are read first, then the key id picks a
 * key from the cached set, and only then are signature and claims checked. A stage that fails ends
 * verify with its error text, and nullopt can come only from the last one, verify_email_claim.
 * fetch_jwks reports trouble by throwing base::Error, which verify turns into text and get_jwks
 * lets through to its caller.
 */
#include "gateway/src/adapters/googlechat/verify.hpp"

#include <fmt/format.h>

#include "base/jwt/jwt.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace http = base::http;
namespace jwt = base::jwt;


}  // namespace

// Members are initialised in the order the class declares them, so options_ must stay declared
// ahead of http_client_ and jwks_cache_, which read it. The clock must not be null and must
// outlive the verifier.
GoogleChatJwtVerifier::GoogleChatJwtVerifier(std::string audience, boost::asio::any_io_executor executor,
                                             VerifierOptions options)
    : audience_(std::move(audience)),
      options_(std::move(options)),
      http_client_(std::make_shared<http::Client>(std::move(executor), options_.client)),
      jwks_cache_(*options_.clock, options_.key_sets) {}

boost::asio::awaitable<std::vector<JwkKey>> GoogleChatJwtVerifier::fetch_jwks() {
  http::Request req;
  req.url = options_.key_set_url;
  req.timeout = options_.key_fetch_timeout;
  // Connecting may take at most 10 s and no longer than the whole fetch: a limit of 3,000 ms gives
  // 3,000 here, one of 30,000 gives 10,000.
  req.connect_timeout = std::min(options_.key_fetch_timeout, std::chrono::milliseconds(10'000));
  req.max_redirects = 10;
  const std::optional<http::BodyCap> cap = lib::json_answer_cap();
  http::Response res;
  try {
    res = co_await http_client_->fetch(std::move(req), cap);
  } catch (const http::TransportError& e) {
    throw base::Error("JWKS fetch error: " + e.message());
  }
  // Tested before parsing, so that a body cut at the cap is reported as too large and not as
  // malformed JSON.
  if (res.truncated || res.total_body_bytes > lib::kJsonAnswerLimit)
    throw base::Error(fmt::format("JWKS parse error: {}", lib::kJsonAnswerTooLarge));
  try {
    co_return read_jwks(res.body).keys;
  } catch (const base::Error& e) {
    throw base::Error("JWKS parse error: " + e.message());
  }
}

boost::asio::awaitable<GoogleChatJwtVerifier::Keys> GoogleChatJwtVerifier::get_jwks() {
  // The callback holds a bare this, so the verifier must stay alive until the fetch has ended.
  base::jwt::KeySetCache<JwkKey>::Fetch fetch = [this] { return fetch_jwks(); };
  co_return co_await jwks_cache_.get(std::move(fetch));
}

boost::asio::awaitable<std::optional<std::string>> GoogleChatJwtVerifier::verify(std::string authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (!std::string_view(authorization).starts_with(kScheme)) co_return "missing Bearer prefix";
  const std::string token = authorization.substr(kScheme.size());
  jwt::Header header;
  try {
    header = jwt::decode_header(token);
  } catch (const jwt::JwtError& e) {
    co_return "invalid JWT header: " + e.message();
  }
  if (!header.kid) co_return "no kid in JWT header";

  base::jwt::KeySetCache<JwkKey>::Found found;
  try {
    base::jwt::KeySetCache<JwkKey>::Fetch fetch = [this] { return fetch_jwks(); };
    found = co_await jwks_cache_.find_key(*header.kid, std::move(fetch));
  } catch (const base::Error& e) {
    co_return e.message();
  }
  const JwkKey* key = found.key;
  if (key == nullptr) co_return fmt::format("no matching JWK for kid={}", *header.kid);
  if (key->kty != "RSA") co_return fmt::format("unsupported key type: {}", key->kty);

  std::optional<base::crypto::PublicKey> public_key;
  try {
    public_key = jwt::rsa_key_from_jwk(key->n, key->e);
  } catch (const jwt::JwtError& e) {
    co_return "RSA key decode error: " + e.message();
  }
  jwt::VerifyOptions vo;
  // The accepted algorithm is fixed here, so the token's own header cannot choose another.
  vo.algorithms = {jwt::Algorithm::Rs256};
  vo.audience = audience_;
  vo.issuer = std::string(kGoogleIssuer);
  vo.leeway = std::chrono::seconds(60);
  vo.clock = options_.clock;
  boost::json::object claims;
  try {
    claims = jwt::verify(token, *public_key, vo);
  } catch (const jwt::JwtError& e) {
    co_return "JWT validation failed: " + e.message();
  }
  co_return verify_email_claim(claims);
}

std::optional<std::string> verify_email_claim(const boost::json::object& claims) {
  const boost::json::value* email = claims.if_contains("email");
  if (email == nullptr || !email->is_string()) return "missing email claim";
  if (email->get_string() != kChatServiceAccount)
    return fmt::format("email claim mismatch: expected {}, got {}", kChatServiceAccount,
                       std::string_view(email->get_string()));
  return std::nullopt;
}

}  // namespace velmar::gateway::adapters::googlechat

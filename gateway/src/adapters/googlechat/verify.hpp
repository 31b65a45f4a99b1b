// The verifier of the bearer token Google Chat sends with every event: the
// "Bearer " scheme, Google's key by the token's key id from a cached key
// set, RS256 only, the configured audience, Google's issuer, expiry with 60 s
// of leeway, and the e-mail of the Google Chat system account.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/http/client.hpp"
#include "base/jwt/key_set_cache.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/googlechat/records.hpp"

namespace velmar::gateway::adapters::googlechat {

// Constants of Google's, also in test tokens.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";
inline constexpr std::string_view kChatServiceAccount = "chat@system.gserviceaccount.com";

struct VerifierOptions {
  const base::time::Clock* clock = &base::time::real_clock();
  std::string key_set_url = "https://www.googleapis.com/oauth2/v3/certs";
  base::jwt::KeySetRules key_sets;                      // 3600 s max age, forced fetch after 60 s
  std::chrono::milliseconds key_fetch_timeout{10'000};  // the whole GET
  base::http::Client::Options client;                   // a test CA
};

class GoogleChatJwtVerifier {
 public:
  GoogleChatJwtVerifier(std::string audience, boost::asio::any_io_executor executor, VerifierOptions options);
  GoogleChatJwtVerifier(const GoogleChatJwtVerifier&) = delete;
  GoogleChatJwtVerifier& operator=(const GoogleChatJwtVerifier&) = delete;

  const std::string& audience() const noexcept { return audience_; }

  // Checks one Authorization header value: nullopt when it carries a valid
  // token, else the error text (logged by the webhook, never sent back).
  boost::asio::awaitable<std::optional<std::string>> verify(std::string authorization);

  using Keys = base::jwt::KeySetCache<JwkKey>::KeysPtr;
  // The key set, cached or fetched; throws base::Error "JWKS fetch error: {}"
  // or "JWKS parse error: {}".
  boost::asio::awaitable<Keys> get_jwks();
  // Key-set fetches started so far (tests and benchmarks).
  std::uint64_t key_fetches() const { return jwks_cache_.fetches(); }

 private:
  boost::asio::awaitable<std::vector<JwkKey>> fetch_jwks();

  std::string audience_;
  VerifierOptions options_;
  std::shared_ptr<base::http::Client> http_client_;
  base::jwt::KeySetCache<JwkKey> jwks_cache_;
};

// The "email" claim must be a string equal to the Google Chat system
// account: nullopt when it is, else "email claim mismatch: expected {}, got
// {}" or "missing email claim" (absent or not a string).
std::optional<std::string> verify_email_claim(const boost::json::object& claims);

}  // namespace velmar::gateway::adapters::googlechat

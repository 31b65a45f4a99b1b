// The Google Chat adapter the gateway state holds: the Chat API's base, the
// service-account token cache or a static token, the webhook token verifier
// (present with an audience) and the adapter's own HTTP client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/rwlock.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/googlechat/verify.hpp"

namespace velmar::gateway::adapters::googlechat {

using base::log::Secret;

// Google's endpoints; tests point them at fakes. Nothing in the
// configuration or the environment sets them.
struct GoogleChatEndpoints {
  std::string api_origin = "https://chat.googleapis.com";  // `api_base` adds "/v1"
  std::string token_endpoint = "https://oauth2.googleapis.com/token";  // also the assertion's "aud"
  std::string key_set = "https://www.googleapis.com/oauth2/v3/certs";
};

inline constexpr std::string_view kChatBotScope = "https://www.googleapis.com/auth/chat.bot";

// Limits and time spans; tests shorten them.
struct GoogleChatTimings {
  base::jwt::KeySetRules key_sets;
  std::chrono::milliseconds key_fetch_timeout{10'000};
  std::chrono::milliseconds request_timeout{30'000};  // token requests, sends, edits, downloads
  std::chrono::milliseconds connect_timeout{10'000};
  int max_redirects = 10;
  std::size_t max_references = 20;  // attachment references handled per message
};

struct GoogleChatOptions {
  const base::time::Clock* clock = &base::time::real_clock();  // wall time for tokens, monotonic for caches
  GoogleChatEndpoints endpoints;
  GoogleChatTimings timings;
  base::http::Client::Options client;  // a test CA
};

// The service-account token: a signed assertion exchanged at Google's token
// endpoint, cached and renewed five minutes before it runs out. A refresh
// holds the write lock across its one request, so concurrent callers wait
// for it and take its token.
class GoogleChatTokenCache {
 public:
  // From the key JSON ("client_email" and "private_key", both strings);
  // nullopt with `error` set to "invalid SA key JSON: {}", "missing
  // client_email in SA key" or "missing private_key in SA key". The key is
  // not parsed before the first token request.
  static std::unique_ptr<GoogleChatTokenCache> create(const Secret& key_json, const GoogleChatOptions& options,
                                                      std::string& error);

  // The signed assertion; throws base::Error "RSA key parse error: {}" or
  // "JWT encode error: {}".
  Secret build_jwt() const;
  // A fresh token, from the cache or a refresh; throws base::Error with the
  // refresh's text.
  boost::asio::awaitable<Secret> get_token(base::http::Client& client);
  // The token request; gives the token and its lifetime in seconds. Throws
  // base::Error "JWT build error: {}", "token exchange request failed: {}",
  // "token exchange parse failed: {}" or "token exchange failed: {}".
  boost::asio::awaitable<std::pair<Secret, std::uint64_t>> refresh(base::http::Client& client);

  const std::string& client_email() const noexcept { return client_email_; }
  std::uint64_t token_requests() const { return token_requests_.load(); }

 private:
  GoogleChatTokenCache(std::string client_email, Secret private_key, const GoogleChatOptions& options);
  struct Entry {
    Secret token;
    base::time::SteadyTime stored_at;
    std::uint64_t lifetime = 0;
  };
  bool fresh(const Entry& e) const;

  std::string client_email_;
  Secret private_key_;
  const base::time::Clock* clock_;
  std::string token_endpoint_;
  GoogleChatTimings timings_;
  base::async::AsyncRwLock lock_;
  std::optional<Entry> cached_;  // under lock_; once filled, only replaced
  std::atomic<std::uint64_t> token_requests_{0};
};

class GoogleChatAdapter {
 public:
  GoogleChatAdapter(std::unique_ptr<GoogleChatTokenCache> token_cache, std::optional<Secret> access_token,
                    std::unique_ptr<GoogleChatJwtVerifier> jwt_verifier, boost::asio::any_io_executor executor,
                    GoogleChatOptions options);
  GoogleChatAdapter(const GoogleChatAdapter&) = delete;
  GoogleChatAdapter& operator=(const GoogleChatAdapter&) = delete;

  // The key text (used even when empty; the file is then never opened), else
  // the key file (read up to 1 MiB), then the static token and the audience.
  // Never fails: a bad key is logged and leaves no token cache.
  static std::shared_ptr<GoogleChatAdapter> from_parts(std::optional<Secret> key_text,
                                                       std::optional<std::string> key_file,
                                                       std::optional<Secret> access_token,
                                                       std::optional<std::string> audience,
                                                       boost::asio::any_io_executor executor,
                                                       GoogleChatOptions options = {});

  // The token every outbound call carries: the service account's when a key
  // was accepted (its failure logged, and then none: the static token is not
  // tried), else the static token, else none.
  boost::asio::awaitable<std::optional<Secret>> get_token();

  const std::string& api_base() const noexcept { return api_base_; }
  GoogleChatTokenCache* token_cache() const noexcept { return token_cache_.get(); }
  GoogleChatJwtVerifier* jwt_verifier() const noexcept { return jwt_verifier_.get(); }
  const std::optional<Secret>& access_token() const noexcept { return access_token_; }
  base::http::Client& client() const noexcept { return *client_; }
  const GoogleChatOptions& options() const noexcept { return options_; }

 private:
  std::string api_base_;
  std::unique_ptr<GoogleChatTokenCache> token_cache_;
  std::optional<Secret> access_token_;
  std::unique_ptr<GoogleChatJwtVerifier> jwt_verifier_;
  GoogleChatOptions options_;
  std::shared_ptr<base::http::Client> client_;
};

}  // namespace velmar::gateway::adapters::googlechat

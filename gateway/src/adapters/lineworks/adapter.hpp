// The LINE WORKS adapter the gateway state holds: its settings, its own
// download client (no redirects followed, 60 s), the service-account token
// cache and the bot-name cache of the mention gate.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/async/rwlock.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/lineworks/config.hpp"

namespace velmar::gateway::adapters::lineworks {

// Time spans and limits; tests shorten them.
struct LineWorksTimings {
  std::chrono::seconds bot_name_retry{60};  // no lookup this long after a failed one
  std::uint64_t token_margin = 300;         // seconds before its end a token counts as stale
  std::chrono::milliseconds download_timeout{60'000};
  std::chrono::milliseconds request_timeout{30'000};  // requests on the shared client
};

struct LineWorksOptions {
  const base::time::Clock* clock = &base::time::real_clock();  // wall time for "iat", monotonic for the caches
  LineWorksTimings timings;
  base::http::Client::Options client;  // a test CA
};

// How one request on a given client is limited: the shared client follows
// up to 10 redirects under its own checks, the download client none.
struct CallLimits {
  std::chrono::milliseconds timeout{30'000};
  int max_redirects = 10;
};

// The signed service-account assertion: header {"typ":"JWT","alg":"RS256"},
// claims exp, iat, iss, sub in this order. Throws base::Error "RSA key parse
// error: {}", "JWT encode error: {}" or the clock's error.
Secret build_jwt(const LineWorksConfig& config, const base::time::Clock& clock);

// One token per adapter, renewed `token_margin` seconds before it ends. A
// refresh holds the write lock across signing and its one request, so
// concurrent callers wait for it and take its token.
class LineWorksTokenCache {
 public:
  LineWorksTokenCache(const base::time::Clock& clock, std::uint64_t margin) : clock_(&clock), margin_(margin) {}

  // A fresh token, cached or fetched through `client`. Throws base::Error
  // "JWT build error: {}", "token exchange request failed: {}", "token
  // endpoint HTTP {status}: {first 200 characters}", "token exchange parse
  // failed: {}" or "token exchange failed: {reason}"; the cache then stays.
  boost::asio::awaitable<Secret> get_token(base::http::Client& client, const LineWorksConfig& config,
                                           CallLimits limits);
  // Empties the cache when it holds exactly `token`.
  boost::asio::awaitable<void> invalidate_if(std::string token);

 private:
  struct Entry {
    Secret token;
    base::time::SteadyTime fetched_at;
    std::uint64_t lifetime = 0;
  };
  bool fresh(const Entry& e) const;
  boost::asio::awaitable<Entry> refresh(base::http::Client& client, const LineWorksConfig& config,
                                        CallLimits limits);

  const base::time::Clock* clock_;
  std::uint64_t margin_;
  base::async::AsyncRwLock lock_;
  std::optional<Entry> cached_;  // under lock_
};

class LineWorksAdapter {
 public:
  // Throws base::Error "lineworks download client must build".
  static std::shared_ptr<LineWorksAdapter> create(LineWorksConfig config, boost::asio::any_io_executor executor,
                                                  LineWorksOptions options = {});
  LineWorksAdapter(LineWorksConfig config, std::shared_ptr<base::http::Client> download_client,
                   LineWorksOptions options);
  LineWorksAdapter(const LineWorksAdapter&) = delete;
  LineWorksAdapter& operator=(const LineWorksAdapter&) = delete;

  const LineWorksConfig& config() const noexcept { return config_; }
  const LineWorksOptions& options() const noexcept { return options_; }
  base::http::Client& download_client() const noexcept { return *download_client_; }
  LineWorksTokenCache& token_cache() noexcept { return token_cache_; }
  // Limits of a request on the shared client and on the download client.
  CallLimits shared_limits() const noexcept { return {options_.timings.request_timeout, 10}; }
  CallLimits download_limits() const noexcept { return {options_.timings.download_timeout, 0}; }

  // The configured name, else the one the Bot API gives (cached; after a
  // failed lookup none is tried for `bot_name_retry`). One lookup at a time.
  boost::asio::awaitable<std::optional<std::string>> bot_name(base::http::Client& client);

 private:
  boost::asio::awaitable<std::optional<std::string>> look_up_bot_name(base::http::Client& client);

  LineWorksConfig config_;
  LineWorksOptions options_;
  std::shared_ptr<base::http::Client> download_client_;
  LineWorksTokenCache token_cache_;
  base::async::AsyncMutex bot_name_mu_;
  std::optional<std::string> resolved_name_;           // under bot_name_mu_
  std::optional<base::time::SteadyTime> failed_at_;  // under bot_name_mu_
};

}  // namespace velmar::gateway::adapters::lineworks

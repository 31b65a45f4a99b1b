// The tenant access token of the Feishu open platform, kept until 300 s
// before it expires. One refresh at a time: callers that find the token stale
// queue behind the write lock and take the fresh token.
#pragma once

#include <atomic>
#include <exception>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/rwlock.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"

namespace velmar::gateway::adapters::feishu {

using base::log::Secret;

// Whether `e` is the caller's cancellation (a request or a wait torn down
// by a time limit around it), to be rethrown rather than reported.
bool is_cancelled(const std::exception& e) noexcept;

class FeishuTokenCache {
 public:
  // `api_base` with no trailing slash; the token request goes to
  // "{api_base}/open-apis/auth/v3/tenant_access_token/internal".
  FeishuTokenCache(std::string api_base, std::string app_id, Secret app_secret, const base::time::Clock& clock);

  // The cached token while fewer whole seconds than its lifetime minus 300
  // have passed, else a fresh one through `client` (each request within
  // `request`'s limits; the write lock is held across it). Throws
  // base::Error: "feishu token refresh request failed: {e}", "feishu token
  // refresh parse failed: {e}", "feishu token refresh error: code={code}
  // msg={msg} status={status}", "feishu token refresh: missing
  // tenant_access_token". A failure leaves the cache as it was.
  boost::asio::awaitable<Secret> get_token(base::http::Client& client);

  // Limits of the token request (the adapter sets them); its answer is read
  // up to 1 MiB.
  struct RequestLimits {
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    int max_redirects = 10;
  };
  void set_limits(RequestLimits limits) { limits_ = limits; }

  const std::string& api_base() const noexcept { return api_base_; }
  // Token requests sent so far (tests).
  std::uint64_t requests() const noexcept { return requests_.load(); }

 private:
  struct Entry {
    Secret token;
    base::time::SteadyTime fetched;
    std::uint64_t lifetime_secs;
  };
  std::optional<Secret> valid_token() const;
  boost::asio::awaitable<Entry> refresh(base::http::Client& client);

  std::string api_base_;
  std::string app_id_;
  Secret app_secret_;
  const base::time::Clock* clock_;
  RequestLimits limits_;
  base::async::AsyncRwLock lock_;
  std::optional<Entry> cached_;
  std::atomic<std::uint64_t> requests_{0};
};

}  // namespace velmar::gateway::adapters::feishu

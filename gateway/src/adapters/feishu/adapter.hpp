// The one Feishu adapter the gateway state holds: its settings, its own HTTP
// client, the token cache, the bot's identity and the shared caches of the
// intake and the reply side. Every plain mutex here is held briefly and never
// across a suspension point; the bot identity is an asynchronous lock that
// readers copy out of and release at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/rwlock.hpp"
#include "base/async/watch.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/feishu/config.hpp"
#include "gateway/src/adapters/feishu/guards.hpp"
#include "gateway/src/adapters/feishu/token.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velmar::gateway::adapters::feishu_card {
class FeishuStreamRegistry;
}

namespace velmar::gateway::adapters::feishu {

class EditCountsCache;

// Limits and time spans; tests shorten them. Nothing in the configuration or
// the environment sets them.
struct FeishuTimings {
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  int max_redirects = 10;
  std::size_t answer_limit = 1'048'576;  // every API answer
  // The start-up wait for the bot identity.
  std::chrono::milliseconds identity_wait{15'000};
  // The background identity retry while the bot's open_id is unknown.
  std::chrono::milliseconds identity_retry_first{60'000};
  std::chrono::milliseconds identity_retry_cap{900'000};
  // The long connection's back-off after a failed attempt.
  std::chrono::milliseconds backoff_base{2'000};
  std::chrono::milliseconds backoff_cap{120'000};
  // The card reaper's tick bounds.
  std::chrono::milliseconds reaper_tick_min{250};
  std::chrono::milliseconds reaper_tick_max{1'000};
  // At most this many media references handled per message.
  std::size_t media_reference_cap = 20;
};

// Test seams: an API base (a loopback fake), the client's trust anchors, the
// clock, the timings and the long connection's TLS context.
struct FeishuOptions {
  std::optional<std::string> api_base;  // nullopt: `FeishuConfig::api_base`
  base::http::Client::Options client;
  const base::time::Clock* clock = &base::time::real_clock();
  FeishuTimings timings;
  std::shared_ptr<boost::asio::ssl::context> ws_tls;  // null: net::make_client_tls_context()
};

// The bot's own open_id once a lookup succeeded; never cleared.
struct BotIdentity {
  base::async::AsyncRwLock lock;
  std::optional<std::string> open_id;
};

// A thread key to the monotonic instant of its mark.
struct ThreadMap {
  std::mutex mu;
  std::map<std::string, base::time::SteadyTime, std::less<>> entries;
};

// open_id to display name; no entry added once it holds `kMax`.
struct UserNames {
  static constexpr std::size_t kMax = 10'000;
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> entries;
};

// A conversation to its count of consecutive bot messages.
struct BotTurns {
  std::mutex mu;
  std::map<std::string, std::uint32_t, std::less<>> entries;
};

class FeishuAdapter {
 public:
  FeishuAdapter(FeishuConfig config, boost::asio::any_io_executor executor);
  FeishuAdapter(FeishuConfig config, boost::asio::any_io_executor executor, FeishuOptions options);
  ~FeishuAdapter();
  FeishuAdapter(const FeishuAdapter&) = delete;
  FeishuAdapter& operator=(const FeishuAdapter&) = delete;

  const FeishuConfig& config() const noexcept { return config_; }
  // The open-platform origin every call uses (the settings' `api_base`
  // outside tests).
  const std::string& api_base() const noexcept { return api_base_; }
  const FeishuTimings& timings() const noexcept { return options_.timings; }
  const base::time::Clock& clock() const noexcept { return *options_.clock; }
  const std::shared_ptr<boost::asio::ssl::context>& ws_tls() const noexcept { return options_.ws_tls; }
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  base::http::Client& http_client() const noexcept { return *client_; }
  const std::shared_ptr<base::http::Client>& shared_client() const noexcept { return client_; }
  const std::shared_ptr<FeishuTokenCache>& token_cache() const noexcept { return token_cache_; }
  // The tenant token through the adapter's own client; throws base::Error.
  boost::asio::awaitable<Secret> get_token() const;

  BotIdentity& bot_identity() const noexcept { return *bot_identity_; }
  // A copy of the bot's open_id, taken under the read lock and released at once.
  boost::asio::awaitable<std::optional<std::string>> bot_open_id() const;
  // Token, then bot info; on success stores the id. Every outcome is logged.
  boost::asio::awaitable<void> resolve_bot_identity() const;

  DedupeCache& dedupe() const noexcept { return *dedupe_; }
  RateLimiter& rate_limiter() const noexcept { return *rate_limiter_; }
  UserNames& user_names() const noexcept { return *user_names_; }
  BotTurns& bot_turns() const noexcept { return *bot_turns_; }
  ThreadMap& participation() const noexcept { return *participation_; }
  ThreadMap& multibot_threads() const noexcept { return *multibot_threads_; }

  // The reply side's state (edit caps, card streams), filled by it.
  std::shared_ptr<EditCountsCache> edit_counts;
  std::shared_ptr<feishu_card::FeishuStreamRegistry> streams;

  // A request with the adapter's limits (timeout, connect timeout, redirects).
  base::http::Request request(std::string method, std::string url) const;

 private:
  FeishuConfig config_;
  FeishuOptions options_;
  std::string api_base_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<base::http::Client> client_;
  std::shared_ptr<FeishuTokenCache> token_cache_;
  std::shared_ptr<BotIdentity> bot_identity_;
  std::shared_ptr<DedupeCache> dedupe_;
  std::shared_ptr<RateLimiter> rate_limiter_;
  std::shared_ptr<UserNames> user_names_;
  std::shared_ptr<BotTurns> bot_turns_;
  std::shared_ptr<ThreadMap> participation_;
  std::shared_ptr<ThreadMap> multibot_threads_;
};

// GET "{api_base}/open-apis/bot/v3/info" with the token; the string at
// "bot"."open_id", whatever the status or "code". Throws base::Error: the
// client's error, a body that is not JSON, or "feishu bot info: missing
// open_id".
boost::asio::awaitable<std::string> get_bot_info(const FeishuAdapter& adapter, std::string api_base,
                                                 Secret token);

// Retries `resolve_bot_identity` while the bot's open_id is unknown, after
// `identity_retry_first`, doubling to `identity_retry_cap`, until it is known
// or `stop` turns true.
boost::asio::awaitable<void> retry_bot_identity(std::shared_ptr<const FeishuAdapter> adapter,
                                                base::async::WatchReceiver<bool> stop);

}  // namespace velmar::gateway::adapters::feishu

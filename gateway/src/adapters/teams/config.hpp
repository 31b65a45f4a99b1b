// The Teams adapter: its settings (`TeamsConfig`, the adapter's own record,
// distinct from the configuration file's `[teams]` section) and the one
// `TeamsAdapter` the gateway state holds, with its HTTP client and its two
// caches (the Bot Framework token, the Bot Framework signing keys).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/rwlock.hpp"
#include "base/http/client.hpp"
#include "base/jwt/key_set_cache.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/teams/records.hpp"

namespace velmar::gateway::adapters::teams {

using base::log::Secret;

// The https origin of the Bot Framework API: the issuer of inbound tokens
// and, with "/.default", the scope of the token request.
inline constexpr std::string_view kBotFrameworkOrigin = "https://api.botframework.com";

struct TeamsConfig {
  std::string app_id;
  Secret app_secret;
  std::string oauth_endpoint;
  std::string openid_metadata;
  std::vector<std::string> allowed_tenants;

  // The answer for one key: nullopt when it is unset (or not valid UTF-8).
  using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

  // The settings from the process environment; nothing without TEAMS_APP_ID
  // or TEAMS_APP_SECRET (each present, the empty value included).
  static std::optional<TeamsConfig> from_env();
  // The same over `lookup`, asked for "TEAMS_APP_ID", "TEAMS_APP_SECRET",
  // "TEAMS_OAUTH_ENDPOINT", "TEAMS_OPENID_METADATA" and
  // "TEAMS_ALLOWED_TENANTS" in this order (stopping at a missing app id or
  // secret). A present endpoint is used as given, even empty; the tenants
  // are split at ",", trimmed of white space, the empty ones dropped.
  static std::optional<TeamsConfig> from_reader(const Lookup& lookup);
};

// The same URL with one "/" added unless it already ends in one ("" gives "/").
std::string ensure_trailing_slash(std::string_view url);

// Limits and time spans; tests shorten them.
struct TeamsTimings {
  base::jwt::KeySetRules key_sets;                      // 3600 s max age, forced fetch after 60 s
  std::chrono::milliseconds key_fetch_timeout{10'000};  // each of the two GETs
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  int max_redirects = 10;
  std::size_t body_limit = 262144;        // inbound activities
  std::size_t answer_limit = 1048576;     // key sets, OpenID documents, token and API answers
  std::size_t recorded_activities = 10000;  // event id to activity id, for "replyToId"
};

// Test seams: nothing in the configuration or the environment sets them.
struct TeamsOptions {
  const base::time::Clock* clock = &base::time::real_clock();  // wall time for "exp", monotonic for the caches
  TeamsTimings timings;
  base::http::Client::Options client;  // a test CA
};

class TeamsAdapter {
 public:
  TeamsAdapter(TeamsConfig config, boost::asio::any_io_executor executor);
  TeamsAdapter(TeamsConfig config, boost::asio::any_io_executor executor, TeamsOptions options);
  TeamsAdapter(const TeamsAdapter&) = delete;
  TeamsAdapter& operator=(const TeamsAdapter&) = delete;

  const TeamsConfig& config() const noexcept { return config_; }
  const TeamsTimings& timings() const noexcept { return options_.timings; }

  // Whether the tenant allow-list admits the activity's tenant: every
  // tenant when the list is empty, else an exact match of its resolved id.
  bool check_tenant(const Activity& activity) const;

  // The twelve checks of an inbound token, in order; nullopt when it is
  // valid, else the error text the webhook logs.
  boost::asio::awaitable<std::optional<std::string>> validate_jwt(std::string authorization, const Activity& activity);

  using Keys = base::jwt::KeySetCache<JwkKey>::KeysPtr;
  // The cached key set, or the one fetched through the OpenID document (each
  // GET within `key_fetch_timeout`). Throws base::Error with the failure.
  boost::asio::awaitable<Keys> get_jwks();
  // For a key id `searched` lacks: a newer set, or nullptr when the set is
  // too young to fetch again. Throws like get_jwks; the set stays then.
  boost::asio::awaitable<Keys> refresh_jwks(Keys searched);

  // The Bot Framework access token, from the cache while more than 300 s
  // are left, else from the token endpoint. Throws base::Error.
  boost::asio::awaitable<Secret> get_token();
  // Posts one message activity; gives the Connector's "id" ("" without one).
  // Throws base::Error ("Bot Framework API error {status}: {body}" for a
  // refusal, the body cut to 4,096 bytes).
  boost::asio::awaitable<std::string> send_activity(std::string service_url, std::string conversation_id,
                                                    std::string text, std::string reply_to);

  // The inbound activity id of a published event, by its event id (at most
  // `recorded_activities` entries, the oldest dropped first).
  void record_activity(std::string event_id, std::string activity_id);
  std::optional<std::string> activity_of(std::string_view event_id) const;

  base::http::Client& http_client() { return *client_; }
  const base::time::Clock& clock() const { return *options_.clock; }
  // Token requests sent so far (tests and benchmarks).
  std::uint64_t token_requests() const { return token_requests_.load(); }

 private:
  boost::asio::awaitable<std::string> fetch_json_text(std::string url);
  boost::asio::awaitable<std::vector<JwkKey>> fetch_key_set();

  TeamsConfig config_;
  TeamsOptions options_;
  std::shared_ptr<base::http::Client> client_;
  struct CachedToken {
    Secret token;
    base::time::SteadyTime expires_at;
  };
  base::async::AsyncRwLock token_lock_;
  std::optional<CachedToken> token_;
  std::atomic<std::uint64_t> token_requests_{0};
  base::jwt::KeySetCache<JwkKey> jwks_;
  mutable std::mutex activities_mu_;  // never held across a wait
  std::map<std::string, std::string, std::less<>> activities_;
  std::deque<std::string> activity_order_;
};

}  // namespace velmar::gateway::adapters::teams

// The WeCom adapter object and its API client: the access-token cache, the
// authenticated POST that refreshes an expired token once, the text send and
// the splitter of long replies. Every request keeps the foundation's limits
// (10 s to connect, 30 s in all) and follows at most 10 redirects.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/watch.hpp"
#include "base/http/client.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/wecom/config.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::wecom {

inline constexpr std::string_view kWecomApiBase = "https://qyapi.weixin.qq.com";

// The limits the Parts fix, shortened by tests.
struct WecomTimings {
  std::chrono::milliseconds request_timeout{30'000};
  std::chrono::seconds debounce_cap{300};
  std::chrono::seconds timestamp_window{300};
};

// Test seams; no setting of the shipped program selects them.
struct WecomOptions {
  std::string api_base = std::string(kWecomApiBase);
  std::string ca_file;  // extra trust anchors of the adapter's client
  // Monotonic time for the repeat filter, the token cache and the debounce
  // task; wall time for the timestamp age.
  const base::time::Clock* clock = &base::time::real_clock();
  WecomTimings timings;
};

// The cached access token, behind a read-write lock whose write lock is held
// across a gettoken request.
class WecomTokenCache final {
 public:
  WecomTokenCache(std::string api_base, const base::time::Clock& clock, std::chrono::milliseconds request_timeout);

  // A token fresh for at least 300 more seconds, cached or fetched. Throws
  // base::Error with the client's error (no URL) or the gettoken refusal.
  boost::asio::awaitable<std::string> get_token(base::http::Client& client, std::string corp_id,
                                                base::log::Secret secret);
  // Empties the entry, then `get_token`.
  boost::asio::awaitable<std::string> force_refresh(base::http::Client& client, std::string corp_id,
                                                    base::log::Secret secret);
  const std::string& api_base() const noexcept { return api_base_; }
  std::chrono::milliseconds request_timeout() const noexcept { return request_timeout_; }

 private:
  struct Entry {
    std::string token;
    base::time::SteadyTime fetched;
    std::uint64_t lifetime = 7200;
  };
  std::optional<std::string> fresh() const;

  std::string api_base_;
  const base::time::Clock& clock_;
  std::chrono::milliseconds request_timeout_;
  base::async::AsyncRwLock lock_;
  std::optional<Entry> entry_;  // guarded by lock_
};

// "errcode" of an answer: a signed 64-bit integer, -1 when missing or not one.
std::int64_t errcode_of(const boost::json::object& answer);
// "errmsg" in its JSON form ("null" when missing).
std::string errmsg_of(const boost::json::object& answer);

// A request of the adapter's client: the limits above and 10 redirects.
base::http::Request wecom_request(std::string method, std::string url, std::chrono::milliseconds timeout);

// POST `body` to base + `api_path` with the access token; one refresh on
// errcode 42001. The answer when its errcode is 0; throws base::Error
// otherwise.
boost::asio::awaitable<boost::json::object> post_with_token_retry(std::shared_ptr<base::http::Client> client,
                                                                  std::shared_ptr<WecomTokenCache> cache,
                                                                  std::string corp_id, base::log::Secret secret,
                                                                  std::string api_path, boost::json::object body);

// Pieces of at most `max_bytes` bytes, cut at "\n" where they can be, never
// inside a character.
std::vector<std::string> split_text_lines(std::string_view text, std::size_t max_bytes);

// One pending reply: the sending side of its text watch. Dropping it closes
// the watch; `id` tells one pending reply of a channel from a later one.
struct PendingStream {
  std::unique_ptr<base::async::Watch<std::string>> text;
  std::uint64_t id = 0;
};
struct PendingReplies {
  std::mutex mu;  // held for short look-ups and updates only
  std::map<std::string, PendingStream> entries;
  std::uint64_t next_id = 0;
};

// The callback repeat filter: message ids accepted within the last 30 s.
class DedupeCache final {
 public:
  static constexpr std::size_t kSweepAt = 10'000;
  static constexpr std::chrono::seconds kWindow{30};

  explicit DedupeCache(const base::time::Clock& clock) : clock_(clock) {}
  // True when `msg_id` is new in the window (and records it).
  bool check_and_insert(const std::string& msg_id);
  std::size_t size() const;

 private:
  const base::time::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, base::time::SteadyTime> seen_;
};

using EventSender = std::shared_ptr<base::async::BroadcastChannel<std::string>>;

class WecomAdapter final : public std::enable_shared_from_this<WecomAdapter> {
 public:
  static std::shared_ptr<WecomAdapter> create(WecomConfig config, boost::asio::any_io_executor executor);
  static std::shared_ptr<WecomAdapter> create(WecomConfig config, boost::asio::any_io_executor executor,
                                              WecomOptions options);

  const WecomConfig& config() const noexcept { return config_; }
  const std::string& webhook_path() const noexcept { return config_.webhook_path; }
  const WecomOptions& options() const noexcept { return options_; }
  const std::shared_ptr<base::http::Client>& client() const noexcept { return client_; }
  const std::shared_ptr<WecomTokenCache>& token_cache() const noexcept { return token_cache_; }
  const std::shared_ptr<PendingReplies>& pending() const noexcept { return pending_; }
  DedupeCache& dedupe() const noexcept { return *dedupe_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // One text message to `to_user`; its "msgid" (empty when the answer has
  // none). Throws base::Error.
  boost::asio::awaitable<std::string> send_text(std::string to_user, std::string text) const;

  // Reply delivery (reply.cpp): never fails towards its caller.
  boost::asio::awaitable<void> handle_reply(const schema::GatewayReply& reply, EventSender events) const;
  void handle_edit_message(const schema::GatewayReply& reply) const;

 private:
  WecomAdapter(WecomConfig config, boost::asio::any_io_executor executor, WecomOptions options);
  boost::asio::awaitable<void> open_pending(const schema::GatewayReply& reply, std::string to_user,
                                            EventSender events) const;
  boost::asio::awaitable<void> send_direct(const schema::GatewayReply& reply, std::string to_user,
                                           EventSender events) const;

  WecomConfig config_;
  WecomOptions options_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<base::http::Client> client_;
  std::shared_ptr<WecomTokenCache> token_cache_;
  std::shared_ptr<PendingReplies> pending_;
  std::unique_ptr<DedupeCache> dedupe_;
};

}  // namespace velmar::gateway::adapters::wecom

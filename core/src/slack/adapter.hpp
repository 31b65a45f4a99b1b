// The Slack adapter object: the bot token, the one Web API client, the bot's
// identity, the in-memory caches and the ChatAdapter operations over the Web
// API. One per process, shared by the Socket Mode task, the message tasks and
// the prompt turns. Each map has its own lock; none is held across a Web API
// call, and no code holds two at once. The bot user id cell is the exception:
// its lock is held across auth.test so concurrent first callers wait for one
// initialisation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/async/mutex.hpp"
#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "base/time/clock.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/trust/multibot_cache.hpp"

namespace velmar::core::slack {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kLogTarget = "velmar_core::slack";
inline constexpr std::string_view kWebApiBase = "https://slack.com/api";
// Web API and apps.connections.open bodies are read up to this many bytes.
inline constexpr std::size_t kMaxApiBody = 33554432;
inline constexpr std::size_t kMessageLimit = 11900;
inline constexpr std::size_t kCacheBound = 1000;
inline constexpr std::size_t kStreamBound = 1024;

using InstantMap = std::unordered_map<std::string, base::time::SteadyTime>;

// One open stream (native) or placeholder (post+edit), by message ts.
struct StreamEntry {
  std::string buffer;
  bool native = false;
};
using StreamMap = std::unordered_map<std::string, StreamEntry>;

// Test seams; the shipped program uses the defaults.
struct SlackAdapterOptions {
  std::string api_base{kWebApiBase};
  std::chrono::milliseconds request_timeout{30'000};
  const base::time::Clock* clock = &base::time::real_clock();
  // Extra trust anchors for the client (a loopback CA).
  std::string ca_file;
  // Answers every Web API request in place of the HTTP client (an in-process
  // Slack for benchmarks); null: the network.
  std::function<Task<base::http::Response>(base::http::Request)> transport;
};

// Keeps the entries of a time-stamped cache at 1000 or fewer: above that,
// expired entries go first, then the older half of what remains.
void enforce_cache_bounds(InstantMap& cache, std::chrono::nanoseconds ttl, base::time::SteadyTime now);
// Removes the post+edit entries once the map holds kStreamBound or more, then
// inserts (replacing an entry of the same key).
void insert_stream(StreamMap& streams, std::string key, StreamEntry entry);
// Whether the bot id, or the bot's user id when given, is in the set; false
// for an empty bot id or an empty set.
bool bot_id_matches_trusted(const std::set<std::string>& trusted, std::string_view bot_id,
                            const std::optional<std::string>& user_id);

class SlackAdapter final : public chat::ChatAdapter {
 public:
  // The adapter's constructor: bot token, session TTL, assistant mode, the
  // multibot cache and streaming, in that order. Cannot fail.
  static std::shared_ptr<SlackAdapter> create(boost::asio::any_io_executor executor, base::log::Secret bot_token,
                                              std::chrono::seconds session_ttl, bool assistant_mode,
                                              trust::MultibotCache multibot_cache, bool streaming);
  static std::shared_ptr<SlackAdapter> create(boost::asio::any_io_executor executor, base::log::Secret bot_token,
                                              std::chrono::seconds session_ttl, bool assistant_mode,
                                              trust::MultibotCache multibot_cache, bool streaming,
                                              SlackAdapterOptions options);

  // ---- Web API ----
  // The whole body when its `ok` is the boolean true; otherwise throws
  // "Slack API {method}: {error}". Transport and JSON errors pass unchanged.
  Task<boost::json::value> api_get(std::string method, std::vector<std::pair<std::string, std::string>> query);
  Task<boost::json::value> api_post(std::string method, boost::json::object body);
  // apps.connections.open with the app-level token: the Socket Mode URL.
  Task<std::string> get_socket_mode_url(const base::log::Secret& app_token);

  // ---- identity and participation ----
  Task<std::optional<std::string>> get_bot_user_id();
  // The cached value only (no call); for the hot path and tests.
  std::optional<std::string> cached_bot_user_id() const;
  Task<bool> trusted_bot_ids_contains(const std::set<std::string>& trusted, std::string bot_id);
  struct Participation {
    bool participated = false;
    bool multibot = false;
  };
  Task<Participation> bot_participated_in_thread(std::string channel_id, std::string thread_ts);
  Task<void> note_other_bot_in_thread(std::string thread_ts);
  // Whether another bot was seen in the thread within the session TTL, or
  // the persistent record lists it.
  Task<bool> is_multibot_thread(std::string thread_ts);
  Task<std::string> resolve_user_name(std::string user_id);

  // ---- ChatAdapter ----
  std::string platform() const override { return "slack"; }
  std::size_t message_limit() const override { return kMessageLimit; }
  bool renders_native_tables(std::string_view) const override { return true; }
  Task<chat::MessageRef> send_message(const chat::ChannelRef& channel, std::string_view text) override;
  Task<void> edit_message(const chat::MessageRef& message, std::string_view text) override;
  Task<void> add_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  Task<void> remove_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  Task<chat::ChannelRef> create_thread(const chat::ChannelRef& channel, const chat::MessageRef& trigger,
                                       std::string_view thread_name) override;
  bool uses_native_streaming(bool other_bot_present) const override;
  bool use_streaming(bool other_bot_present) const override;
  bool uses_assistant_status() const override { return assistant_mode_; }
  Task<chat::MessageRef> stream_begin(const chat::ChannelRef& channel,
                                      std::optional<chat::StreamRecipient> recipient) override;
  Task<void> stream_append(const chat::MessageRef& message, std::string_view text) override;
  Task<void> stream_finish(const chat::MessageRef& message, std::string_view text) override;
  Task<void> set_status(const chat::ChannelRef& channel, std::string_view status) override;

  // ---- fields other parts read ----
  const base::log::Secret& bot_token() const noexcept { return bot_token_; }
  std::chrono::nanoseconds session_ttl() const noexcept { return session_ttl_; }
  const base::time::Clock& clock() const noexcept { return *options_.clock; }
  const trust::MultibotCache& multibot_cache() const noexcept { return multibot_; }
  bool assistant_mode() const noexcept { return assistant_mode_; }
  bool streaming() const noexcept { return streaming_; }
  const SlackAdapterOptions& options() const noexcept { return options_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // Sizes of the bounded maps (tests, benchmarks).
  Task<std::size_t> participated_size();
  Task<std::size_t> bot_seen_size();
  Task<std::size_t> streams_size();
  // Test seam: whether the streams map holds the key, and its entry.
  Task<std::optional<StreamEntry>> stream_entry(std::string key);

  SlackAdapter(boost::asio::any_io_executor executor, base::log::Secret bot_token, std::chrono::seconds session_ttl,
               bool assistant_mode, trust::MultibotCache multibot_cache, bool streaming, SlackAdapterOptions options);

 private:
  Task<void> accumulate_degraded(const chat::MessageRef& message, std::string_view piece);
  Task<boost::json::value> call(std::string method, base::http::Request request);

  boost::asio::any_io_executor executor_;
  base::log::Secret bot_token_;
  std::chrono::nanoseconds session_ttl_;
  bool assistant_mode_;
  trust::MultibotCache multibot_;
  bool streaming_;
  SlackAdapterOptions options_;
  std::unique_ptr<base::http::Client> http_;

  base::async::AsyncMutex bot_user_id_init_;
  mutable std::mutex bot_user_id_mu_;
  std::optional<std::string> bot_user_id_;

  struct NameEntry {
    std::string name;
    base::time::SteadyTime at;
  };
  base::async::AsyncMutex names_mu_;
  std::unordered_map<std::string, NameEntry> user_names_;
  base::async::AsyncMutex bot_uids_mu_;
  std::unordered_map<std::string, std::string> bot_user_ids_;
  base::async::AsyncMutex participated_mu_;
  InstantMap participated_;
  base::async::AsyncMutex bot_seen_mu_;
  InstantMap bot_seen_;
  base::async::AsyncMutex streams_mu_;
  StreamMap streams_;
};

}  // namespace velmar::core::slack

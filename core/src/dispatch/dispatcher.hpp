// Per-conversation queues in front of the agent: every accepted message is
// submitted under a queue key; one consumer task per live key takes the
// messages in order, batches them by count and estimated tokens and hands
// each batch to the dispatch target as one agent turn. Keys run in parallel;
// one key runs one batch at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"

namespace velmar::core::reactions {
class StatusReactionController;
}

namespace velmar::core::dispatch {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kLogTarget = "velmar_core::dispatch";

// One accepted message, as the adapter built it.
struct BufferedMessage {
  std::string sender_json;
  std::string sender_name;
  std::string text;
  std::vector<acp::ContentBlock> extra_blocks;
  chat::MessageRef trigger;
  std::vector<boost::json::value> mcp_servers;
  std::optional<chat::StreamRecipient> stream_recipient;
  base::time::SteadyTime arrived_at{};
  std::optional<boost::json::value> session_meta;
  std::size_t estimated_tokens = 1;
  bool other_bot_present = false;
};

// Where batches go: the router in the broker, fakes in tests.
class DispatchTarget {
 public:
  virtual ~DispatchTarget() = default;
  virtual const config::ReactionsConfig& reactions_config() const = 0;
  virtual config::StringMap workspace_aliases() const = 0;
  virtual std::string bot_home() const = 0;
  // True when this call brought the session up. Throws SessionStartError.
  virtual Task<bool> ensure_session(std::string session_key, std::optional<std::string> working_dir,
                                    std::vector<boost::json::value> mcp_servers,
                                    std::optional<boost::json::value> session_meta) = 0;
  // Never fails.
  virtual Task<void> reset_session(std::string session_key) = 0;
  virtual Task<bool> stopped_since(std::string session_key, base::time::SteadyTime since) = 0;
  // One turn. `marker_suppressed`: an answer that is only the no-reply
  // marker is not posted (ambient turns).
  virtual Task<void> stream_prompt_blocks(chat::ChatAdapterPtr adapter, std::string session_key,
                                          std::vector<acp::ContentBlock> blocks, chat::ChannelRef reply,
                                          std::shared_ptr<reactions::StatusReactionController> reactions,
                                          bool other_bot_present, std::optional<chat::StreamRecipient> recipient,
                                          bool marker_suppressed) = 0;
  // The clock of stop times and arrival instants.
  virtual const base::time::Clock& clock() const { return base::time::real_clock(); }
};

// The error of submit.
class DispatchError : public base::Error {
 public:
  DispatchError() : base::Error("dispatch consumer exited unexpectedly") {}
};

// UTF-8 bytes / 4 + 1, plus per block: text bytes / 4 + 1, any other 512.
std::size_t estimate_tokens(std::string_view text, const std::vector<acp::ContentBlock>& blocks);
// platform ":" (thread id, else channel id).
std::string session_key(const chat::ChannelRef& channel);

class Dispatcher final : public std::enable_shared_from_this<Dispatcher> {
 public:
  // A capacity of 0 is refused (the configuration never gives one).
  static std::shared_ptr<Dispatcher> with_idle_timeout(std::shared_ptr<DispatchTarget> target, std::size_t capacity,
                                                       std::uint64_t max_batch_tokens, bool per_lane,
                                                       std::chrono::nanoseconds idle_timeout);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // platform ":" conversation [":" sender when per lane].
  std::string key(std::string_view platform, std::string_view conversation_id, std::string_view sender_id) const;

  // Returns once the message is queued; waits while the key's queue is full.
  // Consumers run on the executor of the first submit of their key.
  // Throws DispatchError after a second failed hand-over.
  Task<void> submit(std::string key, chat::ChannelRef channel, chat::ChatAdapterPtr adapter, BufferedMessage message);

  std::size_t sweep_stale();
  // Drops every queue of the thread (all its lanes); returns the messages dropped.
  std::size_t cancel_buffered_thread(std::string_view platform, std::string_view thread_id);
  // Drops every queue, aborting the consumers.
  void shutdown();

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t live_keys() const;

  struct Handle;

 private:
  Dispatcher(std::shared_ptr<DispatchTarget> target, std::size_t capacity, std::uint64_t max_batch_tokens,
             bool per_lane, std::chrono::nanoseconds idle_timeout);
  std::shared_ptr<Handle> start_consumer_locked(const std::string& key, const chat::ChannelRef& channel,
                                                const chat::ChatAdapterPtr& adapter, std::uint64_t generation,
                                                const boost::asio::any_io_executor& ex, std::shared_ptr<Handle> pred);
  bool try_evict_locked(const std::string& key, std::uint64_t generation);

  std::shared_ptr<DispatchTarget> target_;
  std::size_t capacity_;
  std::uint64_t max_batch_tokens_;
  bool per_lane_;
  std::chrono::nanoseconds idle_timeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Handle>, std::less<>> threads_;
  std::atomic<std::uint64_t> next_generation_{0};
};

// One batch, turned into one agent turn (queued marks, directives, session,
// packing, the turn, its reactions, the summary line).
Task<void> dispatch_batch(std::vector<BufferedMessage> batch, std::string queue_key, chat::ChannelRef channel,
                          std::shared_ptr<DispatchTarget> target, chat::ChatAdapterPtr adapter, bool other_bot_present);

}  // namespace velmar::core::dispatch

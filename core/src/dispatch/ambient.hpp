// Ambient mode: the broker follows configured Discord channels (and their
// threads) without being addressed. Their messages are buffered per channel;
// from time to time a channel's batch goes to its own agent session, which
// decides whether to answer ("[NO_REPLY]" when it has nothing to add, which
// is never posted).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/time/clock.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/dispatch/dispatcher.hpp"

namespace velmar::base::async {
class Semaphore;
}

namespace velmar::core::dispatch {

// One buffered chat message.
struct AmbientMessage {
  std::string sender_name;
  std::string sender_id;
  std::string content;
  std::vector<acp::ContentBlock> blocks;
  base::time::SteadyTime received_at{};
};

// Used when no instructions file can be read (592 bytes).
extern const std::string_view kDefaultAmbientInstructions;
inline constexpr std::size_t kMaxInstructionChars = 2000;

// The configured channel ids that are plain unsigned 64-bit decimals (an
// optional "+", digits only); the rest are skipped.
std::set<std::uint64_t> parse_ambient_channels(const std::vector<std::string>& entries);

// The instructions text: the file ("~/" is the home directory when `home` is
// set), its first 2000 characters, or the built-in text when it cannot be read.
std::string load_instructions(std::string_view instructions_file, const std::optional<std::string>& home);
// The same with HOME of the environment.
std::string load_instructions(std::string_view instructions_file);

// The prompt of one flush: the instructions, the batch as text, then every
// message's own blocks in order.
std::vector<acp::ContentBlock> build_ambient_payload(const std::vector<AmbientMessage>& batch,
                                                     std::string_view instructions);
// What the agent is given, as one chat message of at most 1915 bytes.
std::string ambient_debug_transcript(const std::vector<AmbientMessage>& batch, std::string_view instructions);

// The ChatAdapter of an ambient turn: passes everything to the platform's
// adapter, never streams, and posts nothing for an answer that is only the
// no-reply marker (unless debugging).
class AmbientCaptureAdapter final : public chat::ChatAdapter {
 public:
  AmbientCaptureAdapter(chat::ChatAdapterPtr inner, bool debug) : inner_(std::move(inner)), debug_(debug) {}

  std::string platform() const override { return inner_->platform(); }
  std::size_t message_limit() const override { return inner_->message_limit(); }
  chat::Task<chat::MessageRef> send_message(const chat::ChannelRef& channel, std::string_view text) override;
  chat::Task<chat::MessageRef> send_message_with_reply(const chat::ChannelRef& channel, std::string_view text,
                                                       std::string_view reply_to_id) override;
  chat::Task<chat::ChannelRef> create_thread(const chat::ChannelRef& channel, const chat::MessageRef& trigger,
                                             std::string_view thread_name) override;
  chat::Task<void> add_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  chat::Task<void> remove_reaction(const chat::MessageRef& message, std::string_view emoji) override;
  chat::Task<void> edit_message(const chat::MessageRef& message, std::string_view text) override;
  chat::Task<void> delete_message(const chat::MessageRef& message) override;
  bool use_streaming(bool) const override { return false; }

  // The marker test: the text, trimmed and lower-cased, is "[no_reply]".
  static bool is_no_reply(std::string_view text);

 private:
  chat::ChatAdapterPtr inner_;
  bool debug_;
};

class AmbientDispatcher final {
 public:
  // Never fails. `clock` times the gathering windows and the flush
  // watchdog; it must outlive every consumer.
  explicit AmbientDispatcher(config::AmbientConfig config, const base::time::Clock& clock = base::time::real_clock());
  // The same with instructions already loaded (tests).
  AmbientDispatcher(config::AmbientConfig config, std::string instructions, const base::time::Clock& clock);
  // Closes every queue: each consumer ends after the batch it holds.
  ~AmbientDispatcher();
  AmbientDispatcher(const AmbientDispatcher&) = delete;
  AmbientDispatcher& operator=(const AmbientDispatcher&) = delete;

  // Whether a message posted in `channel_id` belongs to ambient mode: a
  // configured channel, or a thread whose parent is one.
  bool should_buffer(std::uint64_t channel_id, bool in_thread, std::optional<std::uint64_t> parent_id) const;

  // Queues the message for its channel without waiting (a full queue drops
  // it); the channel's first message starts its consumer, which keeps
  // `channel`, `adapter` and `target`. Consumers run on the caller's executor.
  Task<void> submit(std::string channel_id, chat::ChannelRef channel, AmbientMessage message,
                    chat::ChatAdapterPtr adapter, std::shared_ptr<DispatchTarget> target);
  // The channel's consumer drops the batch it is gathering.
  Task<void> discard_buffer(std::string channel_id);

  const std::string& instructions() const noexcept { return instructions_; }
  const std::set<std::uint64_t>& channels() const noexcept { return channels_; }

  struct ChannelState;

 private:
  config::AmbientConfig config_;
  std::string instructions_;
  std::set<std::uint64_t> channels_;
  std::shared_ptr<base::async::Semaphore> flush_permits_;
  const base::time::Clock* clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ChannelState>> channel_states_;
};

}  // namespace velmar::core::dispatch

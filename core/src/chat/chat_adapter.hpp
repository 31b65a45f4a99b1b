// The one interface through which the adapter core talks to a chat platform,
// and the small records every user of it shares. One adapter object serves
// every conversation of its platform at once: every operation must be safe to
// call from several tasks at the same time, and the defaults hold no state.
//
// Async operations are coroutines; a failure is a thrown base::Error. Text
// arguments are borrowed for the call only (callers co_await at once).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/error/error.hpp"

namespace velmar::core::chat {

template <class T>
using Task = boost::asio::awaitable<T>;

// Where a message lives. A plain value.
struct ChannelRef {
  std::string platform;
  std::string channel_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> parent_id;
  std::optional<std::string> origin_event_id;

  // platform ":" (thread_id when present, else channel_id): the conversation
  // key of the pool and the dispatcher.
  std::string conversation_key() const;

  friend bool operator==(const ChannelRef&, const ChannelRef&) = default;
};

// One message.
struct MessageRef {
  ChannelRef channel;
  std::string message_id;

  friend bool operator==(const MessageRef&, const MessageRef&) = default;
};

// Slack's native stream is addressed to one user of one team.
struct StreamRecipient {
  std::string user_id;
  std::string team_id;

  friend bool operator==(const StreamRecipient&, const StreamRecipient&) = default;
};

// The agent answered that it no longer holds the session; nothing was shown.
// The dispatch target restores the session and retries once.
class SessionGone : public base::Error {
 public:
  SessionGone() : base::Error(std::string(kDisplay)) {}
  static constexpr std::string_view kDisplay = "the agent no longer holds this session";
  static constexpr std::string_view kDebug = "SessionGone";
};

// True when the exception is a SessionGone, directly, nested
// (std::throw_with_nested) or as a link of a base::Error cause chain.
bool is_session_gone(const std::exception_ptr& e) noexcept;
bool is_session_gone(const base::Error& e) noexcept;

// The text the default delete leaves in place: one zero-width space.
inline constexpr std::string_view kDeletedText = "\u200b";
// The text the default stream_begin posts: one ellipsis character.
inline constexpr std::string_view kStreamPlaceholder = "\u2026";
inline constexpr std::string_view kRelayUnavailable = "permission relay was required at turn start but is unavailable";

class ChatAdapter : public std::enable_shared_from_this<ChatAdapter> {
 public:
  virtual ~ChatAdapter() = default;

  // 1. The name used in conversation keys, trust decisions and logs.
  virtual std::string platform() const = 0;
  // 2. The largest message the platform accepts, in the splitter's unit.
  virtual std::size_t message_limit() const = 0;
  // 3.
  virtual Task<MessageRef> send_message(const ChannelRef& channel, std::string_view text) = 0;
  // 4. The last message of a turn; the default ignores the stop reason.
  virtual Task<MessageRef> send_terminal_message(const ChannelRef& channel, std::string_view text,
                                                 std::optional<std::string> stop_reason);
  // 5.
  virtual Task<ChannelRef> create_thread(const ChannelRef& channel, const MessageRef& trigger,
                                         std::string_view thread_name) = 0;
  // 6, 7.
  virtual Task<void> add_reaction(const MessageRef& message, std::string_view emoji) = 0;
  virtual Task<void> remove_reaction(const MessageRef& message, std::string_view emoji) = 0;
  // 8.
  virtual Task<void> edit_message(const MessageRef& message, std::string_view text) = 0;
  // 9. The default posts an ordinary message.
  virtual Task<MessageRef> send_message_with_reply(const ChannelRef& channel, std::string_view text,
                                                   std::string_view reply_to_id);
  // 10. Renames the conversation's thread and returns the name applied (a
  // platform may shorten it). The default does nothing and returns the name.
  virtual Task<std::string> rename_thread(const ChannelRef& channel, std::string_view name);
  // Whether rename_thread really renames on this platform.
  virtual bool supports_thread_rename() const { return false; }
  // 11. The default edits the message to one zero-width space.
  virtual Task<void> delete_message(const MessageRef& message);
  // 12.
  virtual bool uses_native_streaming(bool other_bot_present) const;
  // 13-15. The defaults post "…" and edit it.
  virtual Task<MessageRef> stream_begin(const ChannelRef& channel, std::optional<StreamRecipient> recipient);
  virtual Task<void> stream_append(const MessageRef& message, std::string_view text);
  virtual Task<void> stream_finish(const MessageRef& message, std::string_view text);
  // 16, 17.
  virtual bool uses_assistant_status() const;
  virtual Task<void> set_status(const ChannelRef& channel, std::string_view status);
  // 18. The default drops the update.
  virtual Task<void> forward_agent_update(const ChannelRef& channel, boost::json::value update);
  // 19. The default sends text + "\n\n⚠️ " + error.
  virtual Task<void> fail_agent_turn(const ChannelRef& channel, std::string_view text, std::string_view error,
                                     std::optional<boost::json::value> error_data);
  // 20.
  virtual Task<bool> agent_permission_relay_required(const ChannelRef& channel);
  // 21. The default answers automatically, or fails when a relay was required.
  virtual Task<boost::json::value> request_agent_permission(const ChannelRef& channel, bool relay_required,
                                                            boost::json::value params);
  // 22.
  virtual bool renders_native_tables(std::string_view platform) const;
  // 23.
  virtual bool use_streaming(bool other_bot_present) const = 0;
  // 24.
  virtual bool show_streaming_placeholder() const;
};

using ChatAdapterPtr = std::shared_ptr<ChatAdapter>;

}  // namespace velmar::core::chat

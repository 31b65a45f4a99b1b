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

  // The name used in conversation keys, trust decisions and logs.
  virtual std::string platform() const = 0;
  // The largest message the platform accepts, in the splitter's unit.
  virtual std::size_t message_limit() const = 0;
  // Posts one message.
  virtual Task<MessageRef> send_message(const ChannelRef& channel, std::string_view text) = 0;
  // The last message of a turn; the default ignores the stop reason.
  virtual Task<MessageRef> send_terminal_message(const ChannelRef& channel, std::string_view text,
                                                 std::optional<std::string> stop_reason);
  // Starts a thread from the trigger message, named `thread_name`.
  virtual Task<ChannelRef> create_thread(const ChannelRef& channel, const MessageRef& trigger,
                                         std::string_view thread_name) = 0;
  // Adds or removes this bot's reaction.
  virtual Task<void> add_reaction(const MessageRef& message, std::string_view emoji) = 0;
  virtual Task<void> remove_reaction(const MessageRef& message, std::string_view emoji) = 0;
  // Replaces a message's text.
  virtual Task<void> edit_message(const MessageRef& message, std::string_view text) = 0;
  // A message that answers another; the default posts an ordinary message.
  virtual Task<MessageRef> send_message_with_reply(const ChannelRef& channel, std::string_view text,
                                                   std::string_view reply_to_id);
  // Renames the conversation's thread and returns the name applied (a
  // platform may shorten it). The default does nothing and returns the name.
  virtual Task<std::string> rename_thread(const ChannelRef& channel, std::string_view name);
  // Whether rename_thread really renames on this platform.
  virtual bool supports_thread_rename() const { return false; }
  // Deletes a message; the default edits it to one zero-width space.
  virtual Task<void> delete_message(const MessageRef& message);
  // Whether a turn streams through the platform's own stream (stream_begin
  // and the rest are then the platform's); the default does not.
  virtual bool uses_native_streaming(bool other_bot_present) const;
  // A streamed answer: begun, appended to, finished. The defaults post "…"
  // and edit it.
  virtual Task<MessageRef> stream_begin(const ChannelRef& channel, std::optional<StreamRecipient> recipient);
  virtual Task<void> stream_append(const MessageRef& message, std::string_view text);
  virtual Task<void> stream_finish(const MessageRef& message, std::string_view text);
  // The platform's "thinking" status line, when it has one; the defaults
  // have none and do nothing.
  virtual bool uses_assistant_status() const;
  virtual Task<void> set_status(const ChannelRef& channel, std::string_view status);
  // An agent update the platform shows itself; the default drops it.
  virtual Task<void> forward_agent_update(const ChannelRef& channel, boost::json::value update);
  // A turn that failed; the default sends text + "\n\n⚠️ " + error.
  virtual Task<void> fail_agent_turn(const ChannelRef& channel, std::string_view text, std::string_view error,
                                     std::optional<boost::json::value> error_data);
  // Whether the agent's permission requests in this channel must reach a
  // person; the default says no.
  virtual Task<bool> agent_permission_relay_required(const ChannelRef& channel);
  // An agent's permission request; the default answers automatically, or fails when a relay was required.
  virtual Task<boost::json::value> request_agent_permission(const ChannelRef& channel, bool relay_required,
                                                            boost::json::value params);
  // Whether Markdown tables reach the platform as they are instead of
  // rendered; the default renders them.
  virtual bool renders_native_tables(std::string_view platform) const;
  // Whether a turn's answer is streamed (else sent once, at the end).
  virtual bool use_streaming(bool other_bot_present) const = 0;
  // Whether a stream shows its placeholder before the first text; the
  // default does.
  virtual bool show_streaming_placeholder() const;
};

using ChatAdapterPtr = std::shared_ptr<ChatAdapter>;

}  // namespace velmar::core::chat

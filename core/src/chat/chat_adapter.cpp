/*
 * Supplies the fallbacks a platform adapter inherits when it overrides only the pure virtual
 * operations, plus the tests for a lost agent session. Posting fallbacks go through the virtual
 * send_message and changing ones through edit_message, so they end up in the derived adapter. The
 * status and agent-update fallbacks finish at once without effect.
 */
#include "core/src/chat/chat_adapter.hpp"

#include <boost/json.hpp>

#include "core/src/acp/connection.hpp"

namespace velmar::core::chat {

std::string ChannelRef::conversation_key() const {
  std::string key = platform;
  key += ':';
  // The thread id replaces the channel id: platform "slack" with channel "C1" gives "slack:C1",
  // and with thread "T9" as well gives "slack:T9".
  key += thread_id ? *thread_id : channel_id;
  return key;
}

bool is_session_gone(const base::Error& e) noexcept {
  if (dynamic_cast<const SessionGone*>(&e) != nullptr) return true;
  // Matching the text as well as the type recognises a SessionGone that was rebuilt as a plain
  // base::Error.
  if (e.message() == SessionGone::kDisplay) return true;
  for (const auto& c : e.causes())
    if (c == SessionGone::kDisplay) return true;
  return false;
}

bool is_session_gone(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    // An exception_ptr reveals its type only by being rethrown. SessionGone is caught before
    // base::Error because it derives from it.
    std::rethrow_exception(e);
  } catch (const SessionGone&) {
    return true;
  } catch (const base::Error& err) {
    if (is_session_gone(err)) return true;
    try {
      // Returns normally when nothing is nested; otherwise the inner exception lands in the catch
      // below and is examined recursively.
      std::rethrow_if_nested(err);
    } catch (...) {
      return is_session_gone(std::current_exception());
    }
    return false;
  } catch (const std::exception& other) {
    try {
      std::rethrow_if_nested(other);
    } catch (...) {
      return is_session_gone(std::current_exception());
    }
    return false;
  } catch (...) {
    return false;
  }
}

Task<MessageRef> ChatAdapter::send_terminal_message(const ChannelRef& channel, std::string_view text,
                                                    std::optional<std::string>) {
  co_return co_await send_message(channel, text);
}

Task<MessageRef> ChatAdapter::send_message_with_reply(const ChannelRef& channel, std::string_view text,
                                                      std::string_view) {
  co_return co_await send_message(channel, text);
}

Task<std::string> ChatAdapter::rename_thread(const ChannelRef&, std::string_view name) {
  co_return std::string(name);
}

Task<void> ChatAdapter::delete_message(const MessageRef& message) { co_await edit_message(message, kDeletedText); }

bool ChatAdapter::uses_native_streaming(bool) const { return false; }

Task<MessageRef> ChatAdapter::stream_begin(const ChannelRef& channel, std::optional<StreamRecipient>) {
  co_return co_await send_message(channel, kStreamPlaceholder);
}

Task<void> ChatAdapter::stream_append(const MessageRef& message, std::string_view text) {
  // The edit replaces the whole message, so text must be the full answer so far, not just the new
  // piece.
  co_await edit_message(message, text);
}

Task<void> ChatAdapter::stream_finish(const MessageRef& message, std::string_view text) {
  co_await edit_message(message, text);
}

bool ChatAdapter::uses_assistant_status() const { return false; }

Task<void> ChatAdapter::set_status(const ChannelRef&, std::string_view) { co_return; }

Task<void> ChatAdapter::forward_agent_update(const ChannelRef&, boost::json::value) { co_return; }

Task<void> ChatAdapter::fail_agent_turn(const ChannelRef& channel, std::string_view text, std::string_view error,
                                        std::optional<boost::json::value>) {
  std::string body;
  // The separator takes 9 bytes in UTF-8 (2 + 3 + 3 + 1), so 16 spares a reallocation.
  body.reserve(text.size() + error.size() + 16);
  body.append(text);
  body.append("\n\n\u26a0\ufe0f ");
  body.append(error);
  co_await send_message(channel, body);
}

Task<bool> ChatAdapter::agent_permission_relay_required(const ChannelRef&) { co_return false; }

Task<boost::json::value> ChatAdapter::request_agent_permission(const ChannelRef&, bool relay_required,
                                                               boost::json::value params) {
  // Thrown inside a coroutine, so the caller sees it on co_await, not at the call.
  if (relay_required) throw base::Error(std::string(kRelayUnavailable));
  co_return boost::json::value(acp::build_permission_response(&params));
}

bool ChatAdapter::renders_native_tables(std::string_view) const { return false; }

bool ChatAdapter::show_streaming_placeholder() const { return true; }

}  // namespace velmar::core::chat

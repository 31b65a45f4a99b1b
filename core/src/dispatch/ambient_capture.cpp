/*
 * Stands between an ambient turn and the platform's adapter. Both ways of sending first test the
 * text for the no-reply marker; a match ends there with a log line, anything else goes to the
 * wrapped adapter. Threads, reactions, edits and deletions are passed on untested.
 */
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "core/src/dispatch/ambient.hpp"

namespace velmar::core::dispatch {

// The whole message has to be the marker: " [No_Reply]\n" matches, while "[NO_REPLY] thanks" does
// not and is posted.
bool AmbientCaptureAdapter::is_no_reply(std::string_view text) {
  return base::text::to_lower(base::text::trim(text)) == "[no_reply]";
}

chat::Task<chat::MessageRef> AmbientCaptureAdapter::send_message(const chat::ChannelRef& channel, std::string_view text) {
  if (!debug_ && is_no_reply(text)) {
    VLOG_DEBUG(kLogTarget, "ambient: suppressed [NO_REPLY] response");
    // The caller still gets a reference to the channel, but with an empty message id, as nothing
    // was posted.
    co_return chat::MessageRef{channel, ""};
  }
  co_return co_await inner_->send_message(channel, text);
}

chat::Task<chat::MessageRef> AmbientCaptureAdapter::send_message_with_reply(const chat::ChannelRef& channel,
                                                                          std::string_view text,
                                                                          std::string_view reply_to_id) {
  // Replies need the same test, since they do not pass through send_message(). With debugging on,
  // the marker is posted like other text.
  if (!debug_ && is_no_reply(text)) {
    VLOG_DEBUG(kLogTarget, "ambient: suppressed [NO_REPLY] reply");
    co_return chat::MessageRef{channel, ""};
  }
  co_return co_await inner_->send_message_with_reply(channel, text, reply_to_id);
}

chat::Task<chat::ChannelRef> AmbientCaptureAdapter::create_thread(const chat::ChannelRef& channel,
                                                                const chat::MessageRef& trigger,
                                                                std::string_view thread_name) {
  co_return co_await inner_->create_thread(channel, trigger, thread_name);
}

chat::Task<void> AmbientCaptureAdapter::add_reaction(const chat::MessageRef& message, std::string_view emoji) {
  co_await inner_->add_reaction(message, emoji);
}

chat::Task<void> AmbientCaptureAdapter::remove_reaction(const chat::MessageRef& message, std::string_view emoji) {
  co_await inner_->remove_reaction(message, emoji);
}

chat::Task<void> AmbientCaptureAdapter::edit_message(const chat::MessageRef& message, std::string_view text) {
  co_await inner_->edit_message(message, text);
}

chat::Task<void> AmbientCaptureAdapter::delete_message(const chat::MessageRef& message) {
  co_await inner_->delete_message(message);
}

}  // namespace velmar::core::dispatch

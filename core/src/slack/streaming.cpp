// Native streaming (chat.startStream / appendStream / stopStream) with its
// post+edit fallback, and the assistant status line. Everything after the
// stream is open only decorates the reply: failures are logged, never raised,
// and the final text is always written by a full replace.
#include "base/log/log.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/json_util.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
using base::log::kv;

// Makes room before inserting: once the map holds kStreamBound entries, every post+edit entry is
// dropped and the native ones stay. A dropped post+edit entry costs only interim edits, because
// stream_finish still writes the whole text, while a native stream without its entry would never
// get chat.stopStream. Call it with the map's lock held.
void insert_stream(StreamMap& streams, std::string key, StreamEntry entry) {
  if (streams.size() >= kStreamBound) std::erase_if(streams, [](const auto& kv) { return !kv.second.native; });
  streams.insert_or_assign(std::move(key), std::move(entry));
}

bool SlackAdapter::uses_native_streaming(bool other_bot_present) const {
  const bool native = streaming_ && assistant_mode_ && !other_bot_present;
  VLOG_DEBUG(kLogTarget, "slack assistant_mode decision (per turn)", kv("streaming", streaming_),
             kv("assistant_mode", assistant_mode_), kv("other_bot_present", other_bot_present), kv("native", native));
  return native;
}

// Leaves assistant_mode_ out: with streaming on, assistant mode off and no other bot present, this
// is true while uses_native_streaming is false.
bool SlackAdapter::use_streaming(bool other_bot_present) const { return streaming_ && !other_bot_present; }

// Tries chat.startStream first and posts a placeholder message when that yields no timestamp.
// Either way the returned message_id is the key of the new entry in streams_, which stream_append
// and stream_finish use to tell the two modes apart.
Task<chat::MessageRef> SlackAdapter::stream_begin(const chat::ChannelRef& channel,
                                                  std::optional<chat::StreamRecipient> recipient) {
  const std::string thread_ts = channel.thread_id.value_or("");
  std::optional<std::string> ts;
  if (!recipient) {
    VLOG_WARN(kLogTarget, "no recipient for turn; falling back to post+edit", kv("thread_ts", thread_ts));
  } else {
    json::object body;
    body["channel"] = channel.channel_id;
    body["thread_ts"] = thread_ts;
    body["recipient_user_id"] = recipient->user_id;
    body["recipient_team_id"] = recipient->team_id;
    try {
      auto resp = co_await api_post("chat.startStream", std::move(body));
      if (const auto* s = detail::str(resp, "ts")) {
        ts = std::string(*s);
      } else {
        VLOG_ERROR(kLogTarget, "chat.startStream ok but no ts; falling back to post+edit");
      }
    } catch (const base::Error& e) {
      VLOG_ERROR(kLogTarget, "chat.startStream failed; falling back to post+edit for this turn",
                 kv("error", e.message()));
    }
  }
  // The fallback runs after the try block because a coroutine cannot co_await inside a catch
  // handler; an empty ts stands for every way the native start can fail.
  if (ts) {
    {
      auto guard = co_await streams_mu_.lock();
      insert_stream(streams_, *ts, StreamEntry{{}, true});
    }
    chat::MessageRef ref;
    ref.channel.platform = "slack";
    ref.channel.channel_id = channel.channel_id;
    ref.channel.thread_id = channel.thread_id;
    ref.message_id = *ts;
    co_return ref;
  }
  // Not wrapped in a try: if the placeholder cannot be posted either, the error reaches the caller
  // and no entry is stored.
  auto placeholder = co_await send_message(channel, chat::kStreamPlaceholder);
  {
    auto guard = co_await streams_mu_.lock();
    insert_stream(streams_, placeholder.message_id, StreamEntry{{}, false});
  }
  co_return placeholder;
}

// The message and text are held by reference across suspensions, so the caller must keep both
// alive until the task completes.
Task<void> SlackAdapter::stream_append(const chat::MessageRef& message, std::string_view text) {
  bool native = false;
  {
    // The lock covers only the lookup. It is released before the request, so a slow Slack call for
    // one reply does not hold up the others.
    auto guard = co_await streams_mu_.lock();
    auto it = streams_.find(message.message_id);
    native = it != streams_.end() && it->second.native;
  }
  // An unknown message id also counts as not native; accumulate_degraded then finds no entry and
  // the piece is skipped.
  if (!native) {
    co_await accumulate_degraded(message, text);
    co_return;
  }
  json::object body;
  body["channel"] = message.channel.channel_id;
  body["ts"] = message.message_id;
  body["markdown_text"] = text;
  try {
    co_await api_post("chat.appendStream", std::move(body));
  } catch (const base::Error& e) {
    VLOG_WARN(kLogTarget, "chat.appendStream failed (cosmetic; final replace will correct)", kv("error", e.message()));
  }
}

// An edit replaces the whole message, so each piece is added to the entry's buffer and the full
// text so far is sent: pieces "Hel" and "lo" produce the edits "Hel" and "Hello". The copy is
// taken under the lock so the edit can run without it.
Task<void> SlackAdapter::accumulate_degraded(const chat::MessageRef& message, std::string_view piece) {
  std::optional<std::string> whole;
  {
    auto guard = co_await streams_mu_.lock();
    auto it = streams_.find(message.message_id);
    if (it != streams_.end()) {
      it->second.buffer.append(piece);
      whole = it->second.buffer;
    }
  }
  if (!whole) co_return;
  try {
    co_await edit_message(message, *whole);
  } catch (const base::Error&) {
    // The next piece or the final replace carries the whole text again.
  }
}

// Closes a native stream first, then replaces the message with the complete text, and drops the
// entry last. A failed close does not stop the replace.
Task<void> SlackAdapter::stream_finish(const chat::MessageRef& message, std::string_view text) {
  bool native = false;
  {
    auto guard = co_await streams_mu_.lock();
    auto it = streams_.find(message.message_id);
    native = it != streams_.end() && it->second.native;
  }
  if (native) {
    json::object body;
    body["channel"] = message.channel.channel_id;
    body["ts"] = message.message_id;
    try {
      co_await api_post("chat.stopStream", std::move(body));
    } catch (const base::Error& e) {
      VLOG_WARN(kLogTarget, "chat.stopStream(close) failed; continuing to final replace", kv("error", e.message()));
    }
  }
  // The error is kept in a variable because the second attempt below must co_await, which a catch
  // handler does not allow.
  std::optional<std::string> edit_error;
  try {
    co_await edit_message(message, text);
  } catch (const base::Error& e) {
    edit_error = e.message();
  }
  // A native message already shows the streamed text, so posting again would duplicate the reply.
  // A post+edit message may still show just the placeholder or a part, so there the text goes out
  // as a new message.
  if (edit_error && native) {
    VLOG_WARN(kLogTarget, "final chat.update failed; keeping streamed content (no duplicate post)",
              kv("error", *edit_error));
  } else if (edit_error) {
    VLOG_WARN(kLogTarget, "final chat.update failed; trying postMessage", kv("error", *edit_error));
    std::optional<std::string> post_error;
    try {
      co_await send_message(message.channel, text);
    } catch (const base::Error& e) {
      post_error = e.message();
    }
    if (post_error) VLOG_ERROR(kLogTarget, "final postMessage also failed; reply may be incomplete", kv("error", *post_error));
  }
  auto guard = co_await streams_mu_.lock();
  streams_.erase(message.message_id);
}

Task<void> SlackAdapter::set_status(const chat::ChannelRef& channel, std::string_view status) {
  json::object body;
  body["channel_id"] = channel.channel_id;
  body["thread_ts"] = channel.thread_id.value_or("");
  body["status"] = status;
  try {
    co_await api_post("assistant.threads.setStatus", std::move(body));
  } catch (const base::Error& e) {
    VLOG_WARN(kLogTarget, "assistant.threads.setStatus failed (cosmetic)", kv("error", e.message()),
              kv("status", std::string(status)));
  }
}

Task<std::size_t> SlackAdapter::streams_size() {
  auto guard = co_await streams_mu_.lock();
  co_return streams_.size();
}

// Returns a copy, so the caller can use it after the lock is released.
Task<std::optional<StreamEntry>> SlackAdapter::stream_entry(std::string key) {
  auto guard = co_await streams_mu_.lock();
  auto it = streams_.find(key);
  if (it == streams_.end()) co_return std::nullopt;
  co_return it->second;
}

}  // namespace velmar::core::slack

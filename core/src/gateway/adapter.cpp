/*
 * Turns chat operations into frames for the gateway and, where the result matters, waits for the
 * answer that carries the same request id. A waiting operation registers a slot in the shared
 * pending map, sends through send_tracked, then awaits the slot; registering after sending could
 * miss a fast answer. The map entry is removed here after a failed send or a time-out, but not
 * after a response or a closed slot. Locks are taken writer first, then pending, so code that
 * takes both in the opposite order can deadlock.
 */
#include "core/src/gateway/adapter.hpp"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/random.hpp"
#include "base/log/log.hpp"

namespace velmar::core::gateway {
namespace {

using base::log::kv;
using chat::ChannelRef;
using chat::MessageRef;
using chat::Task;

constexpr std::string_view kNoId = "the gateway gave no id for this message";

GatewayReply base_reply(const ChannelRef& channel, std::string reply_to, std::string text) {
  GatewayReply r;
  r.reply_to = std::move(reply_to);
  r.platform = channel.platform;
  r.channel.id = channel.channel_id;
  r.channel.thread_id = channel.thread_id;
  r.content.text = std::move(text);
  return r;
}

// What a wait ended with.
struct WaitResult {
  enum Kind { Response, TimedOut, Closed } kind = Closed;
  GatewayResponse response;
};

// Folds the three endings into a value, so callers switch on the kind instead of catching the
// time-out; other exceptions still pass through. The slot is held by value and so outlives its map
// entry, which may be erased or replaced during the wait.
Task<WaitResult> wait_for(std::shared_ptr<ReplySlot> slot, std::chrono::milliseconds limit) {
  WaitResult out;
  try {
    auto op = slot->receive();
    auto got = co_await base::async::with_timeout(std::move(op), limit);
    if (got) {
      out.kind = WaitResult::Response;
      out.response = std::move(*got);
    } else {
      out.kind = WaitResult::Closed;
    }
  } catch (const base::async::TimeoutError&) {
    out.kind = WaitResult::TimedOut;
  }
  co_return out;
}

// An empty id counts as no id, so a response carrying "" leaves the caller on kSentId.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

std::string new_request_id() { return "req_" + base::crypto::uuid_v4(); }

GatewayAdapter::GatewayAdapter(GatewayAdapterSettings settings, WriterPtr writer, PendingPtr pending)
    : GatewayAdapter(std::move(settings), std::move(writer), std::move(pending), GatewayTimings{}) {}

GatewayAdapter::GatewayAdapter(GatewayAdapterSettings settings, WriterPtr writer, PendingPtr pending,
                               GatewayTimings timings)
    : settings_(std::move(settings)), writer_(std::move(writer)), pending_(std::move(pending)), timings_(timings) {}

Task<std::shared_ptr<ReplySlot>> GatewayAdapter::register_wait(std::string id) {
  auto slot = std::make_shared<ReplySlot>();
  auto guard = co_await pending_->lock.lock();
  // try_emplace leaves an existing entry alone. For a repeated id the old slot is closed, which
  // ends its waiter as Closed, and the new slot takes over the id; otherwise the earlier waiter
  // would sit until its time limit.
  auto [it, inserted] = pending_->entries.try_emplace(id, slot);
  if (!inserted) {
    it->second->close();
    it->second = slot;
  }
  co_return slot;
}

Task<void> GatewayAdapter::remove_wait(std::string id) {
  auto guard = co_await pending_->lock.lock();
  // Erasing an id that is already gone does nothing, so a response arriving just as the wait times
  // out does no harm here.
  pending_->entries.erase(id);
}

Task<void> GatewayAdapter::send_tracked(std::string frame, std::optional<std::string> id) {
  auto writer_guard = co_await writer_->lock.lock();
  // The exception is stored because C++ allows no co_await inside a catch handler, and the
  // clean-up below has to await the pending lock.
  std::exception_ptr failed;
  try {
    co_await writer_->sink->send_text(std::move(frame));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    if (id) {
      // Writer first, then pending: the one place both are held.
      auto pending_guard = co_await pending_->lock.lock();
      pending_->entries.erase(*id);
    }
    std::rethrow_exception(failed);
  }
}

Task<MessageRef> GatewayAdapter::send_gateway_reply(ChannelRef channel, std::string text,
                                                    std::optional<std::string> quoted,
                                                    std::optional<std::string> outcome) {
  // Without streaming no slot is registered: the call returns once the frame is written, with
  // kSentId, which edit_message and delete_message refuse.
  const bool waiting = settings_.streaming;
  std::optional<std::string> id;
  std::shared_ptr<ReplySlot> slot;
  if (waiting) {
    id = new_request_id();
    slot = co_await register_wait(*id);
  }
  GatewayReply r = base_reply(channel, channel.origin_event_id.value_or(""), std::move(text));
  // An outcome of "done" travels as the command "finish_turn:done"; without one the reply carries
  // no command.
  if (outcome) r.command = "finish_turn:" + *outcome;
  r.request_id = id;
  r.quote_message_id = std::move(quoted);
  co_await send_tracked(write_gateway_reply(r), id);
  if (!waiting) co_return MessageRef{std::move(channel), std::string(kSentId)};

  WaitResult res = co_await wait_for(slot, timings_.reply_wait);
  std::string message_id(kSentId);
  switch (res.kind) {
    case WaitResult::Response:
      if (!res.response.success) {
        const std::string error = res.response.error.value_or("gateway reported failure");
        VLOG_WARN(kLogTarget, "gateway replied with failure", kv("request_id", *id), kv("error", error));
        throw base::Error(fmt::format("gateway reported failure: {}", error));
      }
      if (auto mid = non_empty(res.response.message_id)) message_id = *mid;
      break;
    // A time-out is not an error: the frame was written and the message may well have arrived, so
    // the caller gets kSentId. The entry has to go, or the map would keep a slot nobody awaits.
    case WaitResult::TimedOut:
      VLOG_WARN(kLogTarget, "gateway reply timed out", kv("request_id", *id));
      co_await remove_wait(*id);
      break;
    // No remove_wait here: register_wait closes a slot when a newer one takes its id, and erasing
    // by id would then drop the newer waiter.
    case WaitResult::Closed:
      VLOG_WARN(kLogTarget, "gateway response channel closed", kv("request_id", *id));
      break;
  }
  co_return MessageRef{std::move(channel), std::move(message_id)};
}

Task<MessageRef> GatewayAdapter::send_message(const ChannelRef& channel, std::string_view text) {
  // Channel and text are copied into the coroutine before its first suspension, so the send does
  // not depend on the caller's objects while it waits.
  ChannelRef c = channel;
  std::string t(text);
  std::optional<std::string> none;
  co_return co_await send_gateway_reply(std::move(c), std::move(t), none, none);
}

Task<MessageRef> GatewayAdapter::send_terminal_message(const ChannelRef& channel, std::string_view text,
                                                       std::optional<std::string> outcome) {
  ChannelRef c = channel;
  std::string t(text);
  std::optional<std::string> none;
  co_return co_await send_gateway_reply(std::move(c), std::move(t), none, std::move(outcome));
}

Task<MessageRef> GatewayAdapter::send_message_with_reply(const ChannelRef& channel, std::string_view text,
                                                         std::string_view quoted_id) {
  ChannelRef c = channel;
  std::string t(text);
  std::optional<std::string> quoted{std::string(quoted_id)};
  std::optional<std::string> none;
  co_return co_await send_gateway_reply(std::move(c), std::move(t), std::move(quoted), none);
}

// Waits for the answer whatever the streaming setting, since the thread id comes only from there.
// A refusal, a time-out or a closed slot yields the original channel, so the conversation goes on
// where it was; a failed send still throws.
Task<ChannelRef> GatewayAdapter::create_thread(const ChannelRef& channel, const MessageRef&, std::string_view title) {
  ChannelRef original = channel;
  const std::string id = new_request_id();
  auto slot = co_await register_wait(id);
  GatewayReply r;
  r.reply_to = "";
  r.platform = original.platform;
  r.channel.id = original.channel_id;
  r.content.text = std::string(title);
  r.command = "create_topic";
  r.request_id = id;
  std::optional<std::string> tracked{id};
  co_await send_tracked(write_gateway_reply(r), tracked);

  WaitResult res = co_await wait_for(slot, timings_.topic_wait);
  if (res.kind == WaitResult::Response) {
    if (res.response.success) {
      ChannelRef out;
      out.platform = original.platform;
      out.channel_id = original.channel_id;
      out.thread_id = res.response.thread_id;
      out.origin_event_id = original.origin_event_id;
      co_return out;
    }
    std::string err = "None";
    if (res.response.error) err = fmt::format("Some(\"{}\")", *res.response.error);
    VLOG_WARN(kLogTarget, "create_topic failed, falling back to same channel", kv("err", err));
    co_return original;
  }
  VLOG_WARN(kLogTarget, "create_topic timeout, falling back to same channel");
  if (res.kind == WaitResult::TimedOut) co_await remove_wait(id);
  co_return original;
}

// Finishes when the frame is written. With no request id there is nothing to match an answer to,
// so a refusal by the gateway does not reach the caller.
Task<void> GatewayAdapter::send_untracked(const MessageRef& message, std::string command, std::string text) {
  GatewayReply r = base_reply(message.channel, message.message_id, std::move(text));
  r.command = std::move(command);
  std::optional<std::string> none;
  co_await send_tracked(write_gateway_reply(r), none);
}

Task<void> GatewayAdapter::add_reaction(const MessageRef& message, std::string_view emoji) {
  co_await send_untracked(message, "add_reaction", std::string(emoji));
}

Task<void> GatewayAdapter::remove_reaction(const MessageRef& message, std::string_view emoji) {
  co_await send_untracked(message, "remove_reaction", std::string(emoji));
}

Task<void> GatewayAdapter::delete_message(const MessageRef& message) {
  // "gw_sent" names no message the gateway knows; editing or deleting it
  // would hit nothing, so the turn falls back to a fresh message.
  if (message.message_id == kSentId) throw base::Error(std::string(kNoId));
  co_await send_untracked(message, "delete_message", std::string());
}

Task<void> GatewayAdapter::edit_message(const MessageRef& message, std::string_view text) {
  if (message.message_id == kSentId) throw base::Error(std::string(kNoId));
  // Only this platform's edits are confirmed, and only when streaming; edits elsewhere return
  // after the write.
  const bool waiting = settings_.streaming && message.channel.platform == "feishu";
  if (!waiting) {
    co_await send_untracked(message, "edit_message", std::string(text));
    co_return;
  }
  const std::string id = new_request_id();
  auto slot = co_await register_wait(id);
  GatewayReply r = base_reply(message.channel, message.message_id, std::string(text));
  r.command = "edit_message";
  r.request_id = id;
  std::optional<std::string> tracked{id};
  co_await send_tracked(write_gateway_reply(r), tracked);
  WaitResult res = co_await wait_for(slot, timings_.feishu_edit_wait);
  switch (res.kind) {
    case WaitResult::Response:
      if (!res.response.success) {
        const std::string error = res.response.error.value_or("gateway reported edit failure");
        VLOG_WARN(kLogTarget, "edit_message gateway replied failure", kv("request_id", id), kv("error", error));
        throw base::Error(fmt::format("edit failure: {}", error));
      }
      break;
    // Only an explicit failure throws. A missing answer leaves open whether the edit took effect,
    // and the call then returns normally.
    case WaitResult::TimedOut:
      co_await remove_wait(id);
      break;
    case WaitResult::Closed:
      VLOG_DEBUG(kLogTarget, "edit_message gateway response channel closed", kv("request_id", id));
      break;
  }
}

// The argument is ignored: one adapter serves one platform, the one in its settings.
bool GatewayAdapter::renders_native_tables(std::string_view) const {
  return settings_.platform == "telegram" && settings_.telegram_rich_messages;
}

}  // namespace velmar::core::gateway

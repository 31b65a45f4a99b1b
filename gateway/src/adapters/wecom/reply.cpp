/*
 * Delivers replies, gathering those of one channel into a single text while the channel has a
 * pending entry. A reply with a request id and no entry opens one and starts a debounce task;
 * later replies and edits write into the entry's watch, and the task sends the latest text once
 * the channel falls quiet. A reply with neither goes out directly. The table of entries is shared
 * by adapter and tasks under one mutex, which is released before any network call, and entry ids
 * tell successive tasks of a channel apart.
 */
#include "gateway/src/adapters/wecom/reply.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/time/sleep.hpp"
#include "gateway/src/adapters/wecom/log_detail.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

namespace json = boost::json;
using base::log::kv;
using detail::kTarget;

constexpr std::size_t kPieceBytes = 2048;

// Does nothing without a sender. The result of send is dropped on purpose of the cast, so a
// response that could not be passed on does not fail the reply.
void publish_response(const EventSender& events, const std::string& request_id, bool success,
                      std::optional<std::string> message_id) {
  if (!events) return;
  schema::GatewayResponse r;
  r.request_id = request_id;
  r.success = success;
  r.message_id = std::move(message_id);
  (void)events->send(schema::write_response(r));
}

// What a debounce task holds: copies and shared handles, nothing borrowed
// from the adapter, so it outlives a replaced adapter.
struct DebounceTask {
  std::string channel_key;
  // Compared with the id in the table before erasing, since the channel key alone could belong to
  // a newer entry.
  std::uint64_t entry_id = 0;
  std::string corp_id;
  base::log::Secret secret;
  std::string agent_id;
  std::string to_user;
  std::optional<std::string> thinking_msg_id;
  // Optional because open_pending fills it after creating the task. The loop dereferences it
  // without a check, so it must be set before the task is started.
  std::optional<base::async::WatchReceiver<std::string>> text;
  std::shared_ptr<PendingReplies> pending;
  std::shared_ptr<base::http::Client> client;
  std::shared_ptr<WecomTokenCache> cache;
  std::uint64_t debounce_secs = 3;
  // Not owned: the clock has to outlive the task.
  const base::time::Clock* clock = nullptr;
  std::chrono::seconds cap{300};
};

// `secs` as a wait from now that cannot overflow the clock: past its range,
// the longest wait it allows.
base::time::SteadyTime deadline_after(const base::time::Clock& clock, std::uint64_t secs) {
  const auto now = clock.now_steady();
  const auto room = base::time::SteadyTime::max() - now;
  const auto room_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // room_secs is rounded down, so adding any smaller count stays below the maximum. parse_u64
  // accepts a debounce of up to 2^64 - 1 seconds, which lands here and never reaches the signed
  // cast below.
  if (secs >= static_cast<std::uint64_t>(room_secs)) return base::time::SteadyTime::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// Changed means new text was set, Closed that the watch is gone, Quiet that the debounce time
// passed without either.
enum class Waited { Changed, Closed, Quiet };

boost::asio::awaitable<Waited> wait_change(DebounceTask& t) {
  using boost::asio::experimental::awaitable_operators::operator||;
  // Both waits run together, and the first to finish cancels the other. The deadline is computed
  // afresh on each call, so a change restarts the full quiet period.
  auto either = base::time::sleep_until(*t.clock, deadline_after(*t.clock, t.debounce_secs)) || t.text->changed();
  auto woke = co_await std::move(either);
  // Index 0 is the left operand, the sleep.
  if (woke.index() == 0) co_return Waited::Quiet;
  co_return std::get<1>(woke) ? Waited::Changed : Waited::Closed;
}

// Owns the task by value, so its data lives in the coroutine frame. With a debounce of 3 seconds
// and texts set at seconds 1 and 3, the deadline moves from 3 to 4 and then to 6, and the second
// text is sent at second 6.
boost::asio::awaitable<void> run_debounce(DebounceTask t) {
  const auto start = t.clock->now_steady();
  std::string latest;
  for (;;) {
    const Waited w = co_await wait_change(t);
    if (w == Waited::Changed) {
      latest = t.text->get();
      continue;
    }
    if (w == Waited::Closed) break;
    // A quiet spell ends the wait once there is text. Without text the loop goes on, and the cap
    // below is what finally ends it.
    if (!latest.empty()) break;
    if (t.clock->now_steady() - start > t.cap) {
      VLOG_WARN(kTarget, "wecom: debounce task timed out after 5 minutes");
      break;
    }
  }
  {
    std::lock_guard lock(t.pending->mu);
    // Read again under the lock that writers also hold while sending. This picks up a text set
    // after the last wake-up, and none can be added to this entry between the read and its
    // removal.
    if (std::string now = t.text->get(); !now.empty()) latest = std::move(now);
    // Only this task's own entry: a newer pending reply of the channel stays.
    if (auto it = t.pending->entries.find(t.channel_key); it != t.pending->entries.end() && it->second.id == t.entry_id) {
      t.pending->entries.erase(it);
    }
  }
  // No text was ever set, so nothing is recalled or sent.
  if (latest.empty()) co_return;
  co_await flush_thinking(t.client, t.cache, t.corp_id, t.secret, t.agent_id, t.to_user, t.thinking_msg_id,
                          std::move(latest));
}

}  // namespace

// Takes the part after the last colon: "a:b:carol" gives "carol". An id without a colon is used
// whole, and one ending in a colon gives an empty string.
std::string to_user_of(std::string_view channel_id) {
  const auto colon = channel_id.rfind(':');
  return std::string(colon == std::string_view::npos ? channel_id : channel_id.substr(colon + 1));
}

// Recalls the placeholder, if there was one, and then sends the text as new messages. Errors of
// type base::Error are logged and do not reach the caller.
boost::asio::awaitable<void> flush_thinking(std::shared_ptr<base::http::Client> client,
                                            std::shared_ptr<WecomTokenCache> cache, std::string corp_id,
                                            base::log::Secret secret, std::string agent_id, std::string to_user,
                                            std::optional<std::string> thinking_msg_id, std::string text) {
  VLOG_INFO(kTarget, "wecom: flush_thinking starting", kv("thinking_msg_id", thinking_msg_id.value_or("none")),
            kv("text_len", text.size()));
  if (thinking_msg_id) {
    json::object body{{"msgid", *thinking_msg_id}};
    std::string path = "/cgi-bin/message/recall";
    try {
      auto answer = co_await post_with_token_retry(client, cache, corp_id, secret, std::move(path), std::move(body));
      VLOG_INFO(kTarget, "wecom: recall response", kv("body", json::serialize(answer)));
    } catch (const base::Error& e) {
      // A failed recall does not stop the final text; the placeholder then simply precedes it.
      VLOG_WARN(kTarget, "wecom: recall failed", kv("error", e.message()));
    }
  }
  const auto pieces = split_text_lines(text, kPieceBytes);
  VLOG_INFO(kTarget, "wecom: sending final chunks", kv("chunk_count", pieces.size()));
  // Pieces are awaited one after another, which keeps their order, and each has its own handler,
  // so one failure does not hold back the rest.
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    json::object body;
    body["touser"] = to_user;
    body["msgtype"] = "text";
    // Sent as a number although it is stored as text. from_reader has already refused an id that
    // does not parse, so 0 is a fallback for an id that came another way.
    body["agentid"] = parse_u64(agent_id).value_or(0);
    body["text"] = json::object{{"content", pieces[i]}};
    std::string path = "/cgi-bin/message/send";
    try {
      auto answer = co_await post_with_token_retry(client, cache, corp_id, secret, std::move(path), std::move(body));
      const auto* id = answer.if_contains("msgid");
      VLOG_INFO(kTarget, "wecom: sent final reply chunk",
                kv("msg_id", id && id->is_string() ? std::string(id->get_string()) : std::string()),
                kv("chunk_idx", i));
    } catch (const base::Error& e) {
      VLOG_WARN(kTarget, "wecom flush send failed", kv("error", e.message()), kv("chunk_idx", i));
    }
  }
}

// An edit replaces the collected text, whereas a further reply is appended to it. An edit that is
// blank after trimming, or whose channel has no entry, is dropped.
void WecomAdapter::handle_edit_message(const schema::GatewayReply& reply) const {
  const std::string_view text = base::text::trim(reply.content.text);
  if (text.empty()) return;
  std::lock_guard lock(pending_->mu);
  if (auto it = pending_->entries.find(reply.channel.id); it != pending_->entries.end()) {
    it->second.text->send(std::string(text));
  }
}

// The reply is a reference used across suspensions, so the caller must keep it alive until the
// coroutine ends.
boost::asio::awaitable<void> WecomAdapter::handle_reply(const schema::GatewayReply& reply, EventSender events) const {
  const std::string command = reply.command.value_or("");
  if (command == "add_reaction" || command == "remove_reaction" || command == "create_topic") {
    VLOG_INFO(kTarget, "wecom: ignoring unsupported command", kv("command", command));
    co_return;
  }
  if (command == "edit_message") {
    handle_edit_message(reply);
    co_return;
  }
  const std::string& text = reply.content.text;
  if (text.empty()) co_return;
  const std::string to_user = to_user_of(reply.channel.id);
  bool pending_now = false;
  {
    // The lock has its own scope because the code below suspends, and a mutex must not stay held
    // across a co_await.
    std::lock_guard lock(pending_->mu);
    pending_now = pending_->entries.count(reply.channel.id) > 0;
  }
  if (!pending_now && reply.request_id) {
    co_await open_pending(reply, to_user, events);
    co_return;
  }
  if (pending_now) {
    bool joined = false;
    {
      std::lock_guard lock(pending_->mu);
      // Looked up again because a debounce task may have removed the entry since the first check.
      // In that case joined stays false and the reply is sent directly.
      if (auto it = pending_->entries.find(reply.channel.id); it != pending_->entries.end()) {
        const std::string current = it->second.text->get();
        // Reading and writing happen under one lock, so no text is lost between them. "one"
        // followed by "two" becomes "one" and "two" on separate lines.
        it->second.text->send(current.empty() ? text : current + "\n" + text);
        joined = true;
      }
    }
    if (joined) {
      // Success here means the text was added to the entry, not that it was sent, so there is no
      // message id to report.
      if (reply.request_id) publish_response(events, *reply.request_id, true, std::nullopt);
      co_return;
    }
  }
  co_await send_direct(reply, to_user, events);
}

boost::asio::awaitable<void> WecomAdapter::open_pending(const schema::GatewayReply& reply, std::string to_user,
                                                        EventSender events) const {
  std::optional<std::string> thinking;
  if (config_.streaming_enabled) {
    VLOG_INFO(kTarget, "wecom: sending thinking placeholder", kv("to_user", to_user));
    try {
      std::string placeholder = "\u23F3...";
      // Awaited before the entry is created, because the task needs the placeholder's id in order
      // to recall it later.
      thinking = co_await send_text(to_user, std::move(placeholder));
    } catch (const base::Error& e) {
      VLOG_WARN(kTarget, fmt::format("wecom send thinking failed: {}", e.message()));
      co_return;
    }
  }
  // Starts empty, which run_debounce reads as no text yet.
  auto watch = std::make_unique<base::async::Watch<std::string>>(std::string());
  DebounceTask task;
  // Subscribed before the watch moves into the table, after which it is reached under the lock.
  task.text.emplace(watch->subscribe());
  {
    std::lock_guard lock(pending_->mu);
    task.entry_id = ++pending_->next_id;
    // Replacing an entry of the same channel destroys its watch. The older task then sees its wait
    // closed, sends what it had, and leaves this entry alone because the ids differ.
    pending_->entries[reply.channel.id] = PendingStream{std::move(watch), task.entry_id};
  }
  task.channel_key = reply.channel.id;
  task.corp_id = config_.corp_id;
  task.secret = config_.secret;
  task.agent_id = config_.agent_id;
  task.to_user = std::move(to_user);
  task.thinking_msg_id = thinking;
  task.pending = pending_;
  task.client = client_;
  task.cache = token_cache_;
  task.debounce_secs = config_.debounce_secs;
  task.clock = options_.clock;
  task.cap = options_.timings.debounce_cap;
  base::async::spawn(executor_, run_debounce(std::move(task)), "wecom debounce");
  // The request id is dereferenced without a check: handle_reply comes here just when it is set.
  // The response goes out now, without waiting for the debounced text.
  publish_response(events, *reply.request_id, true, thinking);
}

boost::asio::awaitable<void> WecomAdapter::send_direct(const schema::GatewayReply& reply, std::string to_user,
                                                       EventSender events) const {
  VLOG_INFO(kTarget, "wecom: sending reply", kv("to_user", to_user));
  std::optional<std::string> first_id;
  std::vector<std::string> pieces = split_text_lines(reply.content.text, kPieceBytes);
  for (auto& piece : pieces) {
    try {
      std::string id = co_await send_text(to_user, std::move(piece));
      // Keeps the id of the first piece that got through. If the first of three pieces fails and
      // the second is sent, the second's id is reported.
      if (!first_id) first_id = std::move(id);
    } catch (const base::Error& e) {
      VLOG_WARN(kTarget, fmt::format("wecom send failed: {}", e.message()));
    }
  }
  // One delivered piece is enough for success; a reply that splits into no pieces counts as
  // failed.
  if (reply.request_id) publish_response(events, *reply.request_id, first_id.has_value(), first_id);
}

}  // namespace velmar::gateway::adapters::wecom

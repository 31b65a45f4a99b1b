// The ChatAdapter operations that write into Slack: one Web API call each,
// plus at most one retry without blocks when Slack refuses them.
#include "base/log/log.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/json_util.hpp"
#include "core/src/slack/mrkdwn.hpp"

namespace velmar::core::slack {

namespace json = boost::json;
using base::log::kv;

namespace {

// The same body without "blocks", keys in their order (object::erase moves
// the last key into the gap).
json::object without_blocks(const json::object& body) {
  json::object out;
  for (const auto& kv : body)
    if (kv.key() != "blocks") out[kv.key()] = kv.value();
  return out;
}


// An absent thread_id stays absent in the ref, so a later send_message to it leaves out thread_ts
// and posts at the top level.
chat::ChannelRef slack_channel(std::string channel_id, std::optional<std::string> thread_id) {
  chat::ChannelRef c;
  c.platform = "slack";
  c.channel_id = std::move(channel_id);
  c.thread_id = std::move(thread_id);
  return c;
}

}  // namespace

// Returns a ref built from the ts in Slack's answer, which edit_message and the reaction methods
// need to address the message. Its channel and thread are those passed in, not read from the
// response.
Task<chat::MessageRef> SlackAdapter::send_message(const chat::ChannelRef& channel, std::string_view text) {
  json::object body;
  body["channel"] = channel.channel_id;
  body["blocks"] = build_markdown_blocks(text);
  body["text"] = markdown_to_mrkdwn(text);
  if (channel.thread_id) body["thread_ts"] = *channel.thread_id;
  json::value resp;
  bool retry = false;
  try {
    // Posts a copy, because api_post takes the body by move and the retry below still needs it.
    json::object first = body;
    resp = co_await api_post("chat.postMessage", std::move(first));
  } catch (const base::Error& e) {
    // Only a refusal of the blocks leads to a retry; every other base::Error goes to the caller.
    if (!is_block_payload_rejected(e)) throw;
    VLOG_WARN(kLogTarget, "markdown block rejected; retrying chat.postMessage text-only", kv("error", e.message()));
    // C++ forbids co_await inside a catch handler, so the flag carries the decision out of it.
    retry = true;
  }
  if (retry) {
    body = without_blocks(body);
    resp = co_await api_post("chat.postMessage", std::move(body));
  }
  const auto* ts = detail::str(resp, "ts");
  // Without a ts the message could not be edited or reacted to later, so this is an error and not
  // an empty id.
  if (!ts) throw base::Error("no ts in chat.postMessage response");
  chat::MessageRef ref;
  ref.channel = slack_channel(channel.channel_id, channel.thread_id);
  ref.message_id = std::string(*ts);
  co_return ref;
}

// Works as send_message does, but needs no thread: channel and ts identify the message. The
// response is not used.
Task<void> SlackAdapter::edit_message(const chat::MessageRef& message, std::string_view text) {
  json::object body;
  body["channel"] = message.channel.channel_id;
  body["ts"] = message.message_id;
  body["blocks"] = build_markdown_blocks(text);
  body["text"] = markdown_to_mrkdwn(text);
  bool retry = false;
  try {
    json::object first = body;
    co_await api_post("chat.update", std::move(first));
  } catch (const base::Error& e) {
    if (!is_block_payload_rejected(e)) throw;
    VLOG_WARN(kLogTarget, "markdown block rejected; retrying chat.update text-only", kv("error", e.message()));
    retry = true;
  }
  if (retry) {
    body = without_blocks(body);
    co_await api_post("chat.update", std::move(body));
  }
}

Task<void> SlackAdapter::add_reaction(const chat::MessageRef& message, std::string_view emoji) {
  json::object body;
  body["channel"] = message.channel.channel_id;
  body["timestamp"] = message.message_id;
  body["name"] = unicode_to_slack_emoji(emoji);
  try {
    co_await api_post("reactions.add", std::move(body));
  } catch (const base::Error& e) {
    // A reaction that is already there counts as success, so the call can be repeated.
    if (e.message().find("already_reacted") == std::string::npos) throw;
  }
}

Task<void> SlackAdapter::remove_reaction(const chat::MessageRef& message, std::string_view emoji) {
  json::object body;
  body["channel"] = message.channel.channel_id;
  body["timestamp"] = message.message_id;
  body["name"] = unicode_to_slack_emoji(emoji);
  try {
    co_await api_post("reactions.remove", std::move(body));
  } catch (const base::Error& e) {
    // Likewise, removing a reaction that is not there is success.
    if (e.message().find("no_reaction") == std::string::npos) throw;
  }
}

// Makes no API call. The trigger's message_id becomes the thread_id, which send_message passes on
// as thread_ts; a thread_id in channel is not used.
Task<chat::ChannelRef> SlackAdapter::create_thread(const chat::ChannelRef& channel, const chat::MessageRef& trigger,
                                                   std::string_view) {
  // A Slack thread exists once a message names its parent's ts.
  co_return slack_channel(channel.channel_id, trigger.message_id);
}

}  // namespace velmar::core::slack

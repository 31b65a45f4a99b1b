/*
 * Takes one classified message from its worker to the event broadcast, changing the event in place
 * on the way. Channel text first loses the bot's mention, or the event is dropped. The sender's
 * trust then decides whether an acknowledgement goes out and whether the attachment is fetched; an
 * untrusted sender's event is still published, with a rejected attachment in place of the file.
 * The callback has been answered by then, so failures here end in the log.
 */
#include "gateway/src/adapters/lineworks/process.hpp"

#include "base/async/broadcast.hpp"
#include "base/json/strict.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/lineworks/log_detail.hpp"
#include "gateway/src/adapters/lineworks/reply.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

using base::log::kv;
using detail::kTarget;
using schema::Attachment;

// Gives, for example, {"content":{"type":"text","text":"Got it"}}; the serializer escapes quotes
// and control characters in the configured text.
std::string ack_body(std::string_view text) {
  boost::json::object content{{"type", "text"}, {"text", text}};
  return base::json::serialize(boost::json::object{{"content", std::move(content)}});
}

// Kinds other than "image", so "audio" as well as "file", become "text_file". The file id f1 is
// kept as "lineworks_f1".
Attachment untrusted_attachment(const PendingAttachment& p) {
  return Attachment::rejected(p.kind == "image" ? "image" : "text_file", "lineworks_" + p.file_id,
                              "application/octet-stream", 0,
                              "security rejected: sender not authorized; attachment not downloaded");
}

// The trust decision; without a gate no sender is trusted.
bool trusted(const lib::AppState& state, const schema::GatewayEvent& event) {
  if (!state.gate_hook) return false;
  return state.gate_hook("lineworks", event.sender.id, event.channel.id);
}

// The webhook saw a receiver before it answered 200, but the last one may have left while the
// event waited, so the count is taken again. A lost event cannot be reported to the sender any
// more, hence the error log with its id.
void publish(const lib::AppState& state, const schema::GatewayEvent& event) {
  std::string json = schema::write_event(event);
  VLOG_INFO(kTarget, "lineworks \u2192 gateway", kv("channel", event.channel.id), kv("sender", event.sender.id));
  const char* error = nullptr;
  if (!state.event_tx) {
    error = "no event broadcast";
  } else if (state.event_tx->receiver_count() == 0 || !state.event_tx->send(std::move(json))) {
    error = "no receiver subscribed";
  }
  if (error != nullptr) {
    VLOG_ERROR(kTarget, "lineworks: event enqueue failed after ack \u2014 event lost", kv("err", error),
               kv("event_id", event.event_id));
  }
}

}  // namespace

// With needle "@bot", the text "@bot hi @bots" gives "hi @bots": a space follows the first match,
// but an "s" follows the second, which therefore stays.
std::optional<std::string> strip_boundary_mention(std::string_view text, std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  std::string out;
  bool found = false;
  // `copied` is the end of the text already dealt with, `from` the start of the next search. A
  // rejected match moves `from` alone, so its characters are still copied with the next stretch.
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    const std::size_t after = at + needle.size();
    bool boundary = true;
    if (after < text.size()) {
      std::size_t pos = after;
      boundary = !base::text::is_alphanumeric(base::text::next_code_point(text, pos));
    }
    if (boundary) {
      out.append(text.substr(copied, at - copied));
      copied = after;
      found = true;
    }
    from = after;
  }
  if (!found) return std::nullopt;
  out.append(text.substr(copied));
  // A text that was nothing but the mention gives an empty string, not nullopt, so it passes the
  // gate and is left to the caller's empty check.
  return std::string(base::text::trim(out));
}

boost::asio::awaitable<bool> passes_mention_gate(base::http::Client& client, LineWorksAdapter& adapter,
                                                 schema::GatewayEvent& event) {
  if (!adapter.config().require_mention || event.channel.type != "channel") co_return true;
  const auto name = co_await adapter.bot_name(client);
  if (!name) {
    VLOG_WARN(kTarget, "lineworks: bot name unavailable, mention gate fails open");
    co_return true;
  }
  auto stripped = strip_boundary_mention(event.content.text, "@" + *name);
  // Attachment events carry empty text, so in a channel they end here too once the bot's name is
  // known.
  if (!stripped) {
    VLOG_INFO(kTarget, "lineworks channel message dropped (mention gating: bot not mentioned)",
              kv("channel", event.channel.id));
    co_return false;
  }
  event.content.text = std::move(*stripped);
  co_return true;
}

// `state` and `adapter` are taken by value so that the coroutine frame keeps them alive across the
// awaits.
boost::asio::awaitable<void> process_lineworks_event(std::shared_ptr<const lib::AppState> state,
                                                     std::shared_ptr<LineWorksAdapter> adapter,
                                                     schema::GatewayEvent event,
                                                     std::optional<PendingAttachment> pending,
                                                     std::string inbound_dir) {
  base::http::Client& client = *state->http_client;
  const bool passes = co_await passes_mention_gate(client, *adapter, event);
  if (!passes) co_return;
  // Must follow the gate, which may just have emptied the text; a pending attachment is enough to
  // go on without any.
  if (!pending && base::text::trim(event.content.text).empty()) co_return;
  const bool is_trusted = trusted(*state, event);
  const auto& config = adapter->config();
  // An untrusted sender gets no sign of receipt. A failed acknowledgement is only warned about,
  // and the event goes on.
  if (is_trusted && config.ack_message) {
    std::string endpoint = send_endpoint(config.api_base, config.bot_id, event.channel.id);
    std::string body = ack_body(*config.ack_message);
    const bool sent = co_await send_body(client, *adapter, std::move(endpoint), std::move(body));
    if (!sent) VLOG_WARN(kTarget, "lineworks: ack message send failed");
  }
  if (pending) {
    if (is_trusted) {
      auto attachment = co_await download_attachment(*adapter, std::move(*pending), std::move(inbound_dir));
      event.content.attachments.push_back(std::move(attachment));
    } else {
      VLOG_INFO(kTarget, "lineworks: sender not trusted \u2014 attachment download skipped",
                kv("sender", event.sender.id));
      event.content.attachments.push_back(untrusted_attachment(*pending));
    }
  }
  publish(*state, event);
}

}  // namespace velmar::gateway::adapters::lineworks

/*
 * Takes a Google Chat request from bearer check to gateway event. webhook authenticates before it
 * parses the body, drops events with nothing to handle, and flattens the rest into
 * GoogleChatEventValues. Without attachments the event is sent before the answer; with them it
 * goes to spawn_intake, which is not awaited. EventForm only points into the parsed envelope, so
 * the envelope has to stay in place until the values are copied out.
 */
#include "gateway/src/adapters/googlechat/webhook.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/googlechat/adapter.hpp"
#include "gateway/src/adapters/googlechat/intake.hpp"
#include "gateway/src/adapters/googlechat/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;

// One answer for a missing verifier, a missing header and a bad token, so the caller does not
// learn which check failed; the log tells the last two apart.
http::ServerResponse unauthorized() { return http::ServerResponse::text(401, "unauthorized"); }

// The message, space and user of the form the envelope comes in: nested
// under "chat" when present, else flat.
struct EventForm {
  const GoogleChatMessage* message = nullptr;
  const GoogleChatSpace* space = nullptr;
  const GoogleChatUser* user = nullptr;
};

// Borrows the optional's content: the pointer is valid only while that optional is neither reset
// nor destroyed.
template <class T>
const T* ptr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

EventForm form_of(const GoogleChatEnvelope& e) {
  // Once "chat" is present the flat fields are ignored, even if it has no message payload; message
  // then stays null and webhook answers "{}".
  if (e.chat) {
    EventForm f;
    f.user = ptr(e.chat->user);
    if (e.chat->message_payload) {
      f.message = ptr(e.chat->message_payload->message);
      f.space = ptr(e.chat->message_payload->space);
    }
    return f;
  }
  return EventForm{ptr(e.message), ptr(e.space), ptr(e.user)};
}

GoogleChatEventValues values_of(const GoogleChatMessage& m, const EventForm& f, const GoogleChatUser* sender,
                                std::string text) {
  GoogleChatEventValues v;
  if (sender) {
    v.sender_resource_name = sender->name;
    constexpr std::string_view kUsers = "users/";
    // "users/123" gives "123"; a name without the prefix is kept whole.
    v.sender_id = std::string_view(sender->name).starts_with(kUsers) ? sender->name.substr(kUsers.size()) : sender->name;
    v.sender_display_name = sender->display_name;
  } else {
    v.sender_display_name = "Unknown";
  }
  // The space on the message itself wins over the one beside it in the envelope.
  const GoogleChatSpace* space = m.space ? &*m.space : f.space;
  v.space_name = space ? space->name : std::string();
  v.space_type = space && space->type ? *space->type : std::string("ROOM");
  if (m.thread) v.thread_name = m.thread->name;
  // Keeps what follows the last slash: "spaces/A/messages/B" gives "B".
  const auto slash = m.name.rfind('/');
  v.message_id = slash == std::string::npos ? m.name : m.name.substr(slash + 1);
  v.text = std::move(text);
  return v;
}

// The body for the parse-error line: its first 4,096 bytes, cut at a
// character boundary, bad sequences as U+FFFD.
std::string logged_request_body(std::string_view body) {
  // The cut comes before the repair, so the limit counts bytes received; the result can be longer,
  // as U+FFFD takes three bytes.
  return base::text::utf8_lossy(base::text::utf8_prefix(body, lib::kLoggedBodyLimit));
}

}  // namespace

http::ServerResponse empty_json_response() { return http::ServerResponse::json(200, "{}"); }

boost::asio::awaitable<http::ServerResponse> webhook(std::shared_ptr<const lib::AppState> state,
                                                     std::vector<http::Header> headers, std::string body,
                                                     std::string inbound_dir) {
  VLOG_INFO(kTarget, fmt::format("googlechat webhook received ({} bytes)", body.size()));
  GoogleChatAdapter* adapter = state->google_chat.get();
  if (adapter == nullptr || adapter->jwt_verifier() == nullptr) co_return unauthorized();
  const auto authorization = http::find_header(headers, "authorization");
  if (!authorization || !lib::visible_header_text(*authorization)) {
    VLOG_WARN(kTarget, "googlechat webhook: missing authorization header");
    co_return unauthorized();
  }
  auto failure = co_await adapter->jwt_verifier()->verify(std::string(*authorization));
  if (failure) {
    VLOG_WARN(kTarget, "googlechat webhook JWT verification failed", log::kv("error", lib::logged_body(*failure)));
    co_return unauthorized();
  }
  GoogleChatEnvelope envelope;
  try {
    envelope = read_envelope(body);
  } catch (const base::Error& e) {
    VLOG_ERROR(kTarget, "googlechat webhook parse error: " + lib::logged_body(e.message()),
               log::kv("body", logged_request_body(body)));
    co_return http::ServerResponse::text(400, "bad request");
  }
  const EventForm form = form_of(envelope);
  if (form.message == nullptr) co_return empty_json_response();
  const GoogleChatMessage& message = *form.message;
  // A present argument_text wins even when empty: with "" there and "@Bot" in text, the text is
  // empty and the event is dropped unless it has attachments.
  std::string text = message.argument_text ? *message.argument_text : message.text.value_or("");
  auto refs = parse_attachments(message.attachment);
  if (base::text::trim(text).empty() && refs.empty()) co_return empty_json_response();
  const GoogleChatUser* sender = message.sender ? &*message.sender : form.user;
  // Messages from bots are dropped, so that bots cannot keep triggering one another.
  if (sender && sender->type == "BOT") co_return empty_json_response();
  GoogleChatEventValues values = values_of(message, form, sender, std::move(text));
  if (refs.empty()) {
    send_googlechat_event(*state, values, {});
  } else {
    auto executor = co_await boost::asio::this_coro::executor;
    spawn_intake(std::move(executor), state, std::move(inbound_dir), std::move(refs), std::move(values));
  }
  co_return empty_json_response();
}

void mount_webhook(http::Router& router, std::shared_ptr<const lib::AppState> state, std::string inbound_dir) {
  // Copied out first, because the call below moves state into the handler and the order in which
  // arguments are evaluated is not fixed.
  const std::string path = state->googlechat_webhook_path;
  router.post(path, [state = std::move(state), inbound_dir = std::move(inbound_dir)](
                        http::ServerRequest req) -> boost::asio::awaitable<http::ServerResponse> {
    // Asked on each request, since the route stays mounted while the state shuts down.
    if (state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
    co_return co_await webhook(state, std::move(req.headers), std::move(req.body), inbound_dir);
  });
}

}  // namespace velmar::gateway::adapters::googlechat

/*
 * Checks a callback, turns it into a gateway event and hands it to a detached worker before
 * answering. The signature is tested on the raw body before any JSON is read, then the bot id,
 * then the content. Two semaphores bound the work: the handler takes an ingress permit without
 * waiting, and the worker holds it until it gets a processing permit. A 200 therefore means
 * accepted or deliberately ignored, not processed.
 */
#include "gateway/src/adapters/lineworks/webhook.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/lineworks/log_detail.hpp"
#include "gateway/src/adapters/lineworks/process.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/lib/platform_http.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;

// A header's first value, when it is made of tabs and visible ASCII only.
std::optional<std::string_view> usable_header(const std::vector<http::Header>& headers, std::string_view name) {
  // A value with other characters is treated like a missing header, so the webhook answers 401 and
  // does not log it.
  auto v = http::find_header(headers, name);
  if (!v || !lib::visible_header_text(*v)) return std::nullopt;
  return v;
}

// Waits for a worker permit, lets the ingress permit go, processes the event.
boost::asio::awaitable<void> worker(std::shared_ptr<const LineWorksRouteContext> ctx,
                                    std::shared_ptr<LineWorksAdapter> adapter, ClassifiedEvent classified,
                                    base::async::Semaphore::Guard ingress) {
  // Declared outside the try block so that the permit is held until processing has ended.
  base::async::Semaphore::Guard permit;
  try {
    permit = co_await ctx->state->lineworks_permits->acquire();
  } catch (const boost::system::system_error&) {
    VLOG_ERROR(kTarget, "lineworks worker semaphore closed; queued event dropped",
               kv("event_id", classified.event.event_id));
    co_return;
  }
  // Released only after the worker permit is held, so a waiting event keeps its place in the queue
  // count; releasing earlier would let more callbacks in than the queue allows.
  ingress.release();
  co_await process_lineworks_event(ctx->state, std::move(adapter), std::move(classified.event),
                                   std::move(classified.pending), ctx->inbound_dir);
}

}  // namespace

// The body must be the bytes as received, since parsing and writing the JSON again could change
// them and so the MAC. The 32-byte MAC makes 44 Base64 characters, and a signature of another
// length cannot match.
bool verify_signature(std::string_view bot_secret, std::string_view body, std::string_view signature) {
  const auto mac = base::crypto::hmac_sha256(bot_secret, body);
  const std::string expected = base::crypto::base64_encode(mac, base::crypto::Base64Variant::Standard);
  return base::crypto::constant_time_equal(expected, signature);
}

std::optional<ClassifiedEvent> classify_event(const LineWorksEvent& callback) {
  // Other callback types are normal traffic and are dropped without a log line.
  if (callback.type != "message" || !callback.source || !callback.content) return std::nullopt;
  const auto& source = *callback.source;
  const auto& content = *callback.content;
  if (!source.user_id || source.user_id->empty()) {
    VLOG_WARN(kTarget, "lineworks message event missing userId, skipping");
    return std::nullopt;
  }
  const std::string& user = *source.user_id;
  schema::ChannelInfo channel;
  if (source.channel_id && !source.channel_id->empty()) {
    channel.id = *source.channel_id;
    channel.type = "channel";
  } else {
    // The prefix marks a direct message for the way back: user "u1" gets channel id "user:u1",
    // which send_endpoint turns into the users path. An empty channelId counts as absent.
    channel.id = "user:" + user;
    channel.type = "user";
  }
  std::string text;
  std::optional<PendingAttachment> pending;
  if (content.type == "text") {
    text = content.text.value_or("");
    // Blank text is dropped before it takes a queue place; the worker tests again because removing
    // the mention can empty it.
    if (base::text::trim(text).empty()) return std::nullopt;
  } else if (content.type == "image" || content.type == "audio" || content.type == "file") {
    // The event text stays empty for these kinds. A missing fileId becomes "unknown", so the event
    // is kept and not dropped here.
    pending = PendingAttachment{content.type, content.file_id.value_or("unknown"), content.file_name};
  } else {
    VLOG_INFO(kTarget, "lineworks: ignoring unsupported message content type", kv("kind", content.type));
    return std::nullopt;
  }
  // The source record carries ids but no names, so the user id fills all three text fields.
  schema::SenderInfo sender{user, user, user, false};
  auto event = schema::GatewayEvent::create("lineworks", std::move(channel), std::move(sender), std::move(text), "", {});
  // The callback record has no message id, so the event's own id serves as one.
  event.message_id = event.event_id;
  return ClassifiedEvent{std::move(event), std::move(pending)};
}

boost::asio::awaitable<http::ServerResponse> webhook(std::shared_ptr<const LineWorksRouteContext> ctx,
                                                     std::vector<http::Header> headers, std::string body) {
  // This copy of the pointer keeps the adapter, and the `config` reference into it, alive for the
  // whole request.
  std::shared_ptr<LineWorksAdapter> adapter = ctx->state->lineworks;
  if (!adapter) {
    VLOG_WARN(kTarget, "lineworks webhook hit but adapter not configured");
    co_return http::ServerResponse::empty(503);
  }
  const auto& config = adapter->config();
  // The view points into `headers`, which the coroutine owns, so it stays valid to the end.
  const auto signature = usable_header(headers, "x-works-signature");
  if (!signature) {
    VLOG_WARN(kTarget, "lineworks webhook rejected: missing X-WORKS-Signature");
    co_return http::ServerResponse::empty(401);
  }
  if (!verify_signature(config.bot_secret.expose(), body, *signature)) {
    VLOG_WARN(kTarget, "lineworks webhook rejected: invalid signature");
    co_return http::ServerResponse::empty(401);
  }
  const auto bot_id = usable_header(headers, "x-works-botid");
  if (!bot_id) {
    VLOG_WARN(kTarget, "lineworks webhook rejected: missing X-WORKS-BotId");
    co_return http::ServerResponse::empty(401);
  }
  if (*bot_id != config.bot_id) {
    VLOG_WARN(kTarget, "lineworks webhook rejected: bot id mismatch", kv("got", *bot_id), kv("expected", config.bot_id));
    co_return http::ServerResponse::empty(401);
  }
  LineWorksEvent callback;
  try {
    callback = read_callback(body);
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, "lineworks webhook parse error: " + lib::logged_body(e.message()));
    co_return http::ServerResponse::empty(400);
  }
  auto classified = classify_event(callback);
  // An ignored callback gets 200 because it was handled as intended; this comes before the
  // consumer check, so it is never refused with 503.
  if (!classified) co_return http::ServerResponse::empty(200);
  // Refusing while the status can still say so is better than accepting an event that publish
  // could only log as lost.
  if (!ctx->state->event_tx || ctx->state->event_tx->receiver_count() == 0) {
    VLOG_ERROR(kTarget, "lineworks webhook refused: no gateway event consumer attached");
    co_return http::ServerResponse::empty(503);
  }
  // Does not wait for room, so a full queue is answered at once.
  auto ingress = ctx->state->lineworks_ingress->try_acquire();
  if (!ingress) {
    VLOG_ERROR(kTarget, "lineworks webhook refused: ingress queue overflow (event dropped by full policy)",
               kv("event_id", classified->event.event_id));
    co_return http::ServerResponse::empty(503);
  }
  auto executor = co_await boost::asio::this_coro::executor;
  // The ingress permit moves into the worker with the event, so the place in the queue is not
  // given back when this handler returns.
  base::async::spawn(executor, worker(ctx, std::move(adapter), std::move(*classified), std::move(*ingress)),
                     "lineworks worker");
  co_return http::ServerResponse::empty(200);
}

void mount_lineworks_route(http::Router& router, std::string path, std::shared_ptr<const LineWorksRouteContext> ctx) {
  http::RouteOptions options;
  options.body_limit = lib::kWebhookBodyLimit;
  router.post(
      path,
      [ctx = std::move(ctx)](http::ServerRequest req) -> boost::asio::awaitable<http::ServerResponse> {
        // Tested on each request, ahead of the signature, because the route stays mounted while
        // the server shuts down.
        if (ctx->state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
        co_return co_await webhook(ctx, std::move(req.headers), std::move(req.body));
      },
      options);
}

}  // namespace velmar::gateway::adapters::lineworks

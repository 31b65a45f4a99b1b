/*
 * Takes a LINE webhook request from the route to published gateway events. The request coroutine
 * checks shutdown, secret, signature and body in that order, waits for a permit and hands the
 * parsed events to a detached task. A 200 therefore says that the body was accepted, not that its
 * events are already published. Request and task share the context by shared_ptr; the reply-token
 * cache in its state is also used by the reply code, so it is touched only under its mutex.
 */
#include "gateway/src/adapters/line/webhook.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "gateway/src/adapters/line/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::line {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;

}  // namespace

bool signature_matches(std::string_view secret, std::string_view body, std::string_view signature) noexcept {
  const auto digest = base::crypto::hmac_sha256(secret, body);
  // The 32-byte digest encodes to 44 characters, so a signature of any other length fails before
  // the bytes are compared.
  const std::string want = base::crypto::base64_encode(digest);
  return signature.size() == want.size() && base::crypto::constant_time_equal(signature, want);
}

bool cache_reply_token(lib::LineReplyTokens& tokens, const std::string& event_id, std::string token,
                       std::chrono::steady_clock::time_point received_at, std::chrono::steady_clock::time_point now) {
  std::size_t size = 0;
  bool cached = false;
  {
    std::lock_guard lock(tokens.mu);
    auto& map = tokens.entries;
    // Old entries are swept only when the map is full. Until then they may stay, which is harmless
    // because take_token checks the age again.
    if (map.size() >= kReplyTokenCapacity) {
      std::erase_if(map, [now](const auto& entry) {
        // Whole seconds are compared, as in take_token: an entry 49.9 s old counts as 49 and
        // stays, one of 50.0 s goes.
        return std::chrono::floor<std::chrono::seconds>(now - entry.second.second).count() > kReplyTokenMaxAge;
      });
    }
    size = map.size();
    if (size < kReplyTokenCapacity) {
      // An id that is already present gets the new token and time.
      map[event_id] = {std::move(token), received_at};
      cached = true;
    }
  }
  // Logging waits until the lock is released, so the size was copied out while it was held.
  if (!cached) {
    VLOG_WARN(kTarget, "reply token cache full, skipping insert", kv("size", size));
    return false;
  }
  VLOG_INFO(kTarget, "cached LINE replyToken", kv("event_id", event_id));
  return true;
}

boost::asio::awaitable<void> process_line_webhook_events(base::async::Semaphore::Guard permit,
                                                         std::shared_ptr<const LineContext> ctx,
                                                         std::vector<LineEvent> events,
                                                         std::chrono::steady_clock::time_point received_at) {
  const auto& state = *ctx->state;
  ContentApi api;
  api.token = state.line_channel_access_token;
  api.content_base = ctx->content_base;
  api.client = state.http_client;
  api.inbound_dir = ctx->inbound_dir;
  api.request_timeout = ctx->request_timeout;
  // Events run one after another, so a slow download delays the later ones of the same body.
  // Between bodies no order holds, since their tasks may run side by side.
  for (const LineEvent& e : events) {
    auto event = co_await build_gateway_event_from_line_event(api, e);
    // A skipped event caches no token, as nothing is published that a reply could answer.
    if (!event) continue;
    // Cached before it is published, so a reply never looks for the token
    // before it is there.
    if (e.reply_token && state.line_reply_tokens) {
      cache_reply_token(*state.line_reply_tokens, event->event_id, *e.reply_token, received_at,
                        ctx->clock->now_steady());
    }
    std::string json = schema::write_event(*event);
    VLOG_INFO(kTarget, "line \u2192 gateway", kv("channel", event->channel.id), kv("sender", event->sender.id));
    // Without a receiver the event is lost, silently.
    if (state.event_tx && state.event_tx->receiver_count() > 0) (void)state.event_tx->send(std::move(json));
  }
  // Given back after the last event, so the media downloads count against the permits too.
  permit.release();
}

boost::asio::awaitable<int> webhook(std::shared_ptr<const LineContext> ctx, const std::vector<http::Header>& headers,
                                    std::string body) {
  const auto& state = *ctx->state;
  // With an unset or empty secret there is nothing to check a signature against, so every request
  // is refused.
  if (!state.line_channel_secret || state.line_channel_secret->expose().empty()) co_return 401;
  const auto signature = http::find_header(headers, "x-line-signature");
  if (!signature || !lib::visible_header_text(*signature)) {
    VLOG_WARN(kTarget, "LINE webhook rejected: missing X-Line-Signature");
    co_return 401;
  }
  // Checked on the raw bytes before parsing: JSON written out again could differ in spacing and
  // give another digest.
  if (!signature_matches(state.line_channel_secret->expose(), body, *signature)) {
    VLOG_WARN(kTarget, "LINE webhook rejected: invalid signature");
    co_return 401;
  }
  LineWebhookBody parsed;
  try {
    parsed = read_line_webhook_body(body);
  } catch (const records::ReadError& e) {
    VLOG_WARN(kTarget, "LINE webhook parse error: " + e.message());
    co_return 400;
  }
  // Taken before the wait for a permit, so a token's age includes that wait and any download.
  // After 20 s of waiting and 15 s of downloading, a reply has just under 15 s left to use it.
  const auto received_at = ctx->clock->now_steady();
  // No time limit: while 8 tasks run, LINE waits for its answer.
  auto permit = co_await state.line_permits->acquire(1);
  auto executor = co_await boost::asio::this_coro::executor;
  // The task gets its own share of the context and owns the events, so it needs nothing from the
  // request once that is answered.
  auto task = process_line_webhook_events(std::move(permit), ctx, std::move(parsed.events), received_at);
  base::async::spawn(executor, std::move(task), "line webhook events");
  co_return 200;
}

boost::asio::awaitable<http::ServerResponse> handle_line_request(std::shared_ptr<const LineContext> ctx,
                                                                 http::ServerRequest request) {
  if (ctx->state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
  // `webhook` takes the headers by reference; they stay valid because `request` lives in this
  // coroutine's frame until the await ends.
  const int status = co_await webhook(ctx, request.headers, std::move(request.body));
  co_return http::ServerResponse::empty(status);
}

void mount_line_webhook(http::Router& router, std::shared_ptr<const LineContext> ctx) {
  http::RouteOptions options;
  options.body_limit = lib::kWebhookBodyLimit;
  // Copied out first: the capture below moves ctx, and the order in which call arguments are
  // evaluated is not fixed.
  const std::string path = ctx->state->line_webhook_path;
  router.post(
      path, [ctx = std::move(ctx)](http::ServerRequest request) { return handle_line_request(ctx, std::move(request)); },
      options);
}

}  // namespace velmar::gateway::adapters::line

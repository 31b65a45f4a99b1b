/*
 * Takes a Telegram update from HTTP request to published gateway event. The mounted route calls
 * `handle_webhook_request`, which refuses bad requests before `webhook` sees a decoded update;
 * `webhook` then runs its checks from cheap to costly, so a refused or empty update never causes a
 * download. The helpers in the unnamed namespace build parts of the event from the message and
 * keep no state. The shared context is read-only and is held by `shared_ptr`, which keeps it alive
 * while a coroutine is suspended in the media download.
 */
#include "gateway/src/adapters/telegram/webhook.hpp"

#include "base/async/broadcast.hpp"
#include "base/crypto/random.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/net/ip.hpp"
#include "base/text/unicode.hpp"
#include "gateway/src/adapters/telegram/log_detail.hpp"
#include "gateway/src/adapters/telegram/media.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/registration.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;

// Order is precedence: `source_address` answers from the first header that is present with visible
// text, so a later one counts only when those before it are missing or unreadable.
constexpr std::string_view kSourceHeaders[] = {"cf-connecting-ip", "x-real-ip", "x-forwarded-for"};

// Of "x-forwarded-for", the right-most item that is not a trusted address.
std::string forwarded_source(const lib::TrustedProxies& trusted, std::string_view value) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto comma = value.find(',');
    items.push_back(base::text::trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const auto a = base::net::parse_ip(*it);
    // An item that does not parse as an address ends the search too and is returned as written;
    // stepping over it would hand the choice to items further left, which are further from the
    // trusted proxy.
    if (!a || !trusted.trusted(*a)) return std::string(*it);
  }
  return {};
}

bool json_content_type(std::optional<std::string_view> value) {
  if (!value || !lib::visible_header_text(*value)) return false;
  // Parameters are cut off first, so "application/json; charset=utf-8" compares as
  // "application/json". Without a ";" `find` gives npos and the whole value is kept.
  const std::string_view type = base::text::trim(value->substr(0, value->find(';')));
  if (base::text::ascii_iequals(type, "application/json")) return true;
  constexpr std::string_view kApp = "application/";
  constexpr std::string_view kSuffix = "+json";
  // The size must be at least 12 + 5 = 17, so prefix and suffix cannot overlap and neither
  // `substr` starts outside the text. "application/cloudevents+json" passes; "text/x+json" is too
  // short.
  return type.size() > kApp.size() + kSuffix.size() - 1 && base::text::ascii_iequals(type.substr(0, kApp.size()), kApp) &&
         base::text::ascii_iequals(type.substr(type.size() - kSuffix.size()), kSuffix);
}

// Without a configured token each request passes. With one, a missing header fails just like a
// wrong one, and values of equal length are compared without stopping at the first differing byte.
bool secret_ok(const lib::AppState& state, const http::ServerRequest& request) {
  if (!state.telegram_secret_token) return true;
  const auto given = request.header("x-telegram-bot-api-secret-token");
  if (!given || !lib::visible_header_text(*given)) return false;
  const std::string& want = state.telegram_secret_token->expose();
  return given->size() == want.size() && base::crypto::constant_time_equal(*given, want);
}

// The text's byte offsets of UTF-16 positions: entry u is the byte where code
// unit u starts, or npos inside a surrogate pair; one entry past the end.
std::vector<std::size_t> utf16_offsets(std::string_view text) {
  std::vector<std::size_t> at;
  // A character never has more UTF-16 units than UTF-8 bytes, so bytes plus the end entry is an
  // upper bound and the vector does not grow again.
  at.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The length comes from the lead byte alone, which relies on valid UTF-8. For "a😀b" the result
    // is 0, 1, npos, 5, 6: the emoji takes four bytes but two units.
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    at.push_back(i);
    if (len == 4) at.push_back(std::string_view::npos);
    i += len;
  }
  at.push_back(text.size());
  return at;
}

// Telegram gives entity offsets and lengths in UTF-16 units, so they are mapped to bytes before
// cutting. For "hi @bob" with offset 3 and length 4, bytes 3 to 7 are cut and "bob" is returned.
std::vector<std::string> mentions(const TelegramMessage& m, std::string_view text) {
  std::vector<std::string> out;
  std::vector<std::size_t> at;
  for (const auto* list : {&m.entities, &m.caption_entities}) {
    for (const auto& e : *list) {
      if (e.type != "mention") continue;
      // Built at the first mention only; the table has at least its end entry, so it is not empty
      // afterwards and is not built twice.
      if (at.empty()) at = utf16_offsets(text);
      const std::uint64_t units = at.size() - 1;
      // The offset is tested first so that `units - e.offset` cannot wrap; adding offset and
      // length instead could overflow and let a huge length through.
      if (e.offset > units || e.length > units - e.offset) continue;
      const std::size_t from = at[e.offset];
      const std::size_t to = at[e.offset + e.length];
      // A range that starts or ends inside a surrogate pair would cut a character in half, so the
      // entity is skipped.
      if (from == std::string_view::npos || to == std::string_view::npos) continue;
      std::string_view part = text.substr(from, to - from);
      while (!part.empty() && part.front() == '@') part.remove_prefix(1);
      out.emplace_back(part);
    }
  }
  return out;
}

schema::SenderInfo sender_of(const TelegramMessage& m) {
  schema::SenderInfo s;
  if (!m.from) {
    s.name = "unknown";
    s.display_name = "Unknown";
    return s;
  }
  s.id = std::to_string(m.from->id);
  s.name = m.from->username.value_or("unknown");
  s.display_name = m.from->first_name;
  if (m.from->last_name) s.display_name += " " + *m.from->last_name;
  s.is_bot = m.from->is_bot;
  return s;
}

// The largest photo by width × height (32-bit unsigned, wrapping); the last
// of equals.
const TelegramPhoto* largest_photo(const std::vector<TelegramPhoto>& photos) {
  // The result points into `photos`, so it is usable only while the message lives; an empty list
  // gives null, which `attachment_of` takes as "no photo".
  const TelegramPhoto* best = nullptr;
  std::uint32_t best_area = 0;
  for (const auto& p : photos) {
    const std::uint32_t area = p.width * p.height;
    if (!best || area >= best_area) {
      best = &p;
      best_area = area;
    }
  }
  return best;
}

// Yields at most one attachment, by precedence: photo, document, voice, audio. Each branch
// returns, so `files` is moved from once at most. The reference parameters stay valid across the
// download because `webhook` awaits this call while its own frame holds both objects.
boost::asio::awaitable<std::optional<schema::Attachment>> attachment_of(const WebhookContext& ctx,
                                                                       const TelegramMessage& m) {
  const auto& state = *ctx.state;
  if (!state.telegram_bot_token) co_return std::nullopt;
  BotApi files{state.http_client, ctx.api_base, *state.telegram_bot_token, ctx.inbound_dir, ctx.request_timeout};
  if (const auto* photo = largest_photo(m.photo)) {
    auto a = co_await download_telegram_media(std::move(files), photo->file_id, media::MediaKind::Image);
    co_return a;
  }
  if (m.document) {
    std::string name = m.document->file_name.value_or("unknown.txt");
    std::string mime = m.document->mime_type.value_or("text/plain");
    auto a = co_await download_telegram_document(std::move(files), m.document->file_id, std::move(name),
                                                 std::move(mime));
    co_return a;
  }
  const std::string* audio_id = m.voice ? &m.voice->file_id : m.audio ? &m.audio->file_id : nullptr;
  if (audio_id) {
    auto a = co_await download_telegram_media(std::move(files), *audio_id, media::MediaKind::Audio);
    co_return a;
  }
  co_return std::nullopt;
}

}  // namespace

bool check_telegram_subnet(std::string_view source) noexcept {
  if (source.find_first_of(":%") != std::string_view::npos) return false;
  const auto a = base::net::parse_ip(source);
  if (!a || a->v6) return false;
  const auto& b = a->bytes;
  return (b[0] == 149 && b[1] == 154 && b[2] >= 160 && b[2] <= 175) || (b[0] == 91 && b[1] == 108 && b[2] >= 4 && b[2] <= 7);
}

std::string source_address(const lib::TrustedProxies& trusted, std::string_view peer,
                           const std::vector<http::Header>& headers) {
  const auto peer_ip = base::net::parse_ip(peer);
  // Headers count only when the direct peer is a trusted proxy, since any client can write them. A
  // peer that does not parse is not trusted and is returned as given.
  if (!peer_ip || !trusted.trusted(*peer_ip)) return peer_ip ? peer_ip->to_string() : std::string(peer);
  for (std::string_view name : kSourceHeaders) {
    const auto value = http::find_header(headers, name);
    if (!value || !lib::visible_header_text(*value)) continue;
    if (name == "x-forwarded-for") return forwarded_source(trusted, *value);
    return std::string(base::text::trim(*value));
  }
  return "unknown";
}

boost::asio::awaitable<int> webhook(std::shared_ptr<const WebhookContext> ctx, http::ServerRequest request,
                                    TelegramUpdate update) {
  const auto& state = *ctx->state;
  const std::string source = source_address(ctx->trusted_proxies, request.peer_address, request.headers);
  const bool is_telegram = check_telegram_subnet(source);
  VLOG_INFO(kTarget, "telegram webhook received", kv("source_ip", source), kv("is_telegram", is_telegram));
  if (state.telegram_trusted_source_only && !is_telegram) {
    VLOG_WARN(kTarget, "webhook rejected: source IP not in Telegram subnet", kv("source_ip", source));
    co_return 403;
  }
  if (!secret_ok(state, request)) {
    VLOG_WARN(kTarget, "webhook rejected: invalid or missing secret_token");
    co_return 401;
  }
  // Updates with nothing to forward are answered 200, not an error, because Telegram sends an
  // update again after an unsuccessful status.
  if (!update.message) co_return 200;
  const TelegramMessage& m = *update.message;
  const std::string text = m.text ? *m.text : m.caption.value_or("");
  const bool has_media = !m.photo.empty() || m.document || m.voice || m.audio;
  // Tested before the download, so blank text without media costs no request.
  if (base::text::trim(text).empty() && !has_media) co_return 200;

  auto attachment = co_await attachment_of(*ctx, m);
  schema::ChannelInfo channel;
  channel.id = std::to_string(m.chat.id);
  channel.type = m.chat.type;
  if (m.message_thread_id) channel.thread_id = std::to_string(*m.message_thread_id);
  auto sender = sender_of(m);
  // Copied because `sender` is moved into the event before the log line needs the name.
  const std::string sender_name = sender.name;
  auto event = schema::GatewayEvent::create("telegram", std::move(channel), std::move(sender), text,
                                            std::to_string(m.message_id), mentions(m, text));
  if (attachment) event.content.attachments.push_back(std::move(*attachment));
  // Tested again because media that could not be fetched leaves no attachment: a photo without a
  // caption then has nothing to publish, while one with a caption still goes out as text.
  if (base::text::trim(event.content.text).empty() && event.content.attachments.empty()) co_return 200;
  std::string json = schema::write_event(event);
  VLOG_INFO(kTarget, "telegram \u2192 gateway", kv("chat_id", m.chat.id), kv("sender", sender_name));
  lib::publish_event(state, std::move(json), "telegram");
  co_return 200;
}

boost::asio::awaitable<http::ServerResponse> handle_webhook_request(std::shared_ptr<const WebhookContext> ctx,
                                                                   http::ServerRequest request) {
  if (ctx->state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
  if (!json_content_type(request.header("content-type"))) {
    co_return http::ServerResponse::text(415, "Expected request with `Content-Type: application/json`");
  }
  TelegramUpdate update;
  try {
    update = read_update(request.body);
  } catch (const records::ReadError& e) {
    // Text that is not JSON gives 400; well-formed JSON that does not fit the update gives 422.
    if (e.kind() == records::ReadError::Kind::Syntax) {
      co_return http::ServerResponse::text(400, "Failed to parse the request body as JSON: " + e.message());
    }
    co_return http::ServerResponse::text(422,
                                         "Failed to deserialize the JSON body into the target type: " + e.message());
  }
  const int status = co_await webhook(std::move(ctx), std::move(request), std::move(update));
  co_return http::ServerResponse::empty(status);
}

void mount_webhook_route(http::Router& router, std::string path, std::shared_ptr<const WebhookContext> ctx) {
  http::RouteOptions options;
  options.body_limit = lib::kWebhookBodyLimit;
  options.answer_layer = [](http::ServerResponse& response) {
    // The server's own 413; the handler never answers it.
    if (response.status == 413) {
      response = http::ServerResponse::text(413, "Failed to buffer the request body: length limit exceeded");
    }
  };
  // The lambda hands each request its own copy of the `shared_ptr`, so a running handler keeps the
  // context alive by itself.
  router.post(
      path,
      [ctx = std::move(ctx)](http::ServerRequest request) { return handle_webhook_request(ctx, std::move(request)); },
      options);
}

}  // namespace velmar::gateway::adapters::telegram

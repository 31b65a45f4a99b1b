/*
 * Answers WeCom's GET and POST callbacks and turns an accepted message into a gateway event. The
 * GET path checks a signature over the echo text and returns that text decrypted. The POST path
 * authenticates the encrypted envelope, then decrypts and parses it, drops repeats, gathers text
 * and attachments and publishes them as JSON. Refusals up to the signature check answer 400, 403
 * or 503; after it, decrypt and parse errors are logged and the answer is still 200. Image
 * download failures become rejected attachments, so the message goes out all the same.
 */
#include "gateway/src/adapters/wecom/webhook.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "base/async/broadcast.hpp"
#include "base/error/error.hpp"
#include "base/http/capped_body.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "base/text/unicode.hpp"
#include "base/text/uri.hpp"
#include "base/text/utf8.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/wecom/crypto.hpp"
#include "gateway/src/adapters/wecom/files.hpp"
#include "gateway/src/adapters/wecom/log_detail.hpp"
#include "gateway/src/adapters/wecom/xml.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/lib/registration.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;
using schema::Attachment;

// 10 × 1,048,576 bytes. Both the declared length and the bytes read are compared with ">", so an
// image of exactly this size passes.
constexpr std::uint64_t kImageLimit = 10'485'760;

http::ServerResponse success() { return http::ServerResponse::text(200, "success"); }

// The name and MIME type are fixed because a refused image has no usable content to take them
// from; only the size and the reason vary. A size of 0 is used where no body was obtained.
Attachment rejected_image(std::uint64_t size, std::string_view reason) {
  return Attachment::rejected("image", "wecom_image.jpg", "image/jpeg", size, reason);
}

// Both size checks in download_wecom_image use this, so the reason reads the same whether the
// header or the body gave the size away.
std::string image_exceeds(std::uint64_t size) {
  return "size exceeded: " + base::text::format_bytes(size) + " exceeds " + base::text::format_bytes(kImageLimit);
}

// The signed age of a timestamp in seconds, saturated to the 64-bit range,
// and whether it is stale; computed without overflow (the timestamp is not
// authenticated yet).
std::pair<std::int64_t, bool> timestamp_age(std::int64_t now, std::int64_t ts, std::int64_t window) {
  // The subtraction is done in 128 bits because ts can be any 64-bit value: with now = 1 and ts at
  // the 64-bit minimum the age is 2^63 + 1, which would overflow a signed 64-bit result.
  const __int128 age = static_cast<__int128>(now) - ts;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t saturated = age > kMax ? kMax : age < kMin ? kMin : static_cast<std::int64_t>(age);
  // Staleness is judged on the wide age, not the saturated one, and in both directions. With a
  // window of 300 and now = 1000, ts 700 and 1300 pass, while 699 (age 301) and 1301 (age -301)
  // are stale. The window is widened before it is negated, so that the negation cannot overflow
  // either.
  return {saturated, age > window || age < -static_cast<__int128>(window)};
}

// Reads an optional sign and a decimal magnitude over the whole signed 64-bit range; nullopt when
// the text is no such number.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto mag = parse_u64(text);
  // One sign has already been removed, so a "+" still in front is a second one ("++5", "-+5") and
  // is refused here, as is a sign with no digits after it.
  if (!mag || text.empty() || text.front() == '+') return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 9223372036854775808
    // is accepted with "-" and refused without it.
    if (*mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    // The negation is done unsigned, where wrapping is defined: for "-5" it gives 2^64 - 5, which
    // converts to -5. Negating a signed value would overflow for the minimum.
    return static_cast<std::int64_t>(std::uint64_t{0} - *mag);
  }
  if (*mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(*mag);
}

// The bytes are moved into the job itself, so the job owns its input and does not depend on this
// coroutine's parameter. An encoding failure comes back as the ImageError alternative, which the
// caller has to test for.
boost::asio::awaitable<std::variant<media::CompressedImage, media::ImageError>> prepare_image(std::string body) {
  auto job = [bytes = std::move(body)] { return resize_and_compress(bytes); };
  auto result = co_await core::media::image::run_image_job(std::move(job));
  co_return result;
}

// The text and attachments of an accepted message.
struct Forward {
  std::string text;
  std::vector<Attachment> attachments;
};

// ctx and m are references, which is sound only because accept_callback awaits this call at once
// and keeps both alive in its own frame. Started detached, the coroutine could outlive them.
boost::asio::awaitable<Forward> forward_of(const WecomRouteContext& ctx, std::shared_ptr<const WecomAdapter> adapter,
                                           const WecomMessage& m) {
  Forward f;
  if (m.msg_type == "text") {
    f.text = m.content;
  } else if (m.msg_type == "image") {
    // An image message gets this fixed prompt as its text, and it is kept when the download is
    // rejected.
    f.text = "Describe this image.";
    if (!m.pic_url.empty()) {
      auto a = co_await download_wecom_image(adapter, m.pic_url, ctx.inbound_dir);
      f.attachments.push_back(std::move(a));
    }
  } else {
    // This branch stands for "file" alone, because accept_callback lets through just "text",
    // "image" and "file". A type added to that filter without a branch here would be described as
    // a file.
    f.text = "User sent a file: " + m.file_name;
    if (!m.media_id.empty()) {
      const auto& c = adapter->config();
      auto a = co_await download_wecom_file(adapter->client(), adapter->token_cache(), c.corp_id, c.secret, m.media_id,
                                            m.file_name, ctx.inbound_dir);
      f.attachments.push_back(std::move(a));
    }
  }
  co_return f;
}

// Takes f by value because its attachments are moved into the event; the lists for the log are
// filled first.
void publish(const lib::AppState& state, const WecomAdapter& adapter, const WecomMessage& m, Forward f) {
  schema::ChannelInfo channel;
  // The user name goes last because to_user_of reads a reply's receiver as the text after the last
  // ":": "wecom:corp1:ann" leads back to "ann".
  channel.id = fmt::format("wecom:{}:{}", adapter.config().corp_id, m.from_user_name);
  channel.type = "direct";
  schema::SenderInfo sender{m.from_user_name, m.from_user_name, m.from_user_name, false};
  auto event = schema::GatewayEvent::create("wecom", std::move(channel), std::move(sender), f.text, m.msg_id, {});
  std::vector<std::size_t> sizes;
  std::vector<std::string> mimes;
  for (const auto& a : f.attachments) {
    // This is the length of the inline data, not the size field. download_wecom_image fills in
    // path and size but not data, so a stored image does not show its file size here.
    sizes.push_back(a.data.size());
    mimes.push_back(a.mime_type);
  }
  // f.attachments must not be read after this move, which is why the log below uses the collected
  // lists.
  event.content.attachments = std::move(f.attachments);
  VLOG_INFO(kTarget, "wecom: forwarding event to VLM", kv("attachments", sizes.size()), kv("text_len", f.text.size()),
            kv("att_data_sizes", fmt::format("{}", sizes)), kv("att_mime", fmt::format("{}", mimes)));
  std::string json = schema::write_event(event);
  VLOG_INFO(kTarget, "wecom: event JSON ready", kv("json_len", json.size()),
            kv("has_attachments_in_json", json.find("\"attachments\"") != std::string::npos));
  lib::publish_event(state, std::move(json), "wecom");
}

// The steps after the signature: every outcome is "success".
boost::asio::awaitable<void> accept_callback(std::shared_ptr<const WecomRouteContext> ctx,
                                             std::shared_ptr<const WecomAdapter> adapter, std::string encrypt) {
  const auto& c = adapter->config();
  VLOG_INFO(kTarget, "wecom: decrypting callback", kv("encrypt_len", encrypt.size()));
  std::string plain;
  try {
    plain = decrypt_message(c.encoding_aes_key.expose(), encrypt, c.corp_id);
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, fmt::format("wecom decrypt failed: {}", e.message()), kv("encrypt_len", encrypt.size()));
    co_return;
  }
  VLOG_INFO(kTarget, "wecom: decrypt ok");
  WecomMessage m;
  try {
    m = parse_message_xml(plain);
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, fmt::format("wecom message parse error: {}", e.message()));
    co_return;
  }
  VLOG_INFO(kTarget, "wecom: parsed message", kv("msg_type", m.msg_type), kv("has_pic_url", !m.pic_url.empty()),
            kv("msg_id", m.msg_id));
  // Other message types, such as events, end here before they are entered in the repeat filter.
  if (m.msg_type != "text" && m.msg_type != "image" && m.msg_type != "file") co_return;
  // The id is recorded before the download starts, so a repeat that arrives while the first copy
  // is still being fetched is dropped too.
  if (!adapter->dedupe().check_and_insert(m.msg_id)) co_return;
  Forward f = co_await forward_of(*ctx, adapter, m);
  // Only a text message can stop here, when its content is blank: image and file messages have a
  // fixed, non-blank text even without an attachment.
  if (base::text::trim(f.text).empty() && f.attachments.empty()) co_return;
  publish(*ctx->state, *adapter, m, std::move(f));
}

}  // namespace

// The target is split at "&" and "=" before anything is decoded, so an escaped "%26" or "%3D"
// stays inside its value. The first pair with the name wins: for "/cb?a=1&a=2" the value of "a" is
// "1".
std::string query_value(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    auto decode = [](std::string_view s) {
      std::string plus(s);
      // "+" has to become a space before the percent escapes are decoded. In the other order a
      // "%2B", which stands for a real plus and is common in Base64 text, would end up as a space.
      for (auto& ch : plus) ch = ch == '+' ? ' ' : ch;
      return base::text::uri_decode(plus);
    };
    if (decode(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
  }
  return {};
}

// Checks the signature first, so that echostr is decrypted only when the token holder signed it.
// Both failures are thrown as base::Error, which verify turns into 403.
std::string handle_verify_request(std::string_view token, std::string_view encoding_aes_key, std::string_view corp_id,
                                  std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                                  std::string_view echostr) {
  if (!verify_signature(token, timestamp, nonce, echostr, msg_signature)) {
    throw base::Error("signature verification failed");
  }
  return decrypt_message(encoding_aes_key, echostr, corp_id);
}

// The decrypted echo text is the whole body of the 200 answer, which is how WeCom's URL check
// learns that the server holds the key.
boost::asio::awaitable<http::ServerResponse> verify(std::shared_ptr<const WecomRouteContext> ctx,
                                                    http::ServerRequest request) {
  if (ctx->state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
  const auto adapter = ctx->state->wecom;
  if (!adapter) co_return http::ServerResponse::empty(503);
  const std::string sig = query_value(request.target, "msg_signature");
  const std::string ts = query_value(request.target, "timestamp");
  const std::string nonce = query_value(request.target, "nonce");
  const std::string echostr = query_value(request.target, "echostr");
  VLOG_INFO(kTarget, "wecom verify request received", kv("msg_signature", sig), kv("timestamp", ts),
            kv("nonce", nonce), kv("echostr_len", echostr.size()));
  const auto& c = adapter->config();
  try {
    std::string plain = handle_verify_request(c.token.expose(), c.encoding_aes_key.expose(), c.corp_id, sig, ts, nonce,
                                              echostr);
    co_return http::ServerResponse::text(200, std::move(plain));
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, fmt::format("wecom callback verification failed: {}", e.message()));
  }
  co_return http::ServerResponse::empty(403);
}

boost::asio::awaitable<http::ServerResponse> webhook(std::shared_ptr<const WecomRouteContext> ctx,
                                                     http::ServerRequest request) {
  if (ctx->state->is_shutting_down()) co_return http::ServerResponse::text(503, "shutting down");
  // A copy of the pointer, which keeps the adapter, and the config that c refers to, alive while
  // this coroutine is suspended.
  std::shared_ptr<const WecomAdapter> adapter = ctx->state->wecom;
  if (!adapter) co_return http::ServerResponse::empty(503);
  const auto& c = adapter->config();
  const std::string sig = query_value(request.target, "msg_signature");
  const std::string ts = query_value(request.target, "timestamp");
  const std::string nonce = query_value(request.target, "nonce");
  if (const auto t = signed_decimal(ts)) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         adapter->options().clock->now_system().time_since_epoch())
                         .count();
    const auto [age, stale] = timestamp_age(now, *t, adapter->options().timings.timestamp_window.count());
    if (stale) {
      VLOG_WARN(kTarget, "wecom webhook: rejecting stale callback", kv("timestamp_age_secs", age));
      co_return http::ServerResponse::empty(403);
    }
  }
  if (!base::text::is_valid_utf8(request.body)) co_return http::ServerResponse::empty(400);
  WecomEnvelope envelope;
  try {
    envelope = parse_envelope_xml(request.body);
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, fmt::format("wecom envelope parse error: {}", e.message()));
    co_return http::ServerResponse::empty(400);
  }
  if (envelope.to_user_name != c.corp_id) {
    VLOG_WARN(kTarget, "wecom webhook: envelope ToUserName mismatch", kv("envelope_to", envelope.to_user_name),
              kv("expected", c.corp_id));
    co_return http::ServerResponse::empty(403);
  }
  // This check has to come after the envelope is parsed, because the signature covers the Encrypt
  // text inside it. The XML reader therefore runs on input that is not authenticated yet.
  if (!verify_signature(c.token.expose(), ts, nonce, envelope.encrypt, sig)) {
    VLOG_WARN(kTarget, "wecom webhook signature verification failed");
    co_return http::ServerResponse::empty(403);
  }
  // Awaited, so the answer is sent only after any download and the publishing are done. adapter is
  // moved away here, so c must not be used below this line.
  co_await accept_callback(std::move(ctx), std::move(adapter), std::move(envelope.encrypt));
  co_return success();
}

// Fetches, size-checks, recompresses and stores the picture. Each handled failure returns a
// rejected attachment with its reason, so forward_of has something to append either way. The
// parameters are taken by value because the coroutine needs them after it suspends.
boost::asio::awaitable<Attachment> download_wecom_image(std::shared_ptr<const WecomAdapter> adapter,
                                                        std::string pic_url, std::string inbound_dir) {
  if (!pic_url.starts_with("https://")) {
    VLOG_WARN(kTarget, "wecom: rejecting non-HTTPS pic_url", kv("pic_url", base::log::redact_url(pic_url)));
    co_return rejected_image(0, "security rejected: URL must use HTTPS");
  }
  VLOG_INFO(kTarget, "wecom: downloading image", kv("pic_url", base::log::redact_url(pic_url)));
  auto req = wecom_request("GET", pic_url, adapter->options().timings.request_timeout);
  std::unique_ptr<http::StreamedResponse> response;
  try {
    response = co_await adapter->client()->open(std::move(req));
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, "wecom image download failed", kv("error", lib::error_without_url(e.message())));
    co_return rejected_image(0, "download failed: network error");
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    VLOG_WARN(kTarget, "wecom image download failed", kv("status", status));
    co_return rejected_image(0, fmt::format("download failed: HTTP {}", status));
  }
  const auto length = response->header("content-length");
  // A length header with unprintable characters is treated as absent; the limit on the body read
  // still applies then.
  const bool readable = length && lib::visible_header_text(*length);
  // The declared length only saves reading a body that is announced as too large. It may be
  // missing or wrong, so the bytes read are checked again below.
  if (const auto declared = lib::declared_length(readable ? length : std::nullopt); declared && *declared > kImageLimit) {
    VLOG_WARN(kTarget, "wecom image exceeds 10MB limit, skipping", kv("size", *declared));
    co_return rejected_image(*declared, image_exceeds(*declared));
  }
  http::CappedBody body;
  try {
    // The cap is one byte above the limit so that the two cases can be told apart: 10,485,760
    // bytes pass, and the 10,485,761st makes the total exceed the limit.
    body = co_await http::read_capped(*response, kImageLimit + 1);
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, "wecom image body read failed", kv("error", lib::error_without_url(e.message())));
    co_return rejected_image(0, "download failed: body read error");
  }
  if (body.total > kImageLimit) {
    VLOG_WARN(kTarget, "wecom image exceeds 10MB limit", kv("size", body.total));
    co_return rejected_image(body.total, image_exceeds(body.total));
  }
  // Taken before the bytes are moved into the image job, for the rejection below.
  const std::uint64_t body_size = body.bytes.size();
  auto prepared = co_await prepare_image(std::move(body.bytes));
  if (auto* err = std::get_if<media::ImageError>(&prepared)) {
    VLOG_WARN(kTarget, "wecom: image resize/compress failed", kv("error", err->text));
    co_return rejected_image(body_size, "processing failed: image encoding error");
  }
  auto& image = std::get<media::CompressedImage>(prepared);
  // The size after compression, read before the bytes are moved to the store. A storage failure
  // thus reports this size, an encoding failure the downloaded one.
  const std::uint64_t size = image.bytes.size();
  const bool gif = image.mime_type == "image/gif";
  auto stored = co_await store::store_media(std::move(inbound_dir), std::move(image.bytes));
  if (!stored) {
    VLOG_WARN(kTarget, "wecom image store failed");
    co_return rejected_image(size, "processing failed: storage error");
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        adapter->options().clock->now_system().time_since_epoch())
                        .count();
  Attachment a;
  a.type = "image";
  a.filename = fmt::format("wecom_{}.{}", secs, gif ? "gif" : "jpg");
  a.mime_type = std::move(image.mime_type);
  a.size = size;
  a.path = std::move(*stored);
  co_return a;
}

// Each handler holds its own shared pointer to the context and passes a copy on with every
// request, so a running coroutine does not depend on the router's handler object.
void mount_wecom_routes(http::Router& router, std::string path, std::shared_ptr<const WecomRouteContext> ctx) {
  http::RouteOptions options;
  options.body_limit = lib::kWebhookBodyLimit;
  router.get(
      path, [ctx](http::ServerRequest request) { return verify(ctx, std::move(request)); }, options);
  router.post(
      path, [ctx](http::ServerRequest request) { return webhook(ctx, std::move(request)); }, options);
}

}  // namespace velmar::gateway::adapters::wecom

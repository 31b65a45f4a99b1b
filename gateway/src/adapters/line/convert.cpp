/*
 * Turns one LINE event into a gateway event, or into nothing when it is to be ignored.
 * build_gateway_event_from_line_event settles type, text, source and mention gate first and only
 * then awaits media_attachment, which either rejects at once or calls the downloader for the kind.
 * Both downloaders get their bytes through fetch_content and hand them to the media store, images
 * after being shrunk. Download, processing and storage failures handled here become rejected
 * attachments, so the event still goes out and carries the reason.
 */
#include "gateway/src/adapters/line/convert.hpp"

#include <fmt/format.h>

#include <exception>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/http/client.hpp"
#include "base/http/whatwg_url.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "base/text/unicode.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/line/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::line {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;
using schema::Attachment;

constexpr std::string_view kNoHost = "invalid-or-missing-host";

// One kind of content: its word in the log texts, its limit and the file
// name and MIME type of a rejection before any response header was read.
struct Kind {
  // The word is also what the code compares to tell image from audio, so changing it changes
  // behaviour and not just the log texts.
  std::string_view word;
  std::uint64_t limit;
  std::string_view type;
  std::string_view early_ext;
  std::string_view early_mime;
};
constexpr Kind kImage{"image", kImageLimit, "image", "jpg", "image/jpeg"};
constexpr Kind kAudio{"audio", kAudioLimit, "audio", "audio", "audio/ogg"};

// The pattern arrives as a parameter, so fmt cannot check it at compile time; it should hold a
// single "{}", and a malformed one throws when the line is logged.
std::string text_of(const Kind& k, std::string_view pattern) { return fmt::format(fmt::runtime(pattern), k.word); }

std::string size_reason(std::uint64_t size, std::uint64_t limit) {
  return "size exceeded: " + base::text::format_bytes(size) + " exceeds " + base::text::format_bytes(limit);
}

// What one content request gave: the body, or the reason to reject with.
// `mime` is the audio MIME type once the response head was read.
struct Fetched {
  std::optional<std::string> mime;
  std::string body;
  // When set, the request failed and the body is empty. The size is then filled only for a limit
  // rejection and stays 0 for network and status failures.
  std::optional<std::string> reason;
  std::uint64_t size = 0;
};

std::string audio_mime(const http::StreamedResponse& response) {
  const auto ct = response.header("content-type");
  // A missing type, or one that visible_header_text refuses, falls back to the same type an early
  // rejection uses.
  if (!ct || !lib::visible_header_text(*ct)) return "audio/ogg";
  return std::string(*ct);
}

// The parameters are references and the coroutine suspends, so the caller must keep all three
// alive until it completes, as the downloaders do by awaiting it directly. The token must be set,
// because it is dereferenced without a test; media_attachment checks it beforehand.
boost::asio::awaitable<Fetched> fetch_content(const ContentApi& api, const std::string& id, const Kind& kind) {
  http::Request req;
  req.method = "GET";
  req.url = api.content_base + "/v2/bot/message/" + id + "/content";
  req.headers.push_back({"Authorization", "Bearer " + api.token->expose()});
  req.timeout = api.request_timeout;
  req.max_redirects = 10;
  Fetched out;
  std::unique_ptr<http::StreamedResponse> response;
  try {
    response = co_await api.client->open(std::move(req));
  } catch (const http::TransportError& e) {
    // The detail goes to the log, with the URL taken out of it, while the attachment gets only a
    // general reason.
    VLOG_WARN(kTarget, text_of(kind, "LINE {} download failed"), kv("message_id", id),
              kv("error", lib::error_without_url(e.message())));
    out.reason = "download failed: network error";
    co_return out;
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    VLOG_WARN(kTarget, text_of(kind, "LINE {} download failed"), kv("message_id", id), kv("status", status));
    out.reason = "download failed: HTTP " + std::to_string(status);
    co_return out;
  }
  // Set before the size checks, so that an audio file rejected for its size still gets its name
  // and MIME type from the response. Images leave it empty, since their type comes from the
  // compressed result.
  if (kind.word == "audio") out.mime = audio_mime(*response);
  const auto length = response->header("content-length");
  const bool readable = length && lib::visible_header_text(*length);
  // A declared size over the limit saves reading the body at all. A header that is absent or
  // unreadable rejects nothing here, because the loop below counts the bytes that really arrive.
  if (const auto declared = lib::declared_length(readable ? length : std::nullopt); declared && *declared > kind.limit) {
    VLOG_WARN(kTarget, text_of(kind, "LINE {} Content-Length exceeds limit"), kv("message_id", id),
              kv("size", *declared));
    out.reason = size_reason(*declared, kind.limit);
    out.size = *declared;
    co_return out;
  }
  // Chunk by chunk, so that at most one chunk past the limit is ever held.
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await response->next_chunk();
    } catch (const http::TransportError& e) {
      VLOG_WARN(kTarget, text_of(kind, "LINE {} download failed while reading body"), kv("message_id", id),
                kv("error", lib::error_without_url(e.message())));
      out.reason = "download failed: body read error";
      // Drops the partial body, so a caller cannot mistake it for a whole file.
      out.body.clear();
      co_return out;
    }
    if (!chunk) break;
    out.body += *chunk;
    // The limit itself is still allowed. With a limit of 10 bytes and chunks of 6, the second
    // chunk makes 12, which is rejected with size 12; a body of exactly 10 passes.
    if (out.body.size() > kind.limit) {
      VLOG_WARN(kTarget, text_of(kind, "LINE {} exceeds limit"), kv("message_id", id), kv("size", out.body.size()));
      out.reason = size_reason(out.body.size(), kind.limit);
      out.size = out.body.size();
      out.body.clear();
      co_return out;
    }
  }
  co_return out;
}

// The size is passed in because the bytes have already been moved into the store by the time this
// is called.
Attachment kept(const Kind& kind, std::string filename, std::string mime, std::uint64_t size, std::string path) {
  Attachment a;
  a.type = std::string(kind.type);
  a.filename = std::move(filename);
  a.mime_type = std::move(mime);
  a.size = size;
  a.path = std::move(path);
  return a;
}

// The image core's result, or its error text; a failed blocking task is
// told apart by `task_failed`.
struct Shrunk {
  std::optional<media::CompressedImage> image;
  std::string error;
  bool task_failed = false;
};

boost::asio::awaitable<Shrunk> shrink(std::string body) {
  Shrunk out;
  try {
    // The job takes the bytes over, so it does not depend on this coroutine's own copy while it
    // runs.
    auto job = [bytes = std::move(body)] { return media::resize_and_compress(bytes); };
    auto result = co_await core::media::image::run_image_job(std::move(job));
    // An ImageError is the image code's ordinary answer for a picture it cannot handle; an
    // exception means the job itself failed. Both leave the image empty, which is what the caller
    // tests.
    if (auto* img = std::get_if<media::CompressedImage>(&result)) {
      out.image = std::move(*img);
    } else {
      out.error = std::get<media::ImageError>(result).text;
    }
  } catch (const std::exception& e) {
    out.task_failed = true;
    out.error = e.what();
  }
  co_return out;
}

const char* external_text(const Kind& kind) {
  return kind.word == "image" ? "LINE external image content is not supported yet"
                              : "LINE external audio content is not supported yet";
}
const char* no_token_text(const Kind& kind) {
  return kind.word == "image" ? "LINE image received but LINE_CHANNEL_ACCESS_TOKEN is not configured"
                              : "LINE audio received but LINE_CHANNEL_ACCESS_TOKEN is not configured";
}

// The one attachment of an image or audio message.
boost::asio::awaitable<Attachment> media_attachment(const ContentApi& api, const LineMessage& m, const Kind& kind) {
  const std::string early_name = "line_" + m.id + "." + std::string(kind.early_ext);
  // Comes before the token check, so external content is reported as unsupported even when no
  // token is configured. Only the host of its URL reaches the log.
  if (m.content_provider && m.content_provider->type == "external") {
    const std::string host = m.content_provider->original_content_url
                                 ? sanitize_line_external_url_for_log(*m.content_provider->original_content_url)
                                 : std::string(kNoHost);
    VLOG_WARN(kTarget, external_text(kind), kv("message_id", m.id), kv("external_content_host", host));
    co_return Attachment::rejected(kind.type, early_name, kind.early_mime, 0,
                                   "unsupported format: external content not supported");
  }
  if (!api.token) {
    VLOG_WARN(kTarget, no_token_text(kind), kv("message_id", m.id));
    co_return Attachment::rejected(kind.type, early_name, kind.early_mime, 0,
                                   "configuration error: service not configured");
  }
  if (kind.word == "image") co_return co_await download_line_image(api, m.id);
  co_return co_await download_line_audio(api, m.id);
}

struct Place {
  schema::ChannelInfo channel;
  // True for groups and rooms, where the bot has to be mentioned; a one-to-one chat needs no
  // mention.
  bool gated = false;
};

// The channel of the event's source, or nullopt (with its WARN line).
std::optional<Place> place_of(const LineEvent& e) {
  if (!e.source) {
    VLOG_WARN(kTarget, "LINE event missing source, skipping");
    return std::nullopt;
  }
  const LineSource& s = *e.source;
  // An empty id counts as missing, since it could not name a channel.
  const auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  Place p;
  if (s.type == "group") {
    if (!present(s.group_id)) {
      VLOG_WARN(kTarget, "LINE group event missing groupId, skipping");
      return std::nullopt;
    }
    p.channel.id = *s.group_id;
    p.channel.type = "group";
    p.gated = true;
  } else if (s.type == "room") {
    if (!present(s.room_id)) {
      VLOG_WARN(kTarget, "LINE room event missing roomId, skipping");
      return std::nullopt;
    }
    p.channel.id = *s.room_id;
    p.channel.type = "room";
    p.gated = true;
  } else {
    // Reached for every source type other than "group" and "room", so an unknown type is accepted
    // as a user chat if it has a user id.
    if (!present(s.user_id)) {
      VLOG_WARN(kTarget, "LINE user event missing userId, skipping");
      return std::nullopt;
    }
    p.channel.id = *s.user_id;
    p.channel.type = "user";
  }
  return p;
}

}  // namespace

std::string sanitize_line_external_url_for_log(std::string_view url) {
  try {
    auto parsed = http::parse_whatwg_url(url);
    // A URL that fails to parse and one without a host both end in the placeholder, so callers
    // need not handle an error.
    if (parsed.host && !parsed.host->empty()) return std::move(*parsed.host);
  } catch (const base::Error&) {
  }
  return std::string(kNoHost);
}

// The id is taken by value, so the coroutine keeps its own copy across its suspensions.
boost::asio::awaitable<Attachment> download_line_image(const ContentApi& api, std::string message_id) {
  const std::string early_name = "line_" + message_id + ".jpg";
  auto got = co_await fetch_content(api, message_id, kImage);
  if (got.reason) co_return Attachment::rejected("image", early_name, "image/jpeg", got.size, *got.reason);
  auto shrunk = co_await shrink(std::move(got.body));
  if (!shrunk.image) {
    VLOG_WARN(kTarget, shrunk.task_failed ? "LINE image processing task failed" : "LINE image resize/compress failed",
              kv("message_id", message_id), kv("error", shrunk.error));
    co_return Attachment::rejected("image", early_name, "image/jpeg", 0, "processing failed: image encoding error");
  }
  auto& img = *shrunk.image;
  // Read before the bytes are moved into the store, after which the buffer can no longer be
  // measured.
  const std::uint64_t size = img.bytes.size();
  // The extension follows the compressed result and not the download: message 42 becomes
  // "line_42.gif" for a GIF result and "line_42.jpg" for anything else.
  const std::string name = "line_" + message_id + (img.mime_type == "image/gif" ? ".gif" : ".jpg");
  auto stored = co_await store::store_media(api.inbound_dir, std::move(img.bytes));
  if (!stored) {
    VLOG_WARN(kTarget, "LINE image store failed", kv("message_id", message_id));
    co_return Attachment::rejected("image", early_name, "image/jpeg", 0, "processing failed: storage error");
  }
  co_return kept(kImage, name, std::move(img.mime_type), size, std::move(*stored));
}

boost::asio::awaitable<Attachment> download_line_audio(const ContentApi& api, std::string message_id) {
  auto got = co_await fetch_content(api, message_id, kAudio);
  // No MIME type means that fetch_content stopped before reading the response head's fields, and
  // those paths all set a reason, so dereferencing it here is valid. A new early return there must
  // set one too.
  if (!got.mime) {
    co_return Attachment::rejected("audio", "line_" + message_id + ".audio", "audio/ogg", 0, *got.reason);
  }
  const std::string name = "line_" + message_id + "." + media::audio_extension(*got.mime);
  if (got.reason) co_return Attachment::rejected("audio", name, *got.mime, got.size, *got.reason);
  const std::uint64_t size = got.body.size();
  auto stored = co_await store::store_media(api.inbound_dir, std::move(got.body));
  if (!stored) {
    VLOG_WARN(kTarget, "LINE audio store failed", kv("message_id", message_id));
    co_return Attachment::rejected("audio", name, *got.mime, size, "processing failed: storage error");
  }
  co_return kept(kAudio, name, std::move(*got.mime), size, std::move(*stored));
}

boost::asio::awaitable<std::optional<schema::GatewayEvent>> build_gateway_event_from_line_event(const ContentApi& api,
                                                                                             const LineEvent& event) {
  using Out = std::optional<schema::GatewayEvent>;
  if (event.type != "message" || !event.message) co_return Out{};
  const LineMessage& m = *event.message;
  // Null stands for a text message from here on; the pointers refer to constants, so they stay
  // valid across the awaits.
  const Kind* media = m.type == "image" ? &kImage : m.type == "audio" ? &kAudio : nullptr;
  if (m.type != "text" && !media) co_return Out{};
  std::string text = m.text.value_or("");
  // The cheap skips come before any download: a blank text, the source,
  // the mention gate. Image and audio messages always carry their one
  // attachment, so the blank check never skips them.
  if (!media && base::text::trim(text).empty()) co_return Out{};
  auto place = place_of(event);
  if (!place) co_return Out{};
  schema::SenderInfo sender;
  // The source is known to be present, because place_of gives nothing without one. In a group or
  // room the user id may be absent, and the sender is then "unknown".
  const std::string who = event.source->user_id.value_or("unknown");
  sender.id = who;
  sender.name = who;
  sender.display_name = who;
  sender.is_bot = false;
  std::vector<std::string> mentions;
  bool mentions_bot = false;
  if (m.mention) {
    for (const auto& e : m.mention->mentionees) {
      // A mentionee without a user id is left out of the list but can still open the gate: one
      // entry with is_self set and no id gives an empty list and mentions_bot true.
      if (e.user_id) mentions.push_back(*e.user_id);
      mentions_bot = mentions_bot || e.is_self;
    }
  }
  // Media is gated like text: a group image with no mention of the bot is dropped here, before
  // anything is downloaded.
  if (place->gated && !mentions_bot) {
    VLOG_INFO(kTarget, "line group message dropped (@mention gating: bot not mentioned)",
              kv("channel", place->channel.id));
    co_return Out{};
  }
  std::vector<Attachment> attachments;
  // A failed download still adds its rejected attachment, so the event is not lost.
  if (media) attachments.push_back(co_await media_attachment(api, m, *media));
  auto out = schema::GatewayEvent::create("line", std::move(place->channel), std::move(sender), std::move(text), m.id,
                                          std::move(mentions));
  out.content.attachments = std::move(attachments);
  co_return out;
}

}  // namespace velmar::gateway::adapters::line

/*
 * Downloads Telegram attachments and places them in the inbound store. Each download asks getFile
 * for a path, fetches that path under a size limit, checks or converts the bytes and then stores
 * them. The helper steps return either their result or a Refusal, which the two public functions
 * turn into a rejected attachment, so the caller still receives an entry with a reason. An
 * optional media kind runs through the helpers: when set it is added to the log lines, and when
 * empty it marks a document.
 */
#include "gateway/src/adapters/telegram/media.hpp"

#include <variant>

#include "base/http/capped_body.hpp"
#include "base/http/client.hpp"
#include "base/http/form.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "base/text/utf8.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/telegram/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;
using schema::Attachment;

// The log texts of one kind of download.
struct DownloadTexts {
  // The two constants below fill these fields by position. Since all are plain strings, a field
  // moved or inserted without changing both would compile and log the wrong text.
  const char* getfile_failed;
  const char* getfile_parse;
  const char* getfile_missing;
  const char* download_failed;
  const char* http_error;
  const char* declared_too_large;
  const char* body_failed;
  const char* too_large;
};

constexpr DownloadTexts kMediaTexts{"Telegram getFile request failed", "Telegram getFile JSON parse failed",
                                    "Telegram getFile response missing file_path",
                                    "Telegram media download request failed", "Telegram media HTTP error",
                                    "Telegram media Content-Length exceeds limit", "Telegram media body read failed",
                                    "Telegram media exceeds limit"};
constexpr DownloadTexts kDocumentTexts{
    "Telegram document getFile request failed", "Telegram document getFile JSON parse failed",
    "Telegram document getFile response missing file_path", "Telegram document network error",
    "Telegram document HTTP error", "Telegram document Content-Length exceeds limit",
    "Telegram document body read failed", "Telegram document exceeds limit"};

// How the one download of a call goes: what to reject with, or the body.
struct Refusal {
  std::string reason;
  // Stays 0 when the download failed before any size was known; it is set when a declared or
  // counted size breaks the limit.
  std::uint64_t size = 0;
};
struct Fetched {
  std::string body;
  std::string content_type;
};

std::string size_reason(std::uint64_t size, std::uint64_t limit) {
  return "size exceeded: " + base::text::format_bytes(size) + " exceeds " + base::text::format_bytes(limit);
}

// The URLs passed in contain the bot token, which is why transport errors go through
// error_without_url before they are logged.
http::Request bot_get(const BotApi& api, std::string url) {
  http::Request req;
  req.method = "GET";
  req.url = std::move(url);
  req.timeout = api.request_timeout;
  req.max_redirects = 10;
  return req;
}

// A WARN line with the file id, one more field when given, and the kind for
// media.
void warn(const char* text, const std::string& file_id, const std::optional<media::MediaKind>& kind) {
  if (kind) {
    VLOG_WARN(kTarget, text, kv("file_id", file_id), kv("kind", media::media_kind_name(*kind)));
  } else {
    VLOG_WARN(kTarget, text, kv("file_id", file_id));
  }
}
void warn(const char* text, const std::string& file_id, const std::optional<media::MediaKind>& kind,
          base::log::Field extra) {
  // The extra field is placed between the file id and the kind, in the same position for every
  // caller.
  if (kind) {
    VLOG_WARN(kTarget, text, kv("file_id", file_id), std::move(extra), kv("kind", media::media_kind_name(*kind)));
  } else {
    VLOG_WARN(kTarget, text, kv("file_id", file_id), std::move(extra));
  }
}

// getFile: the file path, or the reason to reject with.
boost::asio::awaitable<std::variant<std::string, Refusal>> file_path(const BotApi& files, const std::string& file_id,
                                                                     const std::optional<media::MediaKind>& kind,
                                                                     const DownloadTexts& texts) {
  const http::FormPair query[] = {{"file_id", file_id}};
  auto req = bot_get(files, files.api_base + "/bot" + files.token.expose() + "/getFile?" + http::form_encode(query));
  lib::JsonAnswer answer;
  try {
    answer = co_await lib::fetch_json_answer(*files.client, std::move(req));
  } catch (const http::TransportError& e) {
    const std::string error = lib::error_without_url(e.message());
    // A failure at the head stage means that no usable response began, so it is reported as a
    // network error. A later one broke off the answer's body and is treated like unreadable JSON.
    if (e.stage() == http::TransportError::Stage::Head) {
      warn(texts.getfile_failed, file_id, kind, kv("error", error));
      co_return Refusal{"download failed: network error"};
    }
    warn(texts.getfile_parse, file_id, kind, kv("error", error));
    co_return Refusal{"download failed: invalid API response"};
  }
  if (!answer.json) {
    warn(texts.getfile_parse, file_id, kind, kv("error", answer.not_json));
    co_return Refusal{"download failed: invalid API response"};
  }
  // Each step passes null on, so a missing "result", one that is not an object and a missing path
  // all end in the same refusal. An answer of {"result":{"file_path":"photos/a.jpg"}} gives
  // "photos/a.jpg".
  const auto* obj = answer.json->if_object();
  const auto* result = obj ? obj->if_contains("result") : nullptr;
  const auto* path = result && result->is_object() ? result->get_object().if_contains("file_path") : nullptr;
  if (!path || !path->is_string()) {
    warn(texts.getfile_missing, file_id, kind);
    co_return Refusal{"download failed: invalid API response"};
  }
  co_return std::string(path->get_string());
}

// The file endpoint: status, declared size, content type, the body counted
// past the limit.
boost::asio::awaitable<std::variant<Fetched, Refusal>> fetch_file(const BotApi& files, const std::string& file_id,
                                                                  const std::string& path, std::uint64_t limit,
                                                                  const std::optional<media::MediaKind>& kind,
                                                                  const DownloadTexts& texts,
                                                                  const std::string& preset_type) {
  auto req = bot_get(files, files.api_base + "/file/bot" + files.token.expose() + "/" + path);
  std::unique_ptr<http::StreamedResponse> response;
  try {
    // The response is opened as a stream so that status and declared length can be judged before
    // the body is read.
    response = co_await files.client->open(std::move(req));
  } catch (const http::TransportError& e) {
    // Media and document lines use different field names for the same error text; anything that
    // searches the logs has to know both.
    const char* field = kind ? "error" : "err";
    warn(texts.download_failed, file_id, kind, kv(field, lib::error_without_url(e.message())));
    co_return Refusal{"download failed: network error"};
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    warn(texts.http_error, file_id, kind, kv("status", status));
    co_return Refusal{"download failed: HTTP " + std::to_string(status)};
  }
  const auto length = response->header("content-length");
  // An unreadable length is treated as no length at all. The download then goes ahead and relies
  // on the count taken while reading.
  const bool readable = length && lib::visible_header_text(*length);
  if (const auto declared = lib::declared_length(readable ? length : std::nullopt); declared && *declared > limit) {
    warn(texts.declared_too_large, file_id, kind, kv("size", *declared));
    co_return Refusal{size_reason(*declared, limit), *declared};
  }
  // The caller's type is the fallback; the server's header replaces it only when present and
  // readable.
  std::string content_type = preset_type;
  if (const auto ct = response->header("content-type"); ct && lib::visible_header_text(*ct)) content_type = *ct;
  http::CappedBody body;
  try {
    // One byte beyond the limit is allowed in so that a body of exactly the limit can be told from
    // a longer one. With a limit of 100, a total of 100 is accepted, while 101 is refused even if
    // the server declared no length or a smaller one.
    body = co_await http::read_capped(*response, limit + 1);
  } catch (const http::TransportError& e) {
    warn(texts.body_failed, file_id, kind, kv("error", lib::error_without_url(e.message())));
    co_return Refusal{"download failed: body read error"};
  }
  if (body.total > limit) {
    warn(texts.too_large, file_id, kind, kv("size", body.total));
    co_return Refusal{size_reason(body.total, limit), body.total};
  }
  co_return Fetched{std::move(body.bytes), std::move(content_type)};
}

// The stored bytes of an image, or why not.
boost::asio::awaitable<std::variant<media::CompressedImage, media::ImageError>> shrink(std::string body) {
  // The job owns the bytes through its capture, so it does not depend on this function's parameter
  // while it runs.
  auto job = [bytes = std::move(body)] { return media::resize_and_compress(bytes); };
  auto result = co_await core::media::image::run_image_job(std::move(job));
  co_return result;
}

}  // namespace

// Any kind other than Image takes the audio branch, with its limit, names and default type. The
// parameters are taken by value and live in this coroutine's frame, which lets the helpers hold
// references to them across their suspensions.
boost::asio::awaitable<Attachment> download_telegram_media(BotApi files, std::string file_id,
                                                           media::MediaKind kind) {
  const bool image = kind == media::MediaKind::Image;
  const std::uint64_t limit = image ? kImageLimit : kAudioLimit;
  const std::string type = image ? "image" : "audio";
  const std::string preset_type = image ? "image/jpeg" : "audio/ogg";
  // Rejections carry this name, since the real extension is not settled until the content is
  // known: file id "abc" gives "abc.jpg" for an image and "abc.ogg" for audio.
  const std::string provisional = file_id + (image ? ".jpg" : ".ogg");
  const std::optional<media::MediaKind> k = kind;
  auto path = co_await file_path(files, file_id, k, kMediaTexts);
  if (auto* r = std::get_if<Refusal>(&path)) co_return Attachment::rejected(type, provisional, preset_type, 0, r->reason);
  auto got = co_await fetch_file(files, file_id, std::get<std::string>(path), limit, k, kMediaTexts, preset_type);
  if (auto* r = std::get_if<Refusal>(&got)) {
    co_return Attachment::rejected(type, provisional, preset_type, r->size, r->reason);
  }
  auto& fetched = std::get<Fetched>(got);
  std::string data;
  std::string mime;
  std::string file_name;
  if (image) {
    // Read before the body is moved away, so that a failed conversion can still report the size
    // that was downloaded.
    const std::uint64_t body_size = fetched.body.size();
    auto shrunk = co_await shrink(std::move(fetched.body));
    if (auto* err = std::get_if<media::ImageError>(&shrunk)) {
      VLOG_ERROR(kTarget, "Telegram image processing failed", kv("err", err->text));
      co_return Attachment::rejected(type, provisional, preset_type, body_size, "processing failed: image encoding error");
    }
    auto& img = std::get<media::CompressedImage>(shrunk);
    data = std::move(img.bytes);
    mime = std::move(img.mime_type);
    file_name = file_id + ".jpg";
  } else {
    data = std::move(fetched.body);
    // Audio is stored as received. Its type is the server's, or "audio/ogg" when none was
    // readable, and the file extension follows from it.
    mime = fetched.content_type;
    file_name = file_id + "." + media::audio_extension(mime);
  }
  // Taken before the bytes move into the store. For an image this is the size after compression,
  // so it can differ from what was downloaded.
  const std::uint64_t size = data.size();
  auto stored = co_await store::store_media(files.inbound_dir, std::move(data));
  if (!stored) {
    warn("Telegram media store failed", file_id, k);
    co_return Attachment::rejected(type, provisional, preset_type, size, "processing failed: storage error");
  }
  VLOG_INFO(kTarget, "Telegram media stored", kv("file_id", file_id), kv("size", size),
            kv("kind", media::media_kind_name(kind)));
  Attachment a;
  a.type = type;
  a.filename = std::move(file_name);
  a.mime_type = std::move(mime);
  a.size = size;
  a.path = std::move(*stored);
  co_return a;
}

// Accepts only names with a text extension and content that is valid UTF-8. The name is checked
// before any request, so an unsupported file costs no download; the encoding can be checked only
// once the whole body has arrived.
boost::asio::awaitable<Attachment> download_telegram_document(BotApi files, std::string file_id,
                                                              std::string file_name, std::string mime_type) {
  constexpr std::string_view type = "text_file";
  if (!media::is_text_extension(file_name)) {
    VLOG_DEBUG(kTarget, "skipping non-text file attachment", kv("file_name", file_name));
    // Only the part after the last dot is reported: "archive.tar.GZ" gives "unsupported format:
    // gz". A name without a dot is reported whole. Lowering by hand changes ASCII letters only and
    // does not depend on the locale.
    const auto dot = file_name.rfind('.');
    std::string ext = dot == std::string::npos ? file_name : file_name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    co_return Attachment::rejected(type, file_name, mime_type, 0, "unsupported format: " + ext);
  }
  // The empty kind makes the helpers leave the kind field out of their log lines.
  const std::optional<media::MediaKind> none;
  auto path = co_await file_path(files, file_id, none, kDocumentTexts);
  if (auto* r = std::get_if<Refusal>(&path)) co_return Attachment::rejected(type, file_name, mime_type, 0, r->reason);
  auto got = co_await fetch_file(files, file_id, std::get<std::string>(path), kDocumentLimit, none, kDocumentTexts,
                                 mime_type);
  if (auto* r = std::get_if<Refusal>(&got)) {
    co_return Attachment::rejected(type, file_name, mime_type, r->size, r->reason);
  }
  // Only the body is kept. The attachment carries the mime type given by the caller, whatever the
  // server's header said.
  std::string body = std::move(std::get<Fetched>(got).body);
  // The size is needed by the rejections below and by the finished attachment, and the body is
  // moved into the store before the last of those uses.
  const std::uint64_t size = body.size();
  if (!base::text::is_valid_utf8(body)) {
    VLOG_WARN(kTarget, "Telegram document is not valid UTF-8, skipping", kv("file_id", file_id),
              kv("file_name", file_name));
    co_return Attachment::rejected(type, file_name, mime_type, size, "invalid content: not valid UTF-8");
  }
  auto stored = co_await store::store_media(files.inbound_dir, std::move(body));
  if (!stored) {
    VLOG_WARN(kTarget, "Telegram document store failed", kv("file_id", file_id), kv("file_name", file_name));
    co_return Attachment::rejected(type, file_name, mime_type, size, "processing failed: storage error");
  }
  VLOG_INFO(kTarget, "Telegram document stored", kv("file_id", file_id), kv("file_name", file_name),
            kv("size", size));
  Attachment a;
  a.type = std::string(type);
  a.filename = std::move(file_name);
  a.mime_type = std::move(mime_type);
  a.size = size;
  a.path = std::move(*stored);
  co_return a;
}

}  // namespace velmar::gateway::adapters::telegram

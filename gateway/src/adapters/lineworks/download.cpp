/*
 * Fetches a message's attachment with the service-account token and turns it into a stored or
 * rejected record. download_attachment picks name, limit and rules by kind, then
 * fetch_attachment_bytes walks the redirects and read_body collects the bytes under the limit.
 * Errors travel as text in a variant until download_attachment logs them and makes them the
 * rejection reason. Images are then re-encoded and audio is renamed by its content type, before
 * the bytes go to the store.
 */
#include "gateway/src/adapters/lineworks/download.hpp"

#include <fmt/format.h>

#include "base/http/client.hpp"
#include "base/http/whatwg_url.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "core/src/media/image.hpp"
#include "gateway/src/adapters/lineworks/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;
using schema::Attachment;

// download_attachment recognises this text by its "size exceeded" start, so the two must change
// together.
std::string exceeds(std::uint64_t size, std::uint64_t limit) {
  return "size exceeded: " + base::text::format_bytes(size) + " exceeds " + base::text::format_bytes(limit);
}

bool loopback_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1" || *host == "[::1]");
}

// The next URL a redirect answer leads to, or the refusal's text.
std::variant<http::WhatwgUrl, std::string> redirect_target(const http::StreamedResponse& response) {
  const auto location = response.header("location");
  if (!location || !lib::visible_header_text(*location)) return std::string("redirect without Location header");
  http::WhatwgUrl url;
  try {
    // Parsed on its own, without the current URL as a base, so the Location value has to be an
    // absolute URL.
    url = http::parse_whatwg_url(*location);
  } catch (const base::Error& e) {
    return "bad redirect URL: " + e.message();
  }
  const bool allowed = (url.scheme == "https" && url.host) || (url.scheme == "http" && loopback_host(url.host));
  if (!allowed) return "insecure redirect target refused: " + url.scheme + "://" + url.host.value_or("?");
  return url;
}

// Reads the 2xx body under `limit`.
boost::asio::awaitable<std::variant<FetchedFile, std::string>> read_body(http::StreamedResponse& response,
                                                                          std::uint64_t limit) {
  FetchedFile out;
  const auto type = response.header("content-type");
  // Falls back to the generic type when the header is absent or holds text that is not plainly
  // visible.
  out.content_type = type && lib::visible_header_text(*type) ? std::string(*type) : "application/octet-stream";
  const auto length = response.header("content-length");
  const bool readable = length && lib::visible_header_text(*length);
  // A declared length over the limit is refused before any of the body is read. An absent or
  // unreadable header just skips this shortcut.
  if (const auto declared = lib::declared_length(readable ? length : std::nullopt); declared && *declared > limit) {
    co_return exceeds(*declared, limit);
  }
  // Counts what really arrives, since the declared length may be absent or wrong.
  std::uint64_t total = 0;
  try {
    while (auto chunk = co_await response.next_chunk()) {
      total += chunk->size();
      // Tested before the append, so the buffer stays within the limit. With a limit of 10, chunks
      // of 6 and 4 bytes pass, and one more byte makes 11 and is refused.
      if (total > limit) co_return exceeds(total, limit);
      out.bytes += *chunk;
    }
  } catch (const http::TransportError& e) {
    co_return "body read error: " + lib::error_without_url(e.message());
  }
  co_return out;
}

// What varies by kind in a record and its log line. The views point at string literals, so copies
// stay valid.
struct KindRules {
  std::string_view type;
  std::string_view rejected_mime;
  std::string_view failure_log;
};

KindRules rules_of(std::string_view kind) {
  if (kind == "image") return {"image", "image/jpeg", "lineworks image download failed"};
  if (kind == "audio") return {"audio", "audio/ogg", "lineworks audio download failed"};
  // Any other kind is treated as a text file, matching the last branch in download_attachment.
  return {"text_file", "text/plain", "lineworks file download failed"};
}

Attachment stored_attachment(std::string_view type, std::string name, std::string mime, std::uint64_t size,
                             std::string path) {
  Attachment a;
  a.type = std::string(type);
  a.filename = std::move(name);
  a.mime_type = std::move(mime);
  a.size = size;
  a.path = std::move(path);
  return a;
}

boost::asio::awaitable<std::variant<media::CompressedImage, media::ImageError>> shrink(std::string bytes) {
  // The job owns the bytes, so it does not depend on this coroutine's parameter.
  auto job = [b = std::move(bytes)] { return media::resize_and_compress(b); };
  try {
    auto result = co_await core::media::image::run_image_job(std::move(job));
    co_return result;
  } catch (const std::exception& e) {
    // An exception from the job becomes the same error type the compressor returns, so the caller
    // checks one variant.
    co_return media::ImageError{e.what()};
  }
}

}  // namespace

bool carries_token(const http::WhatwgUrl& url, const http::WhatwgUrl& api_base) {
  if (!url.host) return false;
  // The exact origin counts whatever its scheme, which lets a plain http API base receive the
  // token on its own port.
  if (url.scheme == api_base.scheme && url.host == api_base.host && url.port == api_base.port) return true;
  if (url.scheme != "https") return false;
  const std::string& host = *url.host;
  // The leading dot matters: "files.worksmobile.com" matches, while "notworksmobile.com" and the
  // bare "worksmobile.com" do not. The port is not compared here, so https on another port of the
  // API host passes too.
  return host == api_base.host || host.ends_with(".worksmobile.com") || host.ends_with(".worksapis.com");
}

boost::asio::awaitable<std::variant<FetchedFile, std::string>> fetch_attachment_bytes(LineWorksAdapter& adapter,
                                                                                       std::string file_id,
                                                                                       std::uint64_t limit) {
  const auto& config = adapter.config();
  Secret token;
  try {
    // Uses the adapter's shared cache, so a token fetched for the bot name serves here as well. If
    // a refresh is needed, it runs on the download client under its limits.
    token = co_await adapter.token_cache().get_token(adapter.download_client(), config, adapter.download_limits());
  } catch (const base::Error& e) {
    co_return "token error: " + e.message();
  }
  http::WhatwgUrl api;
  http::WhatwgUrl url;
  try {
    api = http::parse_whatwg_url(config.api_base);
    url = http::parse_whatwg_url(config.api_base + "/bots/" + config.bot_id + "/attachments/" + file_id);
  } catch (const base::Error& e) {
    co_return "download request error: " + e.message();
  }
  // `sent` is the number of requests already made. With a maximum of 4 that is the first request
  // and three redirects; a redirect in the fourth answer leads to "too many redirects" without a
  // fifth request.
  for (int sent = 0;; ++sent) {
    if (sent == kMaxRequests) co_return std::string("too many redirects");
    http::Request req;
    req.url = url.request_url();
    req.timeout = adapter.download_limits().timeout;
    // The client must not follow redirects itself, or the next address would skip both the target
    // check and the token decision.
    req.max_redirects = 0;
    // Decided anew for each hop: a redirect to a foreign host goes out without the token, and a
    // later hop back to the platform carries it again.
    if (carries_token(url, api)) req.headers.push_back({"Authorization", "Bearer " + token.expose()});
    std::unique_ptr<http::StreamedResponse> response;
    try {
      response = co_await adapter.download_client().open(std::move(req));
    } catch (const http::TransportError& e) {
      co_return "download request error: " + lib::error_without_url(e.message());
    }
    const int status = response->status();
    // The whole 3xx range is handled as a redirect, so even a 304 needs a Location header and is
    // refused without one.
    if (status >= 300 && status <= 399) {
      auto next = redirect_target(*response);
      if (auto* refused = std::get_if<std::string>(&next)) co_return std::move(*refused);
      url = std::get<http::WhatwgUrl>(std::move(next));
      continue;
    }
    if (status < 200 || status > 299) co_return fmt::format("HTTP {}", status);
    auto body = co_await read_body(*response, limit);
    co_return body;
  }
}

boost::asio::awaitable<Attachment> download_attachment(LineWorksAdapter& adapter, PendingAttachment pending,
                                                       std::string inbound_dir) {
  const KindRules rules = rules_of(pending.kind);
  // Refers into `pending`, which is taken by value and so lives as long as this coroutine.
  const std::string& id = pending.file_id;
  std::string name;
  std::uint64_t limit = kFileLimit;
  if (pending.kind == "image") {
    name = "lineworks_" + id + ".jpg";
    // Applies to the bytes as downloaded, before the image is shrunk.
    limit = kImageLimit;
  } else if (pending.kind == "audio") {
    name = "lineworks_" + id + ".audio";
  } else {
    name = pending.file_name.value_or("lineworks_" + id);
    // Judged by name before any request, so an unsupported file costs neither a token nor a
    // download.
    if (!media::is_text_extension(name)) {
      co_return Attachment::rejected("text_file", name, "application/octet-stream", 0,
                                     "unsupported format: only text files are supported");
    }
  }
  auto fetched = co_await fetch_attachment_bytes(adapter, id, limit);
  if (auto* error = std::get_if<std::string>(&fetched)) {
    VLOG_WARN(kTarget, std::string(rules.failure_log), kv("file_id", id), kv("reason", *error));
    // A size error is already a full reason and stays as it is; others get a prefix, for example
    // "download failed: HTTP 404".
    const std::string reason = error->starts_with("size exceeded") ? *error : "download failed: " + *error;
    co_return Attachment::rejected(rules.type, name, rules.rejected_mime, 0, reason);
  }
  FetchedFile file = std::get<FetchedFile>(std::move(fetched));
  // Kept for text files, whatever content type the server sent; images and audio replace it below.
  std::string mime = "text/plain";
  if (pending.kind == "image") {
    auto shrunk = co_await shrink(std::move(file.bytes));
    auto* image = std::get_if<media::CompressedImage>(&shrunk);
    if (image == nullptr) {
      co_return Attachment::rejected(rules.type, name, rules.rejected_mime, 0, "processing failed: image encoding error");
    }
    // The name was set to .jpg before the format was known; a result that is still a GIF gets the
    // matching ending.
    if (image->mime_type == "image/gif") name = "lineworks_" + id + ".gif";
    file.bytes = std::move(image->bytes);
    mime = std::move(image->mime_type);
  } else if (pending.kind == "audio") {
    // Replaces the provisional ".audio" name now that the answer's content type is known.
    name = "lineworks_" + id + "." + media::audio_extension(file.content_type);
    mime = file.content_type;
  }
  // Must be read before the bytes are moved into the store. For an image it is the size after
  // compression.
  const std::uint64_t size = file.bytes.size();
  auto stored = co_await store::store_media(std::move(inbound_dir), std::move(file.bytes));
  // The name and rules are still intact here, as they are moved or used for the final record only
  // after storing has succeeded.
  if (!stored) co_return Attachment::rejected(rules.type, name, rules.rejected_mime, 0, "processing failed: storage error");
  co_return stored_attachment(rules.type, std::move(name), std::move(mime), size, std::move(*stored));
}

}  // namespace velmar::gateway::adapters::lineworks

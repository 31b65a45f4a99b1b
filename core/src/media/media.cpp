/*
 * Fetches an image attachment over HTTP and turns it into a prompt block, with the request, header
 * and file-type helpers that work needs. Cheap checks on hint, name and declared size come first,
 * then one request, a capped read, validation of the bytes and conversion. The first step that
 * fails ends the run with a MediaFetchError as the value. Validation must precede conversion,
 * which passes GIFs on undecoded.
 */
#include "core/src/media/media.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "core/src/media/detail.hpp"
#include "core/src/media/image.hpp"

namespace velmar::core::media {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;
using log::kv;

// ---------- the client ----------

http::Client& http_client() {
  // Built once, even when several tasks ask at the same moment (the static's
  // initialisation is serialised); never destroyed, so late users at exit
  // still find it.
  static http::Client* const client = [] {
    // An exception leaving a static's initialiser would let the next call try again; catching it
    // here ends the process instead. The first caller must run on a thread with a current Runtime,
    // and that Runtime's executor then serves all later callers.
    try {
      auto* rt = base::async::Runtime::current();
      if (!rt) throw base::Error("no runtime on this thread");
      return new http::Client(rt->executor(), http::Client::Options{.user_agent = "", .default_accept = false});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "internal error: static HTTP client must build: %s\n", e.what());
      std::abort();
    }
  }();
  return *client;
}

http::Client& MediaContext::http() const { return client ? *client : http_client(); }

namespace detail {

// One limit serves the whole request and its connect phase, so connecting has no shorter limit of
// its own. The token stands in plain text in the headers from here on; keep them out of log lines.
http::Request get_request(const std::string& url, const Bearer& bearer, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = url;
  req.timeout = timeout;
  req.connect_timeout = timeout;
  req.max_redirects = 10;
  if (bearer) req.headers.push_back({"Authorization", "Bearer " + bearer->expose()});
  return req;
}

std::optional<std::uint64_t> content_length(const http::StreamedResponse& response) {
  auto v = response.header("content-length");
  // At 19 digits the sum cannot overflow: 9,999,999,999,999,999,999 still fits in 64 bits, while
  // some 20-digit numbers do not. An unusable value means "unknown", which callers can tell from a
  // length of 0.
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string error_text(const std::exception& e) { return base::error_from(e).one_line(); }

// Cuts the parameters off: "text/plain; charset=utf-8" gives "text/plain". Without a ";" the whole
// text is kept. The result points into the caller's text, so that must outlive it; letter case is
// unchanged.
std::string_view essence(std::string_view type) {
  return base::text::trim(type.substr(0, type.find(';')));
}

// "photo.PNG" gives "png" and "a.tar.gz" gives "gz". Without a dot the whole name counts, so a
// file named just "mp4" is a video to is_video_file.
std::string extension_of(std::string_view filename) {
  const auto dot = filename.rfind('.');
  return base::text::to_lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
}

}  // namespace detail

// ---------- errors ----------

MediaFetchError MediaFetchError::not_an_image() { return {Kind::NotAnImage, "not an image attachment"}; }
// The message is formatted before the text is moved into detail_; in the other order it would be
// built from a moved-from string. The factories below that fill detail_ keep the same order.
MediaFetchError MediaFetchError::unexpected_content_type(std::string actual) {
  MediaFetchError e(Kind::UnexpectedContentType, fmt::format("server returned unexpected content type (actual: {})", actual));
  e.detail_ = std::move(actual);
  return e;
}
MediaFetchError MediaFetchError::invalid_image(std::string magic) {
  MediaFetchError e(Kind::InvalidImage, fmt::format("response body is not a valid image (first 8 bytes: {})", magic));
  e.detail_ = std::move(magic);
  return e;
}
MediaFetchError MediaFetchError::too_large(std::uint64_t size, std::uint64_t limit) {
  MediaFetchError e(Kind::TooLarge, fmt::format("file size {} exceeds limit {}", size, limit));
  e.size_ = size;
  e.limit_ = limit;
  return e;
}
MediaFetchError MediaFetchError::network(std::string client_error) {
  MediaFetchError e(Kind::Network, fmt::format("network error: {}", client_error));
  e.detail_ = std::move(client_error);
  return e;
}
MediaFetchError MediaFetchError::http_status(std::uint16_t status) {
  MediaFetchError e(Kind::HttpStatus, fmt::format("HTTP {}", status_text(status)));
  e.status_ = status;
  return e;
}
MediaFetchError MediaFetchError::image_processing(std::string library_error) {
  MediaFetchError e(Kind::ImageProcessing, fmt::format("image processing failed: {}", library_error));
  e.detail_ = std::move(library_error);
  return e;
}

std::string status_text(int status) {
  const std::string_view phrase = http::reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// ---------- classifiers ----------

std::string hex_prefix(std::string_view bytes) {
  return base::crypto::hex_encode(bytes.substr(0, 8));
}

bool is_video_file(std::string_view filename, const std::optional<std::string>& mime) {
  // A missing type becomes an empty view, so the extension decides. It also decides when the type
  // is not a video one: "clip.mp4" sent as application/octet-stream counts as a video.
  const std::string_view e = detail::essence(mime ? std::string_view(*mime) : std::string_view());
  if (e.size() >= 6 && e.starts_with("video/")) return true;
  const std::string ext = detail::extension_of(filename);
  for (const char* v : {"mp4", "mov", "m4v", "mkv", "avi", "webm"})
    if (ext == v) return true;
  return false;
}

bool is_audio_mime(std::string_view mime) { return mime.size() >= 6 && mime.starts_with("audio/"); }

// ---------- images ----------

std::optional<MediaFetchError> validate_image_response(const std::optional<std::string>& content_type,
                                                       std::string_view body) {
  // A text type, such as an error page sent with status 200, is refused whatever the bytes are.
  // Any other type, or none, leaves the decision to the magic bytes.
  if (content_type) {
    const std::string t = base::text::to_lower(detail::essence(*content_type));
    if (t.starts_with("text/")) return MediaFetchError::unexpected_content_type(t);
  }
  const image::Format f = image::detect_format(body);
  if (!image::is_supported(f)) return MediaFetchError::invalid_image(hex_prefix(body));
  if (f == image::Format::Gif) {
    try {
      // resize_and_compress never decodes a GIF, so a damaged first frame has to be caught here.
      // The other formats pass on their magic alone and, if broken, fail later in the conversion.
      image::decode_gif_first_frame(body);
    } catch (const std::exception& e) {
      VLOG_WARN(kTarget, "GIF validation failed", kv("error", detail::error_text(e)));
      return MediaFetchError::invalid_image(hex_prefix(body));
    }
  }
  return std::nullopt;
}

std::pair<std::string, std::string> resize_and_compress(std::string_view bytes) {
  // The chat adapters' rules: the size limit is checked on the download, so
  // a GIF of any size passes.
  const image::ShrinkRules rules{kMaxImageSide, std::nullopt};
  auto shrunk = image::shrink(bytes, rules);
  return {std::move(shrunk.bytes), std::move(shrunk.mime_type)};
}

namespace {

// Content-Type as text when it holds only visible ASCII and tabs.
std::optional<std::string> printable_content_type(const http::StreamedResponse& r) {
  auto v = r.header("content-type");
  if (!v) return std::nullopt;
  // A value with any other byte is treated as a missing header, so it reaches no log line or error
  // text, and validation goes by the body alone.
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string> image_mime_for_extension(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

}  // namespace

Task<ImageResult> download_and_encode_image(const MediaContext& ctx, std::string url,
                                            std::optional<std::string> mime_hint, std::string filename,
                                            std::uint64_t declared_size, Bearer bearer) {
  if (url.empty()) co_return MediaFetchError::not_an_image();
  std::string mime;
  if (mime_hint) {
    mime = std::string(detail::essence(*mime_hint));
    // A hint decides alone: with "application/pdf" even "photo.png" is skipped. Any image/ subtype
    // goes on, so "image/bmp" is downloaded first and its bytes are refused by the validation.
    if (mime.size() < 6 || !mime.starts_with("image/")) {
      VLOG_DEBUG(kTarget, "skipping non-image attachment", kv("filename", filename), kv("mime", mime));
      co_return MediaFetchError::not_an_image();
    }
  } else {
    auto m = image_mime_for_extension(detail::extension_of(filename));
    if (!m) {
      VLOG_DEBUG(kTarget, "skipping non-image attachment", kv("filename", filename));
      co_return MediaFetchError::not_an_image();
    }
    mime = *m;
  }
  // This spares the request when the sender already admits to too much. A declared 0 or an
  // understated size passes, which is why the received body is measured again below.
  if (declared_size > kImageLimit) {
    VLOG_ERROR(kTarget, "image exceeds 10MB limit", kv("filename", filename), kv("size", declared_size));
    co_return MediaFetchError::too_large(declared_size, kImageLimit);
  }

  const std::string shown_url = log::redact_url(url);
  http::Request req = detail::get_request(url, bearer, ctx.timings.request);
  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await ctx.http().open(std::move(req));
  } catch (const std::exception& e) {
    const std::string err = detail::error_text(e);
    VLOG_ERROR(kTarget, "download failed", kv("url", shown_url), kv("error", err));
    co_return MediaFetchError::network(err);
  }
  const int status = resp->status();
  if (status < 200 || status > 299) {
    VLOG_ERROR(kTarget, "HTTP error downloading image", kv("url", shown_url), kv("status", status_text(status)));
    co_return MediaFetchError::http_status(static_cast<std::uint16_t>(status));
  }
  const std::optional<std::string> content_type = printable_content_type(*resp);

  detail::CappedBody body;
  try {
    // The extra byte separates a full body from an oversized one: 10,485,760 bytes pass,
    // 10,485,761 do not. Since `total` counts past the cap, the error can report the real size.
    body = co_await detail::read_capped(*resp, kImageLimit + 1);
  } catch (const std::exception& e) {
    const std::string err = detail::error_text(e);
    VLOG_ERROR(kTarget, "read failed", kv("url", shown_url), kv("error", err));
    co_return MediaFetchError::network(err);
  }
  resp.reset();
  if (body.total > kImageLimit) {
    VLOG_ERROR(kTarget, "downloaded image exceeds limit", kv("filename", filename), kv("size", body.total));
    co_return MediaFetchError::too_large(body.total, kImageLimit);
  }

  const std::string& bytes = body.bytes;
  // The captured references point into this coroutine's frame, which stays alive because the job
  // is awaited before anything else happens. Starting the job without awaiting it would leave them
  // dangling.
  auto validate = [&bytes, &content_type] { return validate_image_response(content_type, bytes); };
  std::optional<MediaFetchError> invalid = co_await image::run_image_job(std::move(validate));
  if (invalid) {
    VLOG_ERROR(kTarget, "image validation failed — body is not a supported image", kv("filename", filename),
               kv("mime_hint", mime), kv("content_type", content_type ? *content_type : std::string("none")),
               kv("magic", hex_prefix(bytes)), kv("error", invalid->message()));
    co_return std::move(*invalid);
  }

  auto convert = [&bytes]() -> std::variant<std::pair<std::string, std::string>, std::string> {
    // The failure travels back as the variant's second alternative, so a library error becomes an
    // ImageProcessing result instead of an exception thrown out of the download.
    try {
      return resize_and_compress(bytes);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto converted = co_await image::run_image_job(std::move(convert));
  if (auto* err = std::get_if<std::string>(&converted)) {
    VLOG_ERROR(kTarget, "resize failed after successful validation", kv("filename", filename), kv("error", *err),
               kv("size", bytes.size()));
    co_return MediaFetchError::image_processing(*err);
  }
  auto& [out, out_mime] = std::get<0>(converted);
  VLOG_DEBUG(kTarget, "image processed", kv("filename", filename), kv("original_size", bytes.size()),
             kv("compressed_size", out.size()));
  // The type comes from the conversion, not from the hint: a PNG leaves here as "image/jpeg", and
  // only a GIF keeps its format.
  co_return acp::ContentBlock::image(out_mime, base::crypto::base64_encode(out));
}

}  // namespace velmar::core::media

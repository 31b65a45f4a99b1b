// Text-file attachments: inlined into the prompt when small, streamed to the
// file store when large (and a store exists), skipped otherwise.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/src/media/detail.hpp"
#include "core/src/media/media.hpp"

namespace velmar::core::media {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;
using log::kv;

namespace {

// Decides whether an attachment counts as text and turns it into a prompt block. Recognition goes
// by MIME type, then extension, then whole file name. Fetching starts at
// download_and_read_text_file, which picks a route by the declared size; the inline route measures
// again once the response arrives and can still hand over to the store. Both routes keep one
// contract: a failed download or a refused size yields nullopt, while a failed or timed-out upload
// yields a block saying that the content is unavailable.
constexpr std::array<std::string_view, 7> kTextMimes = {
    "application/json", "application/xml", "application/javascript", "application/x-yaml",
    "application/toml", "application/x-toml", "application/x-sh"};
constexpr std::array<std::string_view, 10> kTextNames = {
    "makefile", "dockerfile", "gemfile", "rakefile", "procfile", "vagrantfile", "justfile",
    ".gitignore", ".dockerignore", ".editorconfig"};

// Matches whole strings, case included, so callers pass a bare MIME type or a lowercased name.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view v) {
  return std::find(table.begin(), table.end(), v) != table.end();
}

// Streamed text files are stored under this type whatever MIME type the attachment came with;
// stream_to_store is not given the original one.
constexpr std::string_view kStoredType = "text/plain; charset=utf-8";

// `second` is already formatted and goes in as an argument, so braces in it or in the file name
// are not parsed as placeholders.
std::string notice(std::string_view display, std::string_view second) {
  return fmt::format("[File: {}]\n{}", display, second);
}
// The shift rounds down to whole KB: 2,500,000 bytes show as 2441, and anything under 1024 bytes
// as 0.
std::string notice_failed(std::string_view display, std::uint64_t bytes) {
  return notice(display, fmt::format("This file ({} KB) could not be uploaded to temporary storage (upload failed). "
                                     "The file content is unavailable.",
                                     bytes >> 10));
}
std::string notice_timed_out_store(std::string_view display, std::uint64_t bytes) {
  return notice(display, fmt::format("This file ({} KB) could not be uploaded to temporary storage (upload timed "
                                     "out). The file content is unavailable.",
                                     bytes >> 10));
}
std::string notice_timed_out_inline(std::string_view display, std::uint64_t bytes) {
  return notice(display, fmt::format("This file ({} KB) upload timed out. The file content is unavailable.", bytes >> 10));
}

// `inlined` stays 0 for hints and notices; only a block that carries the file's own content passes
// a size.
TextFileBlock text_block(std::string text, std::uint64_t inlined = 0) {
  return TextFileBlock{acp::ContentBlock::text(std::move(text)), inlined};
}

// The streaming step of both routes. `kb_bytes` feeds the notices' KB figure.
Task<TextFileBlock> stream_to_store(const MediaContext& ctx, std::unique_ptr<http::StreamedResponse> resp,
                                    const std::string& filename, const std::string& display,
                                    std::uint64_t expected, std::uint64_t kb_bytes,
                                    const filestore::Filestore& store, bool inline_fallback) {
  // `filename` is a const reference that the log lines and the hint still need, so the store gets
  // copies to consume. The references stay valid because both callers co_await this task at once,
  // keeping their own frames alive.
  std::optional<std::string> type{std::string(kStoredType)};
  std::string name = filename;
  auto upload = store.stream_upload_and_presign(std::move(resp), std::move(name), expected, std::move(type));
  try {
    filestore::StreamResult r = co_await base::async::with_timeout(std::move(upload), ctx.timings.stream_upload);
    VLOG_INFO(kTarget, inline_fallback ? "text file streamed to filestore (inline fallback)" : "text file streamed to filestore",
              kv("filename", filename), kv("size", r.size));
    // The hint gives the size the store reports, not `expected`. The presigned link goes into the
    // block but not into the log, since holding such a link is enough to fetch the file.
    co_return text_block(filestore::format_filestore_hint(filename, r.size, r.link, store.presigned_ttl()));
  } catch (const base::async::TimeoutError&) {
    VLOG_ERROR(kTarget,
               inline_fallback ? "filestore stream upload timed out (inline fallback)" : "filestore stream upload timed out (600s)",
               kv("filename", filename));
    // The flag changes only wording, here and in the log lines; the upload itself runs the same
    // way on both routes.
    co_return text_block(inline_fallback ? notice_timed_out_inline(display, kb_bytes)
                                         : notice_timed_out_store(display, kb_bytes));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, inline_fallback ? "filestore stream upload failed (inline fallback)" : "filestore stream upload failed",
               kv("filename", filename), kv("error", detail::error_text(e)));
    co_return text_block(notice_failed(display, kb_bytes));
  }
}

}  // namespace

// Returns at most `n` code points, not bytes, so a multi-byte character is never cut in half.
// Control characters are dropped without using up the count: "a\tb\nc" with n = 2 gives "ab".
std::string take_filtered_text(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t taken = 0, pos = 0;
  while (pos < text.size() && taken < n) {
    const std::size_t start = pos;
    // The call moves `pos` past the sequence it read, so the `continue` below still makes
    // progress.
    const char32_t cp = base::text::next_code_point(text, pos);
    // Tab, line feed and carriage return fall in the first range, so the result is a single line.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    // Valid sequences are copied as they are; a bad one becomes U+FFFD.
    if (cp == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      base::text::append_utf8(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
    ++taken;
  }
  return out;
}

bool is_text_file(std::string_view filename, const std::optional<std::string>& mime) {
  // A missing MIME type is passed on as an empty view, which leaves the decision to the file name.
  const std::string_view e = detail::essence(mime ? std::string_view(*mime) : std::string_view());
  if (e.starts_with("text/") || contains(kTextMimes, e)) return true;
  // The dot test keeps a bare name from being judged as if it were an extension.
  if (filename.find('.') != std::string_view::npos && has_text_extension(filename, kTextExtensions)) return true;
  // The table is lowercase, so "Dockerfile" matches only after lowering. Names such as
  // ".gitignore" contain a dot and reach this line when the extension test fails.
  return contains(kTextNames, base::text::to_lower(filename));
}

// The comparison is exact: entries in `extensions` must have the same case and dot form as the
// result of extension_of.
bool has_text_extension(std::string_view filename, std::span<const std::string_view> extensions) {
  const auto ext = detail::extension_of(filename);
  return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

// Grows the fence until the content does not contain it, so no run of backticks inside can close
// the block early. Content whose longest run is four backticks gets a fence of five.
std::string fence_for(std::string_view content) {
  std::string fence = "```";
  while (content.find(fence) != std::string_view::npos) fence += '`';
  return fence;
}

std::string inline_text_block(std::string_view display, std::string_view content) {
  const std::string fence = fence_for(content);
  std::string out;
  // The fixed text comes to 11 characters, so 16 covers it and the appends below need no
  // reallocation.
  out.reserve(content.size() + display.size() + 2 * fence.size() + 16);
  out += "[File: ";
  out += display;
  out += "]\n";
  out += fence;
  out += '\n';
  out += content;
  out += '\n';
  out += fence;
  return out;
}

// `size` is known before the download and only picks the route. An attachment declared small but
// larger in fact is caught by download_text_file_inner, which then uploads or skips it.
Task<std::optional<TextFileBlock>> download_and_read_text_file(const MediaContext& ctx, std::string url,
                                                               std::string filename, std::uint64_t size,
                                                               Bearer bearer, const filestore::Filestore* store) {
  if (size <= kInlineLimit) co_return co_await download_text_file_inner(ctx, std::move(url), std::move(filename),
                                                                        std::move(bearer), store);
  if (store) co_return co_await download_and_upload_to_filestore(ctx, std::move(url), std::move(filename), size,
                                                                 std::move(bearer), *store);
  VLOG_WARN(kTarget, "text file exceeds inline limit, skipping", kv("filename", filename), kv("size", size));
  co_return std::nullopt;
}

Task<std::optional<TextFileBlock>> download_text_file_inner(const MediaContext& ctx, std::string url,
                                                            std::string filename, Bearer bearer,
                                                            const filestore::Filestore* store) {
  const std::string display = display_name(filename);
  const std::string shown_url = log::redact_url(url);
  // With a store the response may end up being streamed into an upload, so it gets the longer
  // limit.
  http::Request req = detail::get_request(url, bearer, store ? ctx.timings.long_request : ctx.timings.request);
  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await ctx.http().open(std::move(req));
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "text file download failed", kv("url", shown_url), kv("error", detail::error_text(e)));
    co_return std::nullopt;
  }
  const int status = resp->status();
  // A 3xx status that reaches this point counts as a failure too.
  if (status < 200 || status > 299) {
    VLOG_WARN(kTarget, "text file download failed", kv("url", shown_url), kv("status", status_text(status)));
    co_return std::nullopt;
  }
  const auto length = detail::content_length(*resp);
  // Streams the response on without reading the body into memory first. With no store or no
  // Content-Length, the size is judged from the body further down.
  if (store && length && *length > kInlineLimit) {
    VLOG_INFO(kTarget, "Content-Length exceeds inline limit, routing to streaming upload", kv("url", shown_url),
              kv("content_length", *length));
    co_return co_await stream_to_store(ctx, std::move(resp), filename, display, *length, *length, *store, true);
  }

  // Kept up to the largest size any later step can use, plus one byte.
  const std::size_t keep =
      static_cast<std::size_t>(store ? std::max<std::uint64_t>(kInlineLimit, store->max_bytes()) + 1 : kInlineLimit + 1);
  detail::CappedBody body;
  try {
    // `total` is what the limits are tested against, while `bytes` may hold less. With an inline
    // limit of 500 and a store limit of 1000, `keep` is 1001: a body of up to 1000 bytes is held
    // whole, and a larger one is refused by upload_bytes before its cut-off bytes are used.
    body = co_await detail::read_capped(*resp, keep);
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "text file body read failed", kv("url", shown_url), kv("error", detail::error_text(e)));
    co_return std::nullopt;
  }
  // Nothing below needs the response, so it is released before the conversion and a possibly slow
  // upload.
  resp.reset();
  if (body.total <= kInlineLimit) {
    const std::string content = acp::lossy_utf8(body.bytes);
    VLOG_DEBUG(kTarget, "text file inlined", kv("filename", filename), kv("bytes", content.size()));
    // Reports the raw body size, not the length of the block: replacing invalid UTF-8 can change
    // the length, and the header and fences add to it.
    co_return text_block(inline_text_block(display, content), body.total);
  }
  if (store) {
    auto stored = co_await detail::upload_bytes(filename, std::move(body.bytes), body.total, *store);
    if (!stored) co_return std::nullopt;
    stored->inlined_bytes = 0;
    co_return stored;
  }
  VLOG_WARN(kTarget, "downloaded text file exceeds inline limit, skipping", kv("filename", filename),
            kv("size", body.total));
  co_return std::nullopt;
}

Task<std::optional<TextFileBlock>> download_and_upload_to_filestore(const MediaContext& ctx, std::string url,
                                                                    std::string filename, std::uint64_t size,
                                                                    Bearer bearer, const filestore::Filestore& store) {
  const std::string display = display_name(filename);
  // Checked before the request, so a file already known to be too large costs no download.
  if (size > store.max_bytes()) {
    VLOG_WARN(kTarget, "text file exceeds filestore size limit, skipping", kv("filename", filename), kv("size", size),
              kv("max", store.max_bytes()));
    co_return std::nullopt;
  }
  const std::string shown_url = log::redact_url(url);
  http::Request req = detail::get_request(url, bearer, ctx.timings.long_request);
  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await ctx.http().open(std::move(req));
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "text file download failed (filestore path)", kv("url", shown_url),
              kv("error", detail::error_text(e)));
    co_return std::nullopt;
  }
  const int status = resp->status();
  if (status < 200 || status > 299) {
    VLOG_WARN(kTarget, "text file download failed (filestore path)", kv("url", shown_url),
              kv("status", status_text(status)));
    co_return std::nullopt;
  }
  const auto length = detail::content_length(*resp);
  // The declared size may have been too low, so the server's figure is tested too, before any of
  // the body is passed on. A response without the header goes ahead.
  if (length && *length > store.max_bytes()) {
    VLOG_WARN(kTarget, "Content-Length exceeds filestore size limit, skipping download", kv("filename", filename),
              kv("content_length", *length), kv("max", store.max_bytes()));
    co_return std::nullopt;
  }
  // The declared size serves both as the expected size and as the notices' KB figure;
  // Content-Length is used only for the check above.
  co_return co_await stream_to_store(ctx, std::move(resp), filename, display, size, size, store, false);
}

}  // namespace velmar::core::media

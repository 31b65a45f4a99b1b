// Attachment uploads: bodies already in memory, and any-file downloads
// streamed into the file store.
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "core/src/filestore/filestore.hpp"
#include "core/src/media/detail.hpp"
#include "core/src/media/media.hpp"

namespace velmar::core::media {

namespace http = base::http;
namespace log = base::log;
using detail::kTarget;
using log::kv;

// Puts attachments into the file store and returns the text that stands for them in the prompt.
// Bodies in memory go through detail::upload_bytes, which the text-file code calls as well;
// download_and_upload_any_file instead passes an open response to the store without collecting the
// body. On both paths nullopt means nothing was uploaded because of a size limit or a failed
// download, while an error during the upload becomes a block saying that the content is
// unavailable.
std::string display_type(std::string_view type) {
  std::string out;
  for (char c : type) {
    // The cap counts kept characters, so dropped ones do not use it up.
    if (out.size() == 100) break;
    // Line breaks, quotes and brackets are not in the set, so the type cannot leave its own line
    // in the prompt: "text/html\n[x]" becomes "text/htmlx".
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '+' || c == '-' || c == '.' || c == '/' || c == ';' || c == '=';
    if (keep) out += c;
  }
  return out;
}

namespace detail {

// `length` is the full size of the file and may exceed body.size() when the caller kept only part
// of a large download.
Task<std::optional<TextFileBlock>> upload_bytes(std::string filename, std::string body, std::uint64_t length,
                                                const filestore::Filestore& store) {
  const std::string display = display_name(filename);
  // Has to come before any use of `body`: a body cut short by the caller's cap is recognised only
  // by its `length` being over the limit.
  if (length > store.max_bytes()) {
    VLOG_WARN(kTarget, "file exceeds filestore size limit, skipping upload", kv("filename", filename),
              kv("size", length), kv("max", store.max_bytes()));
    co_return std::nullopt;
  }
  try {
    // The span points into `body`, which lives in this coroutine's frame, so `body` must not be
    // moved or changed until the upload has finished.
    const std::span<const char> data(body.data(), body.size());
    std::string name = filename;
    const std::string link = co_await store.upload_and_presign(data, std::move(name));
    VLOG_INFO(kTarget, "text file uploaded to filestore", kv("filename", filename), kv("size", length));
    co_return TextFileBlock{
        acp::ContentBlock::text(filestore::format_filestore_hint(filename, length, link, store.presigned_ttl())), 0};
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "filestore upload failed", kv("filename", filename), kv("error", error_text(e)));
    // Returns a block, not nullopt, so the prompt still mentions the file and why its content is
    // absent.
    co_return TextFileBlock{
        acp::ContentBlock::text(fmt::format("[File: {}]\nThis file ({} KB) could not be uploaded to temporary storage "
                                            "(upload failed). The file content is unavailable.",
                                            display, length >> 10)),
        0};
  }
}

}  // namespace detail

Task<std::optional<TextFileBlock>> upload_bytes_to_filestore(std::string filename, std::string body,
                                                             const filestore::Filestore& store) {
  // Read before the call below, because argument order is unspecified and `body` could already
  // have been moved from when its size is taken.
  const std::uint64_t length = body.size();
  co_return co_await detail::upload_bytes(std::move(filename), std::move(body), length, store);
}

Task<std::optional<TextFileBlock>> upload_bytes_to_filestore_public(std::string filename, std::string body,
                                                                    const filestore::Filestore& store) {
  co_return co_await upload_bytes_to_filestore(std::move(filename), std::move(body), store);
}

// Takes any file type and never inlines content, so it returns a plain content block without an
// inlined byte count.
Task<std::optional<acp::ContentBlock>> download_and_upload_any_file(const MediaContext& ctx, std::string url,
                                                                    std::optional<std::string> mime,
                                                                    std::string filename, std::uint64_t declared_size,
                                                                    Bearer bearer, const filestore::Filestore& store) {
  if (declared_size > store.max_bytes()) {
    VLOG_WARN(kTarget, "file exceeds filestore size limit, skipping", kv("filename", filename),
              kv("size", declared_size), kv("max", store.max_bytes()));
    co_return std::nullopt;
  }
  const std::string shown_url = log::redact_url(url);
  // The response is still being read while the store uploads it, hence the long limit.
  http::Request req = detail::get_request(url, bearer, ctx.timings.long_request);
  std::unique_ptr<http::StreamedResponse> resp;
  try {
    resp = co_await ctx.http().open(std::move(req));
  } catch (const std::exception& e) {
    VLOG_WARN(kTarget, "file download failed (filestore any-file path)", kv("url", shown_url),
              kv("error", detail::error_text(e)));
    co_return std::nullopt;
  }
  const int status = resp->status();
  if (status < 200 || status > 299) {
    VLOG_WARN(kTarget, "file download failed (filestore any-file path)", kv("url", shown_url),
              kv("status", status_text(status)));
    co_return std::nullopt;
  }
  const auto length = detail::content_length(*resp);
  // Catches a file whose declared size passed the first check but whose response announces more;
  // without the header the upload goes ahead.
  if (length && *length > store.max_bytes()) {
    VLOG_WARN(kTarget, "Content-Length exceeds filestore limit", kv("filename", filename),
              kv("content_length", *length), kv("max", store.max_bytes()));
    co_return std::nullopt;
  }

  // The store consumes its arguments, while `filename` and `mime` are needed again for the logs
  // and the prompt text, so copies are handed over.
  std::string name = filename;
  std::optional<std::string> type = mime;
  auto upload = store.stream_upload_and_presign(std::move(resp), std::move(name), declared_size, std::move(type));
  // The fallback is for the log and the prompt only; the store was given the type unset.
  const std::string type_text = mime ? *mime : std::string("application/octet-stream");
  const std::string display = display_name(filename);
  // Only the prompt gets the filtered type; the store and the log get it as it came.
  const std::string shown_type = display_type(type_text);
  try {
    filestore::StreamResult r = co_await base::async::with_timeout(std::move(upload), ctx.timings.stream_upload);
    VLOG_INFO(kTarget, "file uploaded to filestore (any-file path)", kv("filename", filename), kv("mime", type_text),
              kv("size", r.size));
    // Size and lifetime are converted for display: 5,000,000 bytes show as 4882 KB, and a lifetime
    // of 3600 seconds as 60 minutes.
    co_return acp::ContentBlock::text(fmt::format(
        "[File: {}]\nType: {}\nSize: {} KB\nThis file has been uploaded to temporary storage. Fetch the contents "
        "using the URL below:\n{}\nNote: this URL expires in {} minutes.",
        display, shown_type, r.size >> 10, r.link, store.presigned_ttl() / 60));
  } catch (const base::async::TimeoutError&) {
    VLOG_ERROR(kTarget, "filestore upload timed out (any-file path)", kv("filename", filename));
    co_return acp::ContentBlock::text(fmt::format(
        "[File: {}]\nType: {}\nThis file upload timed out. The file content is unavailable.", display, shown_type));
  } catch (const std::exception& e) {
    VLOG_ERROR(kTarget, "filestore upload failed (any-file path)", kv("filename", filename),
               kv("error", detail::error_text(e)));
    // With no StreamResult after a failure, the KB figure comes from the declared size.
    co_return acp::ContentBlock::text(
        fmt::format("[File: {}]\nType: {}\nThis file ({} KB) could not be uploaded to temporary storage. The file "
                    "content is unavailable.",
                    display, shown_type, declared_size >> 10));
  }
}

}  // namespace velmar::core::media

/*
 * Fetches media by id and turns a file message into one attachment. The request carries an access
 * token from the shared cache; an answer typed as JSON is read as an error report, and an expired
 * token leads to one refresh and a second request. A download then passes checks on status,
 * declared size, real size, name and encoding before its bytes are stored. Failures handled along
 * that path become a rejected attachment with a reason, not an exception.
 */
#include "gateway/src/adapters/wecom/files.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "base/error/error.hpp"
#include "base/http/capped_body.hpp"
#include "base/http/client.hpp"
#include "base/http/form.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "base/text/utf8.hpp"
#include "gateway/src/adapters/wecom/log_detail.hpp"
#include "gateway/src/lib/client_ip.hpp"
#include "gateway/src/lib/platform_http.hpp"
#include "gateway/src/store/store.hpp"

namespace velmar::gateway::adapters::wecom {
namespace {

namespace http = base::http;
using base::log::kv;
using detail::kTarget;
using schema::Attachment;

// Compared with the lower-cased text after the last dot, so an entry must be lower case and carry
// no dot itself.
constexpr std::string_view kTextExtensions[] = {
    "txt", "csv",   "log",  "md",   "json",  "jsonl", "yaml", "yml",  "toml",  "xml", "rs",   "py",
    "js",  "ts",    "jsx",  "tsx",  "go",    "java",  "c",    "cpp",  "h",     "hpp", "rb",   "sh",
    "bash", "zsh",  "fish", "ps1",  "bat",   "sql",   "html", "css",  "scss",  "less", "ini", "cfg",
    "conf", "env",  "swift", "kt",  "scala", "r",     "pl",   "lua",  "graphql", "tsv"};
// Compared with the whole lower-cased name. A name such as ".gitignore" yields the extension
// "gitignore", which is not in the list above, so it has to be found here; ".env" already matches
// by extension.
constexpr std::string_view kTextNames[] = {"gemfile",    "makefile",    "justfile",      "rakefile",
                                           "procfile",   "dockerfile",  ".gitignore",    "vagrantfile",
                                           ".dockerignore", ".editorconfig"};

// Changes A to Z alone. Bytes of multi-byte UTF-8 characters pass through untouched, so such names
// stay intact.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Feeds the text of a rejection: "Report.PDF" gives "pdf", a name without a dot gives the whole
// name in lower case, and a trailing dot gives an empty string.
std::string extension_of(std::string_view name) {
  const std::string lower = lower_ascii(name);
  const auto dot = lower.rfind('.');
  return dot == std::string::npos ? lower : lower.substr(dot + 1);
}

// A rejection keeps the type "text_file" but a generic MIME type. Callers pass size 0 when the
// failure came before a size was known.
Attachment rejected_file(const std::string& name, std::uint64_t size, std::string_view reason) {
  return Attachment::rejected("text_file", name, "application/octet-stream", size, reason);
}

std::string exceeds(std::uint64_t size) {
  return "size exceeded: " + base::text::format_bytes(size) + " exceeds " + base::text::format_bytes(kFileLimit);
}

// Takes references into a coroutine, so the arguments must live until it has finished.
// fetch_media_with_retry awaits it at once with values held in its own frame.
boost::asio::awaitable<std::unique_ptr<http::StreamedResponse>> media_get(http::Client& client,
                                                                           const WecomTokenCache& cache,
                                                                           const std::string& token,
                                                                           const std::string& media_id) {
  const http::FormPair query[] = {{"access_token", token}, {"media_id", media_id}};
  auto req = wecom_request("GET", cache.api_base() + "/cgi-bin/media/get?" + http::form_encode(query),
                           cache.request_timeout());
  try {
    auto response = co_await client.open(std::move(req));
    co_return response;
  } catch (const http::TransportError& e) {
    // The URL has the access token in its query, so the message goes through error_without_url
    // before callers can log it.
    throw base::Error(lib::error_without_url(e.message()));
  }
}

}  // namespace

bool is_text_file(std::string_view file_name) {
  const std::string lower = lower_ascii(file_name);
  if (const auto dot = lower.rfind('.'); dot != std::string::npos) {
    const std::string_view ext = std::string_view(lower).substr(dot + 1);
    for (auto e : kTextExtensions) {
      if (e == ext) return true;
    }
  }
  for (auto n : kTextNames) {
    if (n == lower) return true;
  }
  return false;
}

std::variant<media::CompressedImage, media::ImageError> resize_and_compress(std::string_view bytes) {
  return media::resize_and_compress(bytes, media::GifPolicy::PassEvery);
}

// The parameters are values, because the coroutine suspends and references to a caller's
// temporaries could dangle. A non-JSON answer is returned whatever its HTTP status; checking that
// is left to the caller.
boost::asio::awaitable<std::unique_ptr<http::StreamedResponse>> fetch_media_with_retry(
    std::shared_ptr<http::Client> client, std::shared_ptr<WecomTokenCache> cache, std::string corp_id,
    base::log::Secret secret, std::string media_id) {
  std::string token = co_await cache->get_token(*client, corp_id, secret);
  auto response = co_await media_get(*client, *cache, token, media_id);
  const auto type = response->header("content-type");
  // A missing header, or one that visible_header_text turns down, counts as an empty type, and the
  // answer is then handed back as the file.
  const std::string_view content_type = type && lib::visible_header_text(*type) ? *type : std::string_view();
  // A substring search, so "application/json; charset=utf-8" is recognised as well.
  if (content_type.find("json") == std::string_view::npos) co_return response;
  // A WeCom error answer: read it up to the JSON cap.
  std::string body;
  try {
    http::CappedBody read = co_await http::read_capped(*response, lib::kJsonAnswerLimit);
    body = std::move(read.bytes);
  } catch (const http::TransportError&) {
    // An empty text does not parse as JSON, so a failed read ends in the error thrown at the
    // bottom and not in a refresh.
    body.clear();
  }
  const std::string text = base::text::utf8_lossy(body);
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  // Null for a parse failure and for JSON that is not an object; otherwise it points into value,
  // which must stay alive while obj is used.
  const auto* obj = !ec ? value.if_object() : nullptr;
  if (obj && errcode_of(*obj) == 42001) {
    VLOG_WARN(kTarget, "wecom media: access_token expired, refreshing and retrying");
    token = co_await cache->force_refresh(*client, corp_id, secret);
    // The second answer is returned without looking at its type, which keeps this to one refresh
    // per call.
    auto again = co_await media_get(*client, *cache, token, media_id);
    co_return again;
  }
  throw base::Error(fmt::format("wecom media error: {}", text));
}

boost::asio::awaitable<Attachment> download_wecom_file(std::shared_ptr<http::Client> client,
                                                       std::shared_ptr<WecomTokenCache> cache, std::string corp_id,
                                                       base::log::Secret secret, std::string media_id,
                                                       std::string file_name, std::string inbound_dir) {
  VLOG_INFO(kTarget, "wecom: downloading file", kv("filename", file_name), kv("media_id", media_id));
  std::unique_ptr<http::StreamedResponse> response;
  try {
    response = co_await fetch_media_with_retry(client, cache, corp_id, secret, media_id);
  } catch (const base::Error& e) {
    VLOG_WARN(kTarget, "wecom file download failed", kv("error", e.message()));
    co_return rejected_file(file_name, 0, "download failed: network error");
  }
  const int status = response->status();
  if (status < 200 || status > 299) {
    VLOG_WARN(kTarget, "wecom file download failed", kv("status", status));
    co_return rejected_file(file_name, 0, fmt::format("download failed: HTTP {}", status));
  }
  const auto length = response->header("content-length");
  const bool readable = length && lib::visible_header_text(*length);
  // A declared length above the limit spares reading the body. Without a usable header the capped
  // read below still enforces the limit.
  if (const auto declared = lib::declared_length(readable ? length : std::nullopt); declared && *declared > kFileLimit) {
    VLOG_WARN(kTarget, "wecom file exceeds 20MB limit, skipping", kv("size", *declared));
    co_return rejected_file(file_name, *declared, exceeds(*declared));
  }
  http::CappedBody body;
  try {
    // One byte more than the limit is enough to tell a full file from an oversized one: 20971520
    // bytes pass, 20971521 do not.
    body = co_await http::read_capped(*response, kFileLimit + 1);
  } catch (const http::TransportError& e) {
    VLOG_WARN(kTarget, "wecom file body read failed", kv("error", lib::error_without_url(e.message())));
    co_return rejected_file(file_name, 0, "download failed: body read error");
  }
  if (body.total > kFileLimit) {
    VLOG_WARN(kTarget, "wecom file exceeds 20MB limit", kv("size", body.total));
    co_return rejected_file(file_name, body.total, exceeds(body.total));
  }
  // Taken before the bytes are moved into the store, since body.bytes no longer tells the size
  // afterwards.
  const std::uint64_t size = body.bytes.size();
  // The name is tested after the download, so this rejection can report the real size.
  if (!is_text_file(file_name)) {
    VLOG_INFO(kTarget, "wecom: skipping non-text file", kv("filename", file_name));
    co_return rejected_file(file_name, size, "unsupported format: " + extension_of(file_name));
  }
  // The attachment is declared as plain text, so a text extension alone is not enough; the content
  // must be valid UTF-8 too.
  if (!base::text::is_valid_utf8(body.bytes)) {
    VLOG_INFO(kTarget, "wecom: file is not valid UTF-8, skipping", kv("filename", file_name));
    co_return rejected_file(file_name, size, "invalid content: not valid UTF-8");
  }
  auto stored = co_await store::store_media(std::move(inbound_dir), std::move(body.bytes));
  if (!stored) {
    VLOG_WARN(kTarget, "wecom file store failed", kv("filename", file_name));
    co_return rejected_file(file_name, size, "processing failed: storage error");
  }
  Attachment a;
  a.type = "text_file";
  // The name may be moved here because no rejection that needs it can follow.
  a.filename = std::move(file_name);
  a.mime_type = "text/plain";
  a.size = size;
  a.path = std::move(*stored);
  co_return a;
}

}  // namespace velmar::gateway::adapters::wecom

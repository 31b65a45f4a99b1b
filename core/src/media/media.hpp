// The media module: the one HTTP client through which attachments are
// fetched, images checked and shrunk, text files inlined, and files the
// prompt cannot hold handed to the file store. Nothing here keeps state
// between calls or takes a lock; the shared client and the Filestore are safe
// for concurrent use.
//
// Every download is bounded: bodies read whole are kept up to their limit plus
// one byte and the rest only counted, and every request has a time limit
// (MediaTimings). URLs in log lines go through log::redact_url; presigned
// links go only into the agent's text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/log/redact.hpp"
#include "core/src/acp/protocol.hpp"

namespace velmar::base::http {
class Client;
}
namespace velmar::core::filestore {
class Filestore;
}

namespace velmar::core::media {

template <class T>
using Task = boost::asio::awaitable<T>;

// A download token: sent as "Authorization: Bearer {token}", never logged.
using Bearer = std::optional<base::log::Secret>;

inline constexpr std::uint64_t kImageLimit = 10'485'760;      // 10 MiB, declared and downloaded
inline constexpr std::uint32_t kMaxImageSide = 1200;
inline constexpr std::uint64_t kInlineLimit = 524'288;        // 512 KiB of text inlined
inline constexpr std::size_t kDisplayNameChars = 200;

// The request limits. Defaults are the product's; tests shorten them.
struct MediaTimings {
  std::chrono::milliseconds request{30'000};        // every request without its own limit
  std::chrono::milliseconds long_request{600'000};  // downloads that may feed the file store
  std::chrono::milliseconds stream_upload{600'000}; // around each streaming upload
};

// Who fetches: the client (nullptr: the shared one) and the limits.
struct MediaContext {
  base::http::Client* client = nullptr;
  MediaTimings timings;
  base::http::Client& http() const;
};

// The one media HTTP client, built on first use on the current Runtime's
// executor: no User-Agent, no default Accept. A failed build ends the program
// ("static HTTP client must build").
base::http::Client& http_client();

// ---------- images ----------

class MediaFetchError : public base::Error {
 public:
  enum class Kind { NotAnImage, UnexpectedContentType, InvalidImage, TooLarge, Network, HttpStatus, ImageProcessing };

  static MediaFetchError not_an_image();
  static MediaFetchError unexpected_content_type(std::string actual);
  static MediaFetchError invalid_image(std::string magic);
  static MediaFetchError too_large(std::uint64_t size, std::uint64_t limit);
  static MediaFetchError network(std::string client_error);
  static MediaFetchError http_status(std::uint16_t status);
  static MediaFetchError image_processing(std::string library_error);

  Kind kind() const noexcept { return kind_; }
  // UnexpectedContentType: the type; InvalidImage: the magic; Network and
  // ImageProcessing: the lower error's text.
  const std::string& detail() const noexcept { return detail_; }
  std::uint64_t size() const noexcept { return size_; }
  std::uint64_t limit() const noexcept { return limit_; }
  std::uint16_t status() const noexcept { return status_; }

 private:
  MediaFetchError(Kind kind, std::string message) : base::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::uint64_t size_ = 0, limit_ = 0;
  std::uint16_t status_ = 0;
};

// The image block, or why there is none.
using ImageResult = std::variant<acp::ContentBlock, MediaFetchError>;

// "404 Not Found"; "599 <unknown status code>" without a standard phrase.
std::string status_text(int status);

Task<ImageResult> download_and_encode_image(const MediaContext& ctx, std::string url,
                                            std::optional<std::string> mime_hint, std::string filename,
                                            std::uint64_t declared_size, Bearer bearer);
// Success, or UnexpectedContentType / InvalidImage. The GIF check decodes the
// first frame: call it from the blocking pool (download_and_encode_image does).
std::optional<MediaFetchError> validate_image_response(const std::optional<std::string>& content_type,
                                                       std::string_view body);
// (output bytes, MIME type); throws base::Error with the library's text.
std::pair<std::string, std::string> resize_and_compress(std::string_view image);
std::string hex_prefix(std::string_view bytes);
bool is_video_file(std::string_view filename, const std::optional<std::string>& mime);
bool is_audio_mime(std::string_view mime);

// ---------- text files ----------

// At most `n` characters (Unicode scalar values) of `text` in order, every
// control character (U+0000-U+001F, U+007F-U+009F) skipped and not counted.
std::string take_filtered_text(std::string_view text, std::size_t n);
// The name notices and inline headers show.
inline std::string display_name(std::string_view filename) { return take_filtered_text(filename, kDisplayNameChars); }

// The text-file extensions: the 31 that every platform inlines, then the 7
// that the chat adapters take as well.
inline constexpr std::array<std::string_view, 38> kTextExtensions = {
    "txt", "csv",  "log", "md",  "json", "jsonl", "yaml", "yml", "toml", "xml",  "rs",  "py",   "js",
    "ts",  "jsx",  "tsx", "go",  "java", "c",     "cpp",  "h",   "hpp",  "rb",   "sh",  "bash", "sql",
    "html", "css", "ini", "cfg", "conf", "zsh",   "fish", "ps1", "bat",  "scss", "less", "env"};
inline constexpr std::size_t kSharedTextExtensions = 31;
// Whether the part of `filename` after its last "." (the whole name without
// one), lower-cased, is one of `extensions`.
bool has_text_extension(std::string_view filename, std::span<const std::string_view> extensions);
// The chat adapters' rule: a text/ or listed MIME type, a name with a "."
// and one of the 38 extensions, or one of the known file names.
bool is_text_file(std::string_view filename, const std::optional<std::string>& mime);

// A block for the prompt and the bytes it inlined (0 for hints and notices).
struct TextFileBlock {
  acp::ContentBlock block;
  std::uint64_t inlined_bytes = 0;
};

// Routes on the declared size: inline, the store, or skipped. `store` may be null.
Task<std::optional<TextFileBlock>> download_and_read_text_file(const MediaContext& ctx, std::string url,
                                                               std::string filename, std::uint64_t size,
                                                               Bearer bearer, const filestore::Filestore* store);
Task<std::optional<TextFileBlock>> download_text_file_inner(const MediaContext& ctx, std::string url,
                                                            std::string filename, Bearer bearer,
                                                            const filestore::Filestore* store);
Task<std::optional<TextFileBlock>> download_and_upload_to_filestore(const MediaContext& ctx, std::string url,
                                                                    std::string filename, std::uint64_t size,
                                                                    Bearer bearer, const filestore::Filestore& store);

// The inline form: "[File: {name}]\n{fence}\n{content}\n{fence}".
std::string inline_text_block(std::string_view display, std::string_view content);
// The shortest run of three or more backticks absent from `content`.
std::string fence_for(std::string_view content);

// ---------- uploads ----------

Task<std::optional<TextFileBlock>> upload_bytes_to_filestore(std::string filename, std::string body,
                                                             const filestore::Filestore& store);
Task<std::optional<TextFileBlock>> upload_bytes_to_filestore_public(std::string filename, std::string body,
                                                                    const filestore::Filestore& store);
Task<std::optional<acp::ContentBlock>> download_and_upload_any_file(const MediaContext& ctx, std::string url,
                                                                    std::optional<std::string> mime,
                                                                    std::string filename, std::uint64_t declared_size,
                                                                    Bearer bearer, const filestore::Filestore& store);
// The type line's form of a MIME type: [A-Za-z0-9 +-./;=] only, 100 characters.
std::string display_type(std::string_view type);

}  // namespace velmar::core::media

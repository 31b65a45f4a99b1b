// LINE WORKS attachments: the file fetched from the Bot API on the
// adapter's download client, its redirects followed by hand (at most 4
// requests; https anywhere, plain http only to loopback; the token only to
// the platform's own hosts), held to a size limit per kind, images shrunk,
// only text files kept, then stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
struct WhatwgUrl;
}

namespace velmar::gateway::adapters::lineworks {

inline constexpr std::uint64_t kImageLimit = 10'485'760;
inline constexpr std::uint64_t kFileLimit = 20'971'520;
inline constexpr int kMaxRequests = 4;

// A file-like message's attachment, before it is fetched.
struct PendingAttachment {
  std::string kind;     // "image", "audio" or "file"
  std::string file_id;  // "unknown" when the callback had none
  std::optional<std::string> file_name;
};

struct FetchedFile {
  std::string bytes;
  std::string content_type;
};

// Whether a request to `url` may carry the service-account token: https to
// the API base's host or a host under ".worksmobile.com" or
// ".worksapis.com", or the API base's own origin.
bool carries_token(const base::http::WhatwgUrl& url, const base::http::WhatwgUrl& api_base);

// The bytes and content type, or the error text ("token error: {}",
// "too many redirects", "redirect without Location header", "bad redirect
// URL: {}", "insecure redirect target refused: {scheme}://{host}",
// "download request error: {}", "HTTP {status}", "size exceeded: {} exceeds
// {}", "body read error: {}").
boost::asio::awaitable<std::variant<FetchedFile, std::string>> fetch_attachment_bytes(LineWorksAdapter& adapter,
                                                                                       std::string file_id,
                                                                                       std::uint64_t limit);

// The attachment record, stored under `inbound_dir` or rejected with the
// reason. Never fails.
boost::asio::awaitable<schema::Attachment> download_attachment(LineWorksAdapter& adapter, PendingAttachment pending,
                                                               std::string inbound_dir);

}  // namespace velmar::gateway::adapters::lineworks

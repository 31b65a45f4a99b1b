// Helpers shared by the media module's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http/capped_body.hpp"
#include "base/http/client.hpp"
#include "core/src/media/media.hpp"

namespace velmar::core::media::detail {

inline constexpr const char* kTarget = "velmar_core::media";

// A GET with the media client's policy: the limit covers connecting too, at
// most 10 redirects, the bearer header when given.
base::http::Request get_request(const std::string& url, const Bearer& bearer, std::chrono::milliseconds timeout);

// A body pulled whole, keeping at most `keep` bytes and counting the rest.
using base::http::CappedBody;
using base::http::read_capped;

std::optional<std::uint64_t> content_length(const base::http::StreamedResponse& response);
// The text of any exception on one line.
std::string error_text(const std::exception& e);
// The part before the first ";", white space trimmed.
std::string_view essence(std::string_view type);
// The text after the last "." (the whole name without one), lower-cased.
std::string extension_of(std::string_view filename);

// upload_bytes_to_filestore with the body's real length (the body may have
// been kept only up to max_bytes + 1).
boost::asio::awaitable<std::optional<TextFileBlock>> upload_bytes(std::string filename, std::string body,
                                                                  std::uint64_t length,
                                                                  const filestore::Filestore& store);

}  // namespace velmar::core::media::detail

// WeCom media: the file download of a file message (text files only, at
// most 20 MiB), the media request with one token refresh, the text-file rule
// and the image preparation of the webhook's image download.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/adapters/wecom/api.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
class StreamedResponse;
}

namespace velmar::gateway::adapters::wecom {

inline constexpr std::uint64_t kFileLimit = 20'971'520;

// By the lower-cased name: one of 46 extensions after the last ".", or one
// of 10 whole names.
bool is_text_file(std::string_view file_name);

// Every GIF passed through unchanged; JPEG, PNG and WebP to a JPEG of at most
// 1200 pixels a side. Blocking: run it as an image job.
std::variant<media::CompressedImage, media::ImageError> resize_and_compress(std::string_view bytes);

// The media answer: the file, or the answer after one refresh on errcode
// 42001. Throws base::Error ("wecom media error: {}" for other WeCom errors).
boost::asio::awaitable<std::unique_ptr<base::http::StreamedResponse>> fetch_media_with_retry(
    std::shared_ptr<base::http::Client> client, std::shared_ptr<WecomTokenCache> cache, std::string corp_id,
    base::log::Secret secret, std::string media_id);

// Exactly one attachment: the stored text file, or a rejection.
boost::asio::awaitable<schema::Attachment> download_wecom_file(std::shared_ptr<base::http::Client> client,
                                                               std::shared_ptr<WecomTokenCache> cache,
                                                               std::string corp_id, base::log::Secret secret,
                                                               std::string media_id, std::string file_name,
                                                               std::string inbound_dir);

}  // namespace velmar::gateway::adapters::wecom

// The Telegram media download: getFile, then the file endpoint, the size
// limit, the image shrink or the UTF-8 check, and `store_media`. Every
// outcome is one attachment: stored, or rejected with its reason.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/log/redact.hpp"
#include "gateway/src/media/media.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
class Client;
}

namespace velmar::gateway::adapters::telegram {

inline constexpr std::uint64_t kImageLimit = 10'485'760;
inline constexpr std::uint64_t kAudioLimit = 20'971'520;
inline constexpr std::uint64_t kDocumentLimit = 20'971'520;

// What a Bot API call needs: the client (30 s per request, 10 redirects),
// the Bot API base ("https://api.telegram.org" outside tests), the bot token,
// and for downloads where stored files go.
struct BotApi {
  std::shared_ptr<base::http::Client> client;
  std::string api_base;
  base::log::Secret token;
  std::string inbound_dir;
  // Each request's limit, from connecting until its body is read (a test
  // seam: 30 s outside tests).
  std::chrono::milliseconds request_timeout{30'000};
};

// A photo (Image) or a voice note or audio file (Audio).
boost::asio::awaitable<schema::Attachment> download_telegram_media(BotApi files, std::string file_id,
                                                                   media::MediaKind kind);
// A document; only text files by their extension are fetched.
boost::asio::awaitable<schema::Attachment> download_telegram_document(BotApi files, std::string file_id,
                                                                      std::string file_name, std::string mime_type);

}  // namespace velmar::gateway::adapters::telegram

// One LINE webhook event made into a gateway event, or skipped: the event
// filter, the source and its channel, the mention gate in groups and rooms,
// and only then the media download of an image or audio message (so a
// message the gate drops is never fetched), processed and stored. Every
// failure of a download is one rejected attachment, never a lost message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/log/redact.hpp"
#include "gateway/src/adapters/line/records.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::base::http {
class Client;
}

namespace velmar::gateway::adapters::line {

inline constexpr std::string_view kContentBase = "https://api-data.line.me";
inline constexpr std::uint64_t kImageLimit = 10'485'760;
inline constexpr std::uint64_t kAudioLimit = 20'971'520;

// What the downloads need besides the event.
struct ContentApi {
  // The channel access token; absent when none is configured.
  std::optional<base::log::Secret> token;
  // The content host's origin, without a trailing slash.
  std::string content_base = std::string(kContentBase);
  std::shared_ptr<base::http::Client> client;
  // Where store_media writes.
  std::string inbound_dir;
  // Each request's limit, body included (a test seam: 30 s outside tests).
  std::chrono::milliseconds request_timeout{30'000};
};

// The gateway event of a message event worth passing on, or nullopt.
boost::asio::awaitable<std::optional<schema::GatewayEvent>> build_gateway_event_from_line_event(
    const ContentApi& api, const LineEvent& event);

// Exactly one attachment each, kept or rejected; `api.token` must be set.
boost::asio::awaitable<schema::Attachment> download_line_image(const ContentApi& api, std::string message_id);
boost::asio::awaitable<schema::Attachment> download_line_audio(const ContentApi& api, std::string message_id);

// The URL's host as the WHATWG rules read it, or "invalid-or-missing-host":
// the rest of an outside URL may carry credentials and is never logged.
std::string sanitize_line_external_url_for_log(std::string_view url);

}  // namespace velmar::gateway::adapters::line

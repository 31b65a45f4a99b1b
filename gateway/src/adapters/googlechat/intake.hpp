// One accepted Google Chat message as a gateway event: its attachment
// references, their downloads from the Chat media endpoint (size limits,
// images shrunk, files kept in the inbound store) and the event itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http/client.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/adapters/googlechat/records.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::googlechat {

// One downloadable attachment of a message.
struct GoogleChatMediaRef {
  enum class Kind { Image, Audio, File };
  Kind kind = Kind::File;
  std::string resource_name;
  std::string content_name;  // "file" without a contentName
  std::string content_type;  // kept for Audio only
};

// Uploaded attachments ("UPLOADED_CONTENT" with a resource name) in order,
// by the first six bytes of their content type: "image/", "audio/", "video/"
// (skipped, logged at INFO) or a file.
std::vector<GoogleChatMediaRef> parse_attachments(const std::vector<GoogleChatAttachment>& attachments);

// api_base + "/media/" + the resource name percent-encoded ("/" kept) + "?alt=media".
std::string media_url(std::string_view api_base, std::string_view resource_name);

// What the webhook derived from the message, handed over unchanged.
struct GoogleChatEventValues {
  std::string space_name;
  std::string space_type;
  std::optional<std::string> thread_name;
  std::string sender_resource_name;
  std::string sender_id;
  std::string sender_display_name;
  std::string text;  // untrimmed
  std::string message_id;
};

// Builds the event, writes it and sends it on the state's event channel
// (a send no receiver takes is ignored).
void send_googlechat_event(const lib::AppState& state, const GoogleChatEventValues& values,
                           std::vector<schema::Attachment> attachments);

// Limits of the downloads, per kind.
inline constexpr std::uint64_t kImageLimit = 10'485'760;
inline constexpr std::uint64_t kAudioLimit = 26'214'400;
inline constexpr std::uint64_t kTextFileLimit = 524'288;
inline constexpr std::uint64_t kTextFilesTotal = 1'048'576;
inline constexpr std::size_t kTextFileCount = 5;

// What a download step needs besides its reference.
struct DownloadInputs {
  base::http::Client& client;
  std::string api_base;
  const base::log::Secret& token;
  std::string inbound_dir;
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
};

// Each yields exactly one record, accepted (stored) or rejected with its reason.
boost::asio::awaitable<schema::Attachment> download_googlechat_image(DownloadInputs in, GoogleChatMediaRef ref);
boost::asio::awaitable<schema::Attachment> download_googlechat_audio(DownloadInputs in, GoogleChatMediaRef ref);
boost::asio::awaitable<schema::Attachment> download_googlechat_file(DownloadInputs in, GoogleChatMediaRef ref,
                                                                    std::uint64_t limit);

// The intake task, started detached by the webhook for a message with
// references: the token, the downloads one after another (at most
// `max_references`, five text files of 1 MiB in all), then the event. Every
// unexpected failure is caught at its top and logged.
void spawn_intake(boost::asio::any_io_executor executor, std::shared_ptr<const lib::AppState> state,
                  std::string inbound_dir, std::vector<GoogleChatMediaRef> refs, GoogleChatEventValues values);

// The task's body, awaitable (tests).
boost::asio::awaitable<void> run_intake(std::shared_ptr<const lib::AppState> state, std::string inbound_dir,
                                        std::vector<GoogleChatMediaRef> refs, GoogleChatEventValues values);

}  // namespace velmar::gateway::adapters::googlechat

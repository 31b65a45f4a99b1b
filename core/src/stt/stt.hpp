// Speech-to-text: audio to a transcript through an outside service's
// "/audio/transcriptions" endpoint, and the echo of transcripts into the chat.
// Nothing here reports an error to its caller: a failure is a log line and no
// transcript. The API key travels only in the request header; a key echoed in
// an error body is replaced by "[redacted]" before the body is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/log/redact.hpp"
#include "core/src/config/config.hpp"

namespace velmar::base::http {
class Client;
}
namespace velmar::core::chat {
class ChatAdapter;
struct ChannelRef;
struct MessageRef;
}  // namespace velmar::core::chat

namespace velmar::core::stt {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::uint64_t kAudioLimit = 26'214'400;      // 25 MiB, declared and downloaded
inline constexpr std::size_t kErrorBodyRead = 65'536;          // of a non-2xx answer
inline constexpr std::size_t kErrorBodyShown = 2'048;
inline constexpr std::size_t kResponseLimit = 1'048'576;       // of a 2xx answer

// The outcome of one audio attachment: its transcript, or none when it failed.
struct EchoEntry {
  std::optional<std::string> transcript;
  friend bool operator==(const EchoEntry&, const EchoEntry&) = default;
};

// base_url without trailing "/" + "/audio/transcriptions".
std::string transcription_url(std::string_view base_url);

// `timeout` bounds the whole request (the media client's 30 s for callers).
Task<std::optional<std::string>> transcribe(base::http::Client& client, config::SttConfig cfg, std::string audio,
                                            std::string filename, std::string mime,
                                            std::chrono::milliseconds timeout);
Task<std::optional<std::string>> download_and_transcribe(base::http::Client& client, std::string url,
                                                         std::string filename, std::string mime,
                                                         std::uint64_t declared_size,
                                                         std::optional<base::log::Secret> bearer,
                                                         config::SttConfig cfg, std::chrono::milliseconds timeout);

// One "> 🎤 ..." line per entry; nullopt for an empty list.
std::optional<std::string> format_echo_message(const std::vector<EchoEntry>& entries);
// Posts the echo (when echo_transcript is on) and one "⚠️" on the user's
// message when any entry failed. Failures are logged, never thrown.
Task<void> post_echo(chat::ChatAdapter& adapter, chat::ChannelRef channel, chat::MessageRef message,
                     config::SttConfig cfg, std::vector<EchoEntry> entries);

// "cut on a character boundary, then …": the log form of an error body, with
// every occurrence of `key` replaced by "[redacted]".
std::string redact_error_body(std::string_view body, std::string_view key);

// Start-up: the WARN for an enabled service reached over plain http:// on a
// host that is not loopback.
void warn_if_plain_http(const config::SttConfig& cfg);
bool is_plain_http_off_loopback(std::string_view base_url);

}  // namespace velmar::core::stt

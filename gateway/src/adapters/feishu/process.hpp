// One Feishu event envelope, from either intake, as a published gateway
// event: the gates, the message-id de-duplication, the bot-turn limit, the
// sender's display name, the media downloads (stored in the inbound store,
// or carried as rejected attachments with their reason) and the publish.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/async/broadcast.hpp"
#include "base/log/redact.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/src/adapters/feishu/event_types.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::feishu {

enum class IntakePath { Webhook, WebSocket };

// Per-kind download limits in bytes.
inline constexpr std::uint64_t kImageLimit = 10'485'760;
inline constexpr std::uint64_t kFileLimit = 524'288;
inline constexpr std::uint64_t kAudioLimit = 26'214'400;

// The file's extension (after its last ".", the whole name without one),
// lower-cased, is one this adapter takes as text.
bool is_feishu_text_extension(std::string_view file_name);

// What the intake hands the processing besides the envelope.
struct ProcessInputs {
  std::shared_ptr<const FeishuAdapter> adapter;
  // Gateway events as JSON text; a send no receiver takes is ignored.
  std::shared_ptr<base::async::BroadcastChannel<std::string>> event_tx;
  std::string inbound_dir;  // where store_media writes
  IntakePath path = IntakePath::Webhook;
};

// Returns when the event is published or dropped; never throws.
boost::asio::awaitable<void> process_message_event(ProcessInputs in, FeishuEventEnvelope envelope);

// The cached name, else the contact lookup's "/data/user/name" (cached
// while fewer than 10,000 names are), else the open_id itself.
boost::asio::awaitable<std::string> resolve_user_name(const FeishuAdapter& adapter, std::string open_id);

// Each yields exactly one attachment, stored or rejected with its reason.
boost::asio::awaitable<schema::Attachment> download_feishu_image(const FeishuAdapter& adapter, Secret token,
                                                                 std::string api_base, std::string inbound_dir,
                                                                 ImageRef ref);
boost::asio::awaitable<schema::Attachment> download_feishu_file(const FeishuAdapter& adapter, Secret token,
                                                                std::string api_base, std::string inbound_dir,
                                                                FileRef ref);
boost::asio::awaitable<schema::Attachment> download_feishu_audio(const FeishuAdapter& adapter, Secret token,
                                                                 std::string api_base, std::string inbound_dir,
                                                                 AudioRef ref);

}  // namespace velmar::gateway::adapters::feishu

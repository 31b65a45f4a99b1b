// The attachment pass of an accepted message: each attachment goes to the
// media operation its kind asks for, one after the other, under the adapter's
// own caps on text files. Every media failure stays with its attachment.
#pragma once

#include <string>
#include <vector>

#include "core/src/acp/protocol.hpp"
#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/discord/model.hpp"
#include "core/src/discord/rest_client.hpp"
#include "core/src/media/media_ops.hpp"
#include "core/src/stt/stt.hpp"

namespace velmar::core::filestore {
class Filestore;
}

namespace velmar::core::discord {

inline constexpr std::uint32_t kMaxTextFiles = 5;
inline constexpr std::uint64_t kInlineTextTotal = 1'048'576;
inline constexpr std::uint64_t kStoreExemptSize = 524'288;

struct AttachmentResult {
  std::vector<acp::ContentBlock> blocks;  // transcripts first, then the rest in order
  std::vector<stt::EchoEntry> echo;       // one per voice attachment sent to speech-to-text
  std::vector<std::string> failed_images;
};

// `store` may be null. `adapter` adds the "🎤" reaction to `message` when
// speech-to-text is off. The arguments must outlive the call.
Task<AttachmentResult> process_attachments(media::MediaOps& media, chat::ChatAdapter& adapter, const Message& message,
                                           const config::SttConfig& stt, const filestore::Filestore* store);

// The warning for images that could not be used, or "" when none failed.
std::string image_warning(const std::vector<std::string>& failed_images);

}  // namespace velmar::core::discord

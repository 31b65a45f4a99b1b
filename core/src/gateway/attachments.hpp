// The attachments of one gateway event become prompt blocks: a refused one a
// note, an image an image block, audio its transcript, a text file a fenced
// block or a file-store link. The conversion never fails the event: every
// problem becomes a log line, a note for the agent or nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/src/acp/protocol.hpp"
#include "core/src/config/config.hpp"
#include "core/src/gateway/wire.hpp"

namespace velmar::core::media {
class MediaOps;
}
namespace velmar::core::filestore {
class Filestore;
}

namespace velmar::core::gateway {

enum class IntakeMode { InProcess, Remote };

// Files named by `path` in process are read only beneath this directory, and
// only up to this size.
inline constexpr std::uint64_t kMaxInboundFileBytes = 67108864;

struct AttachmentInputs {
  IntakeMode mode = IntakeMode::InProcess;
  config::SttConfig stt;
  // The inbound media directory (absolute, not canonicalised). Empty: no
  // path is ever read.
  std::string inbound_dir;
  // Transcription and the file store's upload; null: audio counts as a
  // failed transcription.
  std::shared_ptr<media::MediaOps> media;
  // The shared file store; null without [filestore].
  std::shared_ptr<const filestore::Filestore> filestore;
};

// Text files up to this size are always inlined.
inline constexpr std::uint64_t kInlineTextLimit = 524288;

// The note for an attachment the gateway did not deliver.
std::string refused_note(const GwAttachment& a, std::string_view reason);

// Reads the bytes an in-process attachment names by `path`: absolute, under
// `inbound_dir` by text, opened beneath it without following links, a
// regular file of at most kMaxInboundFileBytes. Throws base::Error. Blocking.
std::string read_inbound_file(std::string_view inbound_dir, std::string_view path);

// Appends zero or one block per attachment, in order.
boost::asio::awaitable<void> convert_gateway_attachments(const std::vector<GwAttachment>& attachments,
                                                         const AttachmentInputs& inputs,
                                                         std::vector<acp::ContentBlock>& blocks);

}  // namespace velmar::core::gateway

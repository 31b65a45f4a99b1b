// The media operations the chat adapters call, behind one small interface so
// an adapter's tests can script them (core/tests/media/recording_media_ops.hpp).
// default_media_ops() forwards to the free functions of media.hpp and stt.hpp
// on the shared media client. Every operation is safe to call from many tasks
// at once and never throws for a bad attachment: its outcome is the value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/chat/chat_adapter.hpp"
#include "core/src/config/config.hpp"
#include "core/src/media/media.hpp"
#include "core/src/stt/stt.hpp"

namespace velmar::core::media {

class MediaOps {
 public:
  virtual ~MediaOps() = default;

  virtual Task<ImageResult> download_and_encode_image(std::string url, std::optional<std::string> mime_hint,
                                                      std::string filename, std::uint64_t declared_size,
                                                      Bearer bearer) = 0;
  // `store` may be null (no [filestore]).
  virtual Task<std::optional<TextFileBlock>> download_and_read_text_file(std::string url, std::string filename,
                                                                         std::uint64_t size, Bearer bearer,
                                                                         const filestore::Filestore* store) = 0;
  virtual Task<std::optional<acp::ContentBlock>> download_and_upload_any_file(
      std::string url, std::optional<std::string> mime, std::string filename, std::uint64_t declared_size,
      Bearer bearer, const filestore::Filestore& store) = 0;
  virtual Task<std::optional<std::string>> download_and_transcribe(std::string url, std::string filename,
                                                                   std::string mime, std::uint64_t declared_size,
                                                                   Bearer bearer, config::SttConfig cfg) = 0;
  virtual Task<std::optional<std::string>> transcribe(config::SttConfig cfg, std::string audio,
                                                      std::string filename, std::string mime) = 0;
  virtual Task<std::optional<TextFileBlock>> upload_bytes_to_filestore_public(std::string filename,
                                                                              std::string body,
                                                                              const filestore::Filestore& store) = 0;
  virtual Task<void> post_echo(chat::ChatAdapter& adapter, chat::ChannelRef channel, chat::MessageRef message,
                               config::SttConfig cfg, std::vector<stt::EchoEntry> entries) = 0;
};

using MediaOpsPtr = std::shared_ptr<MediaOps>;

// The real operations on the shared media client with the product's limits.
MediaOpsPtr default_media_ops();
// Test seam: another client (a loopback CA) and shorter limits. `ctx.client`
// must outlive the object.
MediaOpsPtr make_media_ops(MediaContext ctx);

}  // namespace velmar::core::media

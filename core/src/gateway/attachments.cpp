/*
 * Turns the attachments of a gateway event into prompt blocks, one attachment at a time and in
 * order. Each goes through up to three stages: a refusal is passed on as a note, the bytes are
 * fetched from a path or from base64 data, and the type decides what block they become. Where the
 * bytes may come from depends on the mode: paths are read only in process, and only below the
 * inbound directory. A failed read is carried as error text to the last stage, because the answer
 * to it differs by type.
 */
#include "core/src/gateway/attachments.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/error/error.hpp"
#include "base/fs/open_beneath.hpp"
#include "base/log/log.hpp"
#include "base/text/bytes.hpp"
#include "core/src/media/media.hpp"
#include "core/src/media/media_ops.hpp"

namespace velmar::core::gateway {
namespace {

using base::log::kv;

// What reading the bytes obtained: the bytes, or the error text of the failed read.
struct Obtained {
  // Set but empty for an empty file; after the fetch it is unset only when the read or the
  // decoding failed.
  std::optional<std::string> bytes;
  std::string error;
};

// Limits the note about an unread path to attachments that could have produced a block: audio with
// transcription off would be skipped anyway.
bool makes_block(const GwAttachment& a, const config::SttConfig& stt) {
  return a.type == "image" || a.type == "text_file" || (a.type == "audio" && stt.enabled);
}

}  // namespace

std::string refused_note(const GwAttachment& a, std::string_view reason) {
  return fmt::format("[System: attachment \"{}\" ({}, {}) was not delivered — {}]", a.filename, a.mime_type,
                     base::text::format_bytes(a.size), reason);
}

std::string read_inbound_file(std::string_view inbound_dir, std::string_view path) {
  // The test by text first: absolute and strictly below the directory.
  if (inbound_dir.empty() || path.empty() || path.front() != '/') {
    throw base::Error("path is outside the inbound media directory");
  }
  std::string_view dir = inbound_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // With directory "/in/" trimmed to "/in", "/in/a.png" passes and leaves "a.png", while
  // "/inbox/a" fails because its fourth character is not a slash. The length test comes first: it
  // rules out "/in/" itself and keeps the index path[dir.size()] in range.
  if (path.size() <= dir.size() + 1 || path.substr(0, dir.size()) != dir || path[dir.size()] != '/') {
    throw base::Error("path is outside the inbound media directory");
  }
  const std::string_view rel = path.substr(dir.size() + 1);
  // Comparing text cannot tell where ".." or a link leads; that is left to the open beneath the
  // directory, which also gets the size limit.
  return base::fs::read_regular_beneath(std::string(dir), rel, kMaxInboundFileBytes);
}

boost::asio::awaitable<void> convert_gateway_attachments(const std::vector<GwAttachment>& attachments,
                                                         const AttachmentInputs& inputs,
                                                         std::vector<acp::ContentBlock>& blocks) {
  const bool remote = inputs.mode == IntakeMode::Remote;
  for (const GwAttachment& a : attachments) {
    // A rejection notice is passed on; the file is never read.
    if (a.status) {
      if (remote) {
        VLOG_INFO(kLogTarget, "gateway attachment rejected, forwarding reason to agent", kv("filename", a.filename),
                  kv("mime_type", a.mime_type), kv("size", a.size), kv("reason", *a.status));
      }
      blocks.push_back(acp::ContentBlock::text(refused_note(a, *a.status)));
      continue;
    }

    // The bytes. A remote gateway's path names a file on another host (or
    // one it wants the broker to read): never read it.
    Obtained got;
    // A remote attachment that has data as well as a path is not caught here: its data is used and
    // the path ignored.
    if (remote && a.data.empty() && a.path) {
      VLOG_WARN(kLogTarget, "gateway attachment path ignored in remote mode", kv("filename", a.filename));
      if (makes_block(a, inputs.stt)) {
        blocks.push_back(acp::ContentBlock::text(refused_note(
            a, "security rejected: the remote gateway sent a file path instead of the file's data")));
      }
      continue;
    }
    // In process the path wins over data when both are present.
    if (!remote && a.path) {
      const std::string dir = inputs.inbound_dir;
      const std::string path = *a.path;
      try {
        // File reading blocks, so it runs off the event loop; the lambda owns copies of both
        // strings.
        auto read = [dir, path] { return read_inbound_file(dir, path); };
        got.bytes = co_await base::async::run_blocking(std::move(read));
      } catch (const std::exception& e) {
        got.error = e.what();
      }
    } else if (!a.data.empty()) {
      try {
        auto decoded = base::crypto::base64_decode(a.data);
        got.bytes.emplace(reinterpret_cast<const char*>(decoded.data()), decoded.size());
      } catch (const std::exception& e) {
        got.error = e.what();
      }
    } else {
      // Empty data is the same as none here, so a remote file of zero bytes ends in this branch.
      VLOG_WARN(kLogTarget, "gateway: attachment has no path or data, skipping", kv("filename", a.filename),
                kv("mime", a.mime_type));
      continue;
    }

    // The block, by the attachment's type exactly.
    if (a.type == "image") {
      if (!got.bytes) {
        VLOG_WARN(kLogTarget, "gateway image read failed", kv("filename", a.filename), kv("error", got.error));
        continue;
      }
      // Neither inspected nor resized: the gateway's image goes as it came.
      const base::crypto::ByteView bytes(got.bytes->data(), got.bytes->size());
      blocks.push_back(acp::ContentBlock::image(a.mime_type, base::crypto::base64_encode(bytes)));
    } else if (a.type == "audio") {
      // Tested before the read result, so with transcription off even a failed read adds no block.
      if (!inputs.stt.enabled) {
        if (remote) VLOG_DEBUG(kLogTarget, "audio attachment skipped — STT not enabled", kv("filename", a.filename));
        continue;
      }
      if (!got.bytes) {
        if (remote) VLOG_WARN(kLogTarget, "gateway audio read failed", kv("filename", a.filename), kv("error", got.error));
        blocks.push_back(acp::ContentBlock::text(fmt::format("[Voice message — read failed for {}]", a.filename)));
        continue;
      }
      std::optional<std::string> transcript;
      if (inputs.media) {
        // The bytes are moved away; nothing below may use them.
        transcript = co_await inputs.media->transcribe(inputs.stt, std::move(*got.bytes), a.filename, a.mime_type);
      }
      if (transcript) {
        blocks.push_back(acp::ContentBlock::text("[Voice message transcript]: " + *transcript));
      } else {
        if (remote) VLOG_WARN(kLogTarget, "gateway audio STT failed", kv("filename", a.filename));
        blocks.push_back(
            acp::ContentBlock::text(fmt::format("[Voice message — transcription failed for {}]", a.filename)));
      }
    } else if (a.type == "text_file") {
      if (!got.bytes) {
        if (!remote) {
          VLOG_WARN(kLogTarget, "gateway text_file read failed", kv("filename", a.filename), kv("error", got.error));
        }
        continue;
      }
      // Taken before the upload moves the bytes out, since the refusal text still needs it.
      const std::uint64_t n = got.bytes->size();
      const std::string display = media::display_name(a.filename);
      // At 524288 bytes a file is still inlined, at 524289 it goes to the store. Without a store
      // or media helper larger files are inlined too, in full.
      if (n > kInlineTextLimit && inputs.filestore && inputs.media) {
        auto stored =
            co_await inputs.media->upload_bytes_to_filestore_public(a.filename, std::move(*got.bytes), *inputs.filestore);
        if (stored) {
          blocks.push_back(std::move(stored->block));
        } else {
          VLOG_WARN(kLogTarget, "filestore upload refused; emitting degraded hint", kv("filename", a.filename),
                    kv("size", n));
          // Whole division rounds down: 600000 bytes show as 585 KB.
          blocks.push_back(acp::ContentBlock::text(fmt::format(
              "[File: {}]\nThis file ({} KB) exceeds the configured upload limit and could not be stored.", display,
              n / 1024)));
        }
        continue;
      }
      blocks.push_back(acp::ContentBlock::text(fmt::format("[File: {}]\n```\n{}\n```", display, acp::lossy_utf8(*got.bytes))));
    }
    // Every other type: nothing, and nothing logged.
  }
}

}  // namespace velmar::core::gateway

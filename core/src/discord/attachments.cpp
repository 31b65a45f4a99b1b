#include "core/src/discord/attachments.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/log/redact.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/text.hpp"
#include "base/text/unicode.hpp"

namespace velmar::core::discord {

using base::log::kv;

namespace {

bool is_voice(const std::optional<std::string>& content_type) {
  return content_type && content_type->size() > 5 && content_type->starts_with("audio/");
}

std::string mime_of(const std::string& content_type) {
  const auto semi = content_type.find(';');
  return std::string(base::text::trim(std::string_view(content_type).substr(0, semi)));
}

std::string described(const char* title, const Attachment& a, std::string_view url_suffix) {
  return fmt::format("[{}]\nfilename: {}\ncontent_type: {}\nsize_bytes: {}\nurl: {}{}", title, a.filename,
                     a.content_type.value_or("unknown"), a.size, a.url, url_suffix);
}

}  // namespace

std::string image_warning(const std::vector<std::string>& failed_images) {
  if (failed_images.empty()) return {};
  std::string names;
  for (const auto& n : failed_images) {
    if (!names.empty()) names += ", ";
    std::string quoted = n;
    std::replace(quoted.begin(), quoted.end(), '`', '\'');
    names += "`" + quoted + "`";
  }
  return "⚠️ I couldn't process the image(s) you shared (" + names +
         "). The files may be inaccessible or in an unsupported format (PNG/JPEG/GIF/WebP only).";
}

Task<AttachmentResult> process_attachments(media::MediaOps& media, chat::ChatAdapter& adapter, const Message& message,
                                           const config::SttConfig& stt, const filestore::Filestore* store) {
  AttachmentResult out;
  std::uint32_t text_files = 0;
  std::uint64_t text_total = 0;
  for (const auto& a : message.attachments) {
    if (is_voice(a.content_type)) {
      if (stt.enabled) {
        auto mime = mime_of(*a.content_type);
        media::Bearer anonymous;
        std::optional<std::string> text =
            co_await media.download_and_transcribe(a.url, a.filename, std::move(mime), a.size, anonymous, stt);
        if (text) {
          VLOG_DEBUG(kLogTarget, "voice transcript injected", kv("filename", a.filename), kv("chars", text->size()));
          // Transcripts go before every other block, the latest first.
          out.blocks.insert(out.blocks.begin(), acp::ContentBlock::text("[Voice message transcript]: " + *text));
          out.echo.push_back(stt::EchoEntry{std::move(text)});
        } else {
          VLOG_WARN(kLogTarget, "STT failed for voice attachment", kv("filename", a.filename));
          out.echo.push_back(stt::EchoEntry{std::nullopt});
        }
      } else {
        VLOG_WARN(kLogTarget, "skipping audio attachment (STT disabled)", kv("filename", a.filename));
        try {
          const auto ref = discord_msg_ref(message);
          co_await adapter.add_reaction(ref, "🎤");
        } catch (const base::Error&) {
        }
      }
      continue;
    }
    if (media::is_text_file(a.filename, a.content_type)) {
      if (text_files >= kMaxTextFiles) {
        VLOG_WARN(kLogTarget, "text file count cap reached, skipping", kv("filename", a.filename), kv("count", text_files));
        continue;
      }
      if ((a.size > kStoreExemptSize && store) || text_total + a.size <= kInlineTextTotal) {
        media::Bearer anonymous;
        std::optional<media::TextFileBlock> block =
            co_await media.download_and_read_text_file(a.url, a.filename, a.size, anonymous, store);
        if (block) {
          text_total += block->inlined_bytes;
          ++text_files;
          VLOG_DEBUG(kLogTarget, "adding text file attachment", kv("filename", a.filename));
          out.blocks.push_back(std::move(block->block));
        }
      } else {
        VLOG_WARN(kLogTarget, "text attachments total exceeds 1MB cap, skipping remaining", kv("filename", a.filename),
                  kv("total", text_total));
      }
      continue;
    }
    // The link carries signed query values: logs show it redacted, the agent whole.
    const auto logged_url = base::log::redact_url(a.url);
    media::Bearer anonymous;
    media::ImageResult image =
        co_await media.download_and_encode_image(a.url, a.content_type, a.filename, a.size, anonymous);
    if (auto* block = std::get_if<acp::ContentBlock>(&image)) {
      VLOG_DEBUG(kLogTarget, "adding image attachment", kv("url", logged_url), kv("filename", a.filename));
      out.blocks.push_back(std::move(*block));
      out.blocks.push_back(acp::ContentBlock::text(described("Image attachment", a, " (expires ~24h)")));
      continue;
    }
    const auto& error = std::get<media::MediaFetchError>(image);
    if (error.kind() != media::MediaFetchError::Kind::NotAnImage) {
      VLOG_WARN(kLogTarget, "image attachment failed", kv("url", logged_url), kv("filename", a.filename),
                kv("error", error.message()));
      out.failed_images.push_back(a.filename);
      continue;
    }
    if (media::is_video_file(a.filename, a.content_type)) {
      VLOG_DEBUG(kLogTarget, "adding video attachment link", kv("url", logged_url), kv("filename", a.filename));
      out.blocks.push_back(acp::ContentBlock::text(described("Video attachment", a, "")));
    } else if (store) {
      std::optional<acp::ContentBlock> notice =
          co_await media.download_and_upload_any_file(a.url, a.content_type, a.filename, a.size, anonymous, *store);
      if (notice) out.blocks.push_back(std::move(*notice));
    }
  }
  co_return out;
}

}  // namespace velmar::core::discord

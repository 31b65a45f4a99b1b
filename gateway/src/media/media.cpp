#include "gateway/src/media/media.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "core/src/media/image.hpp"

namespace velmar::gateway::media {
namespace {

constexpr std::array<std::string_view, 31> kTextExtensions = {
    "txt", "csv", "log", "md",  "json", "jsonl", "yaml", "yml", "toml", "xml", "rs",
    "py",  "js",  "ts",  "jsx", "tsx",  "go",    "java", "c",   "cpp",  "h",   "hpp",
    "rb",  "sh",  "bash", "sql", "html", "css",  "ini",  "cfg", "conf"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string format_bytes(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024.0 * 1024.0));
}

std::string audio_extension(std::string_view mime_type) {
  if (contains(mime_type, "mpeg") || contains(mime_type, "mp3")) return "mp3";
  if (contains(mime_type, "m4a") || contains(mime_type, "mp4")) return "m4a";
  return "ogg";
}

bool is_text_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  std::string ext(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

std::variant<CompressedImage, ImageError> resize_and_compress(std::string_view bytes) {
  namespace image = core::media::image;
  const auto format = image::detect_format(bytes);
  if (format == image::Format::Gif) {
    if (bytes.size() > kGifPassThroughLimit) {
      return ImageError{fmt::format("GIF exceeds the {}-byte pass-through limit", kGifPassThroughLimit)};
    }
    return CompressedImage{std::string(bytes), "image/gif"};
  }
  if (format != image::Format::Jpeg && format != image::Format::Png && format != image::Format::Webp) {
    return ImageError{"unsupported image format"};
  }
  try {
    image::init_vips();
    return CompressedImage{image::to_jpeg(bytes, kMaxSide), "image/jpeg"};
  } catch (const base::Error& e) {
    return ImageError{e.message()};
  }
}

}  // namespace velmar::gateway::media

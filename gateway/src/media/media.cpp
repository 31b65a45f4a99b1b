/*
 * Applies this gateway's limits to the shared media core and picks file extensions for audio.
 * Image errors come back as values rather than exceptions.
 */
#include "gateway/src/media/media.hpp"

#include <span>

#include "base/error/error.hpp"
#include "core/src/media/image.hpp"
#include "core/src/media/media.hpp"

namespace velmar::gateway::media {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string audio_extension(std::string_view mime_type) {
  // The first match wins: "audio/mpeg" gives mp3, "audio/mp4" gives m4a, and an unknown or empty
  // type falls through to ogg.
  if (contains(mime_type, "mpeg") || contains(mime_type, "mp3")) return "mp3";
  if (contains(mime_type, "m4a") || contains(mime_type, "mp4")) return "m4a";
  return "ogg";
}

bool is_text_extension(std::string_view file_name) {
  // A view of the table's first entries only, so the shared extensions must stay at its front.
  const std::span<const std::string_view> shared(core::media::kTextExtensions.data(),
                                                 core::media::kSharedTextExtensions);
  return core::media::has_text_extension(file_name, shared);
}

std::string_view media_kind_name(MediaKind kind) noexcept { return kind == MediaKind::Image ? "Image" : "Audio"; }

std::variant<CompressedImage, ImageError> resize_and_compress(std::string_view bytes, GifPolicy gifs) {
  namespace image = core::media::image;
  image::ShrinkRules rules{kMaxSide, kGifPassThroughLimit};
  if (gifs == GifPolicy::PassEvery) rules.gif_pass_through_limit.reset();
  try {
    // Inside the try, so a base::Error from initialisation also becomes an ImageError; other
    // exception types still reach the caller.
    image::init_vips();
    auto shrunk = image::shrink(bytes, rules);
    return CompressedImage{std::move(shrunk.bytes), std::move(shrunk.mime_type)};
  } catch (const base::Error& e) {
    return ImageError{e.message()};
  }
}

}  // namespace velmar::gateway::media

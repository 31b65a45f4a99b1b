// The webhook platforms' media rules over the one media core of
// core/src/media (the chat adapters call the same core with theirs): audio
// and text-file extensions, and the inbound image shrink. Sizes for people
// are base/text's `format_bytes`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace velmar::gateway::media {

// "mp3", "m4a" or "ogg" from case-sensitive substring tests on the MIME type.
std::string audio_extension(std::string_view mime_type);

// The part after the last "." (the whole name without one), lower-cased, is
// one of the 31 text extensions every platform shares.
bool is_text_extension(std::string_view file_name);

// Largest side of a shrunk image; GIFs pass through up to this many bytes.
inline constexpr std::uint32_t kMaxSide = 1200;
inline constexpr std::uint64_t kGifPassThroughLimit = 5'242'880;

// What a downloaded file is taken for; log fields show "Image" or "Audio".
enum class MediaKind { Image, Audio };
std::string_view media_kind_name(MediaKind kind) noexcept;

// How the image routine treats GIFs (by their magic "GIF87a" or "GIF89a"):
// passed on unchanged up to 5 MiB and a larger one refused (the default), or
// every GIF passed on unchanged whatever its size. Neither decodes a GIF.
enum class GifPolicy { PassUpTo5MiB, PassEvery };

struct CompressedImage {
  std::string bytes;
  std::string mime_type;
};
struct ImageError {
  std::string text;
};

// The image core with these rules: a GIF comes back unchanged under the GIF
// policy and is never decoded; JPEG, PNG and WebP become a JPEG of at most
// 1200 pixels a side (quality 75); anything else, a bomb or a GIF the policy
// refuses gets its error text. CPU-bound and blocking: call it as an image
// job (core/src/media/image.hpp).
std::variant<CompressedImage, ImageError> resize_and_compress(std::string_view bytes,
                                                              GifPolicy gifs = GifPolicy::PassUpTo5MiB);

}  // namespace velmar::gateway::media

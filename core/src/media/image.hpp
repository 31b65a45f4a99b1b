// The image wrapper on libvips, shared by the media path and the gateway's
// attachment conversion: format detection from magic bytes, the one loader
// call per format (PNG, JPEG, GIF, WebP; first frame or page only), the
// decoder cap checked from the header before any pixel is decoded, the
// 1200-pixel fit, the conversions for JPEG and the JPEG settings.
//
// Every call decodes in the calling thread: run them as image jobs
// (run_image_job), at most one per core, on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"

namespace velmar::core::media::image {

enum class Format { None, Png, Jpeg, Gif, Webp, Bmp, Tiff, Ico, Other };
Format detect_format(std::string_view bytes) noexcept;
// PNG, JPEG, GIF or WebP: the formats that may reach a decoder.
bool is_supported(Format f) noexcept;

// width × height × bands × bytes per sample above this is refused unopened.
inline constexpr std::uint64_t kDecoderCap = 536'870'912;

// Process-wide set-up, once, before the first image job (idempotent).
void init_vips();

struct Size {
  std::uint32_t width;
  std::uint32_t height;
  friend bool operator==(const Size&, const Size&) = default;
};
// The output size for an image whose longer side passes `max_side`: the box
// trunc(side · max_side / longer), a box side of 0 counting as 1, the smaller
// ratio as scale, each side rounded half away from zero and at least 1.
// Sizes within `max_side` come back unchanged.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side);

// Header facts of a supported image (no pixel decoded). Throws base::Error
// ("image too large to decode: {w}x{h}" past the cap, the library's text
// otherwise).
Size probe(std::string_view bytes);
// Decodes the first GIF frame; throws base::Error ("GIF has no frames", the
// decoder cap text, the library's text).
void decode_gif_first_frame(std::string_view bytes);
// Decode, fit within `max_side` (Lanczos3, no pre-shrink), drop alpha,
// 16-bit and CMYK to 8-bit sRGB or grey, then a baseline JPEG at Q 75 without
// chroma subsampling or metadata. Throws base::Error with the library's text.
std::string to_jpeg(std::string_view bytes, std::uint32_t max_side);

// What one platform asks of an inbound image before it reaches a prompt.
struct ShrinkRules {
  std::uint32_t max_side = 1200;
  // GIFs (by their magic) are passed on unchanged and never decoded up to
  // this many bytes, and a larger one is refused; nullopt: at any size.
  std::optional<std::uint64_t> gif_pass_through_limit;
};
struct ShrunkImage {
  std::string bytes;
  std::string mime_type;  // "image/gif" or "image/jpeg"
};
// The one image core of the chat adapters and the webhook platforms: a GIF
// passes through under the rules ("GIF exceeds the {limit}-byte
// pass-through limit" past its limit); PNG, JPEG and WebP become to_jpeg
// within `max_side`; anything else is "unsupported image format". Throws
// base::Error (those texts, the library's). Decodes: run it as an image job.
ShrunkImage shrink(std::string_view bytes, const ShrinkRules& rules);

// At most one image job per core at a time.
base::async::Semaphore& image_jobs();

template <class F>
auto run_image_job(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  auto permit = co_await image_jobs().acquire(1);
  co_return co_await base::async::run_blocking(std::move(f));
}

}  // namespace velmar::core::media::image

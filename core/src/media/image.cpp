#include "core/src/media/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <vips/vips.h>

#include "base/dl/library.hpp"
#include "base/error/error.hpp"

namespace velmar::core::media::image {

namespace {

// Every libvips and GLib call this file makes, by name.
#define VELMAR_VIPS_FNS(X) \
  X(g_object_unref) X(g_free) X(vips_error_buffer) X(vips_error_clear) X(vips_pngload_buffer) \
  X(vips_jpegload_buffer) X(vips_gifload_buffer) X(vips_webpload_buffer) X(vips_image_get_width) \
  X(vips_image_get_height) X(vips_image_get_bands) X(vips_image_get_format) X(vips_format_sizeof) \
  X(vips_version) X(vips_init) X(vips_block_untrusted_set) X(vips_cache_set_max) \
  X(vips_concurrency_set) X(vips_avg) X(vips_image_hasalpha) X(vips_extract_band) \
  X(vips_image_get_interpretation) X(vips_colourspace) X(vips_cast_uchar) X(vips_resize) \
  X(vips_jpegsave_buffer)

// libvips and the libraries it pulls in (about sixty, GLib, Cairo, Pango,
// HDF5 and the format codecs among them) are opened on the first image, not
// at program start: mapping and relocating them was most of the broker's
// start-up time and a third of its idle resident memory.
struct Vips {
#define VELMAR_VIPS_FN(name) decltype(&::name) name = nullptr;
  VELMAR_VIPS_FNS(VELMAR_VIPS_FN)
#undef VELMAR_VIPS_FN
};

const Vips& lib() {
  static const Vips v = [] {
    const std::string soname = fmt::format("libvips.so.{}", VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE);
    const base::dl::Library vips(soname.c_str(), "libvips");
    Vips t;
#define VELMAR_VIPS_FN(name) t.name = vips.function<decltype(&::name)>(#name);
    VELMAR_VIPS_FNS(VELMAR_VIPS_FN)
#undef VELMAR_VIPS_FN
    return t;
  }();
  return v;
}

// Owns one VipsImage reference.
class Img {
 public:
  Img() = default;
  explicit Img(VipsImage* p) : p_(p) {}
  Img(Img&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Img& operator=(Img&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Img() { reset(); }
  VipsImage* get() const { return p_; }
  VipsImage** out() {
    reset();
    return &p_;
  }

 private:
  void reset() {
    if (p_) lib().g_object_unref(p_);
    p_ = nullptr;
  }
  VipsImage* p_ = nullptr;
};

// The library's error text, cleared for the next call.
[[noreturn]] void fail_vips(std::string_view fallback) {
  std::string text = lib().vips_error_buffer();
  lib().vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = std::string(fallback);
  throw base::Error(std::move(text));
}

bool starts_with(std::string_view b, std::string_view sig) { return b.size() >= sig.size() && b.substr(0, sig.size()) == sig; }

// Opens the matching loader (header only; pixels decode lazily) and checks
// the decoder cap. `bytes` must outlive the image.
Img open_checked(std::string_view bytes, bool fail_on_error) {
  init_vips();
  Img img;
  const void* data = bytes.data();
  const std::size_t len = bytes.size();
  const VipsFailOn fail = fail_on_error ? VIPS_FAIL_ON_ERROR : VIPS_FAIL_ON_NONE;
  int rc = -1;
  switch (detect_format(bytes)) {
    case Format::Png:
      rc = lib().vips_pngload_buffer(const_cast<void*>(data), len, img.out(), "fail_on", fail, nullptr);
      break;
    case Format::Jpeg:
      rc = lib().vips_jpegload_buffer(const_cast<void*>(data), len, img.out(), "fail_on", fail, nullptr);
      break;
    case Format::Gif:
      rc = lib().vips_gifload_buffer(const_cast<void*>(data), len, img.out(), "page", 0, "n", 1, "fail_on", fail, nullptr);
      break;
    case Format::Webp:
      rc = lib().vips_webpload_buffer(const_cast<void*>(data), len, img.out(), "page", 0, "n", 1, "fail_on", fail, nullptr);
      break;
    default:
      throw base::Error("unsupported image format");
  }
  if (rc != 0) fail_vips("image could not be opened");
  VipsImage* im = img.get();
  const auto w = static_cast<std::uint64_t>(lib().vips_image_get_width(im));
  const auto h = static_cast<std::uint64_t>(lib().vips_image_get_height(im));
  const auto bands = static_cast<std::uint64_t>(lib().vips_image_get_bands(im));
  const auto sample = static_cast<std::uint64_t>(lib().vips_format_sizeof(lib().vips_image_get_format(im)));
  // Computed in long double so absurd headers cannot wrap around.
  const long double need = static_cast<long double>(w) * h * bands * sample;
  if (need > static_cast<long double>(kDecoderCap)) {
    throw base::Error(fmt::format("image too large to decode: {}x{}", w, h));
  }
  return img;
}

}  // namespace

Format detect_format(std::string_view b) noexcept {
  if (b.empty()) return Format::None;
  if (starts_with(b, "\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts_with(b, "\xff\xd8\xff")) return Format::Jpeg;
  if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a")) return Format::Gif;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::Webp;
  if (starts_with(b, "BM")) return Format::Bmp;
  if (starts_with(b, std::string_view("II*\0", 4)) || starts_with(b, std::string_view("MM\0*", 4))) return Format::Tiff;
  if (starts_with(b, std::string_view("\0\0\1\0", 4))) return Format::Ico;
  return Format::None;
}

bool is_supported(Format f) noexcept {
  return f == Format::Png || f == Format::Jpeg || f == Format::Gif || f == Format::Webp;
}

void init_vips() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Vips& v = lib();
    // The check VIPS_INIT makes, through the opened library.
    if (v.vips_version(3) - v.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
      throw base::Error("libvips could not start: ABI mismatch");
    }
    if (v.vips_init("velmar") != 0) fail_vips("libvips could not start");
    // Loaders marked untrusted (ImageMagick, PDF, SVG, ...) never run; only
    // the four loaders named above are ever called anyway.
    v.vips_block_untrusted_set(TRUE);
    v.vips_cache_set_max(0);
    v.vips_concurrency_set(1);  // each job already has a blocking-pool thread
  });
}

Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
  if (width <= max_side && height <= max_side) return {width, height};
  const double w = width, h = height;
  const double s = static_cast<double>(max_side) / std::max(w, h);
  auto box = [](double v) {
    const double t = std::trunc(v);
    const double c = std::clamp(t, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    return std::max(1.0, c);  // a side rounding to 0 counts as 1
  };
  const double bw = box(w * s), bh = box(h * s);
  const double scale = std::min(bw / w, bh / h);
  auto side = [&](double v) {
    const double r = std::round(v * scale);  // halves away from zero
    return static_cast<std::uint32_t>(std::max(1.0, r));
  };
  return {side(w), side(h)};
}

Size probe(std::string_view bytes) {
  Img img = open_checked(bytes, false);
  return {static_cast<std::uint32_t>(lib().vips_image_get_width(img.get())),
          static_cast<std::uint32_t>(lib().vips_image_get_height(img.get()))};
}

void decode_gif_first_frame(std::string_view bytes) {
  Img img = open_checked(bytes, true);
  if (lib().vips_image_get_height(img.get()) <= 0) throw base::Error("GIF has no frames");
  double avg = 0;
  if (lib().vips_avg(img.get(), &avg, nullptr) != 0) fail_vips("GIF frame could not be decoded");
}

std::string to_jpeg(std::string_view bytes, std::uint32_t max_side) {
  Img img = open_checked(bytes, false);
  VipsImage* cur = img.get();
  Img step;

  auto replace = [&](Img next) {
    step = std::move(next);
    cur = step.get();
  };

  // Alpha is dropped, never blended: hidden pixels keep their colour.
  if (lib().vips_image_hasalpha(cur)) {
    Img out;
    if (lib().vips_extract_band(cur, out.out(), 0, "n", lib().vips_image_get_bands(cur) - 1, nullptr) != 0) fail_vips("extract_band failed");
    replace(std::move(out));
  }
  const VipsInterpretation interp = lib().vips_image_get_interpretation(cur);
  const bool grey = lib().vips_image_get_bands(cur) < 3 && interp != VIPS_INTERPRETATION_CMYK;
  if (interp == VIPS_INTERPRETATION_CMYK || lib().vips_image_get_format(cur) != VIPS_FORMAT_UCHAR ||
      (lib().vips_image_get_bands(cur) > 3)) {
    Img out;
    const VipsInterpretation to = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    if (lib().vips_colourspace(cur, out.out(), to, nullptr) != 0) fail_vips("colourspace conversion failed");
    replace(std::move(out));
  }
  if (lib().vips_image_get_format(cur) != VIPS_FORMAT_UCHAR) {
    Img out;
    if (lib().vips_cast_uchar(cur, out.out(), nullptr) != 0) fail_vips("cast failed");
    replace(std::move(out));
  }
  if (lib().vips_image_get_bands(cur) > 3) {
    Img out;
    if (lib().vips_extract_band(cur, out.out(), 0, "n", 3, nullptr) != 0) fail_vips("extract_band failed");
    replace(std::move(out));
  }

  const auto w = static_cast<std::uint32_t>(lib().vips_image_get_width(cur));
  const auto h = static_cast<std::uint32_t>(lib().vips_image_get_height(cur));
  const Size target = fit_within(w, h, max_side);
  if (target.width != w || target.height != h) {
    Img out;
    const double hs = static_cast<double>(target.width) / w;
    const double vs = static_cast<double>(target.height) / h;
    if (lib().vips_resize(cur, out.out(), hs, "vscale", vs, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr) != 0) {
      fail_vips("resize failed");
    }
    replace(std::move(out));
    // The size from the formula is the contract; the library rounds its own way.
    const auto got_w = static_cast<std::uint32_t>(lib().vips_image_get_width(cur));
    const auto got_h = static_cast<std::uint32_t>(lib().vips_image_get_height(cur));
    if (got_w != target.width || got_h != target.height) {
      throw base::Error(fmt::format("resize produced {}x{} instead of {}x{}", got_w, got_h, target.width,
                                    target.height));
    }
  }

  void* buf = nullptr;
  std::size_t len = 0;
  if (lib().vips_jpegsave_buffer(cur, &buf, &len, "Q", 75, "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, "optimize_coding",
                           FALSE, "interlace", FALSE, "trellis_quant", FALSE, "overshoot_deringing", FALSE,
                           "optimize_scans", FALSE, "quant_table", 0, "strip", TRUE, nullptr) != 0) {
    fail_vips("JPEG encoding failed");
  }
  std::string result(static_cast<const char*>(buf), len);
  lib().g_free(buf);
  return result;
}

ShrunkImage shrink(std::string_view bytes, const ShrinkRules& rules) {
  const Format format = detect_format(bytes);
  if (format == Format::Gif) {
    if (rules.gif_pass_through_limit && bytes.size() > *rules.gif_pass_through_limit) {
      throw base::Error(fmt::format("GIF exceeds the {}-byte pass-through limit", *rules.gif_pass_through_limit));
    }
    return ShrunkImage{std::string(bytes), "image/gif"};
  }
  if (!is_supported(format)) throw base::Error("unsupported image format");
  return ShrunkImage{to_jpeg(bytes, rules.max_side), "image/jpeg"};
}

base::async::Semaphore& image_jobs() {
  static base::async::Semaphore sem(std::max(1u, std::thread::hardware_concurrency()));
  return sem;
}

}  // namespace velmar::core::media::image

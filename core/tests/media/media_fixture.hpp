// Shared set-up of the media tests: a runtime, a media-policy client that
// trusts the test CA, short limits, captured log lines, and image fixtures
// made with libvips at test time.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/log/log.hpp"
#include "core/src/media/image.hpp"
#include "core/src/media/media.hpp"
#include "test/support/tls.hpp"

namespace velmar::core::media::testing {

// Captures log lines for as long as it lives. The logger is given the address of lines_, so one
// instance should be active at a time: a second would redirect the capture, and its destructor
// would end it.
class Logs {
 public:
  Logs() {
    base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=debug,velmar=info")});
    base::log::set_capture(&lines_);
  }
  ~Logs() { base::log::set_capture(nullptr); }
  // A copy would own a separate vector that the logger does not write to, and destroying it would
  // stop the capture for the original.
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;
  // Lines holding every one of the given texts.
  std::size_t count(std::initializer_list<std::string_view> parts) const {
    std::size_t n = 0;
    for (const auto& line : lines_) {
      // Starts true, so an empty list matches every line. All texts must occur in the same line;
      // two texts spread over two lines count as 0.
      bool all = true;
      for (auto p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }
  std::string all() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

// A generated image saved in the given format ("png", "gif", "webp", "jpg").
inline std::string make_image(int width, int height, int bands, std::string_view format,
                              VipsBandFormat sample = VIPS_FORMAT_UCHAR) {
  // Must come before the first libvips call, so tests may use this helper without set-up of their
  // own.
  image::init_vips();
  VipsImage* base = nullptr;
  // A gradient, so resampling has something to do.
  if (vips_xyz(&base, width, height, nullptr) != 0) throw std::runtime_error(vips_error_buffer());
  VipsImage* band = nullptr;
  // Band 0 of vips_xyz is the x coordinate, giving a left-to-right gradient.
  vips_extract_band(base, &band, 0, nullptr);
  g_object_unref(base);
  VipsImage* img = nullptr;
  // The same band repeated, so every channel, alpha included, holds equal values.
  std::vector<VipsImage*> parts(bands, band);
  vips_bandjoin(parts.data(), &img, bands, nullptr);
  g_object_unref(band);
  VipsImage* cast = nullptr;
  // Casting to 8 bits clips, so columns past 255 are all 255.
  vips_cast(img, &cast, sample, nullptr);
  g_object_unref(img);
  if (sample == VIPS_FORMAT_USHORT) {
    VipsImage* tagged = nullptr;
    vips_copy(cast, &tagged, "interpretation", bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16,
              nullptr);
    g_object_unref(cast);
    // cast owns whichever image is current, so the single unref below covers both paths.
    cast = tagged;
  }
  void* buf = nullptr;
  size_t len = 0;
  // Stays -1 for an unknown format name, which then throws like a failed save.
  int rc = -1;
  if (format == "png") rc = vips_pngsave_buffer(cast, &buf, &len, "compression", 1, nullptr);
  if (format == "gif") rc = vips_gifsave_buffer(cast, &buf, &len, nullptr);
  if (format == "webp") rc = vips_webpsave_buffer(cast, &buf, &len, nullptr);
  if (format == "jpg") rc = vips_jpegsave_buffer(cast, &buf, &len, nullptr);
  g_object_unref(cast);
  if (rc != 0) throw std::runtime_error(vips_error_buffer());
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Width, height and bands of an encoded image.
struct Shape {
  int width, height, bands;
  friend bool operator==(const Shape&, const Shape&) = default;
};
inline Shape shape_of(const std::string& bytes) {
  // libvips does not copy the buffer, so bytes must outlive img; it is released before returning.
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  // An unreadable image compares unequal to any real shape, so the caller's EXPECT_EQ fails
  // instead of crashing.
  if (!img) return {0, 0, 0};
  Shape s{vips_image_get_width(img), vips_image_get_height(img), vips_image_get_bands(img)};
  g_object_unref(img);
  return s;
}

class MediaTest : public ::testing::Test {
 protected:
  MediaTest() {
    ctx_.client = &client_;
    ctx_.timings = MediaTimings{std::chrono::milliseconds(30000), std::chrono::milliseconds(30000),
                                std::chrono::milliseconds(30000)};
  }
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt_.block_on(std::move(body));
  }

  // Order matters: client_ needs the executor of rt_, so the runtime is built first and destroyed
  // after it. logs_ comes last and is the first to go, detaching the capture before the others
  // shut down.
  base::async::Runtime rt_{2};
  base::http::Client client_{rt_.executor(), base::http::Client::Options{.ca_file = velmar::test::test_pki().ca_cert,
                                                                           .user_agent = "",
                                                                           .default_accept = false}};
  MediaContext ctx_;
  Logs logs_;
};

}  // namespace velmar::core::media::testing

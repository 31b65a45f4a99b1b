// A program that does not link libvips, as the broker does not: the library
// stays unmapped until the first image, and that image then converts.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/src/media/image.hpp"

// The leak checker's tracer faults while it scans the threads of a libvips
// opened with dlopen (seen under the address sanitizer at this program's
// exit, after every test passed). This program checks loading, not leaks; the
// image code's leaks are checked by the media tests, which link libvips.
extern "C" int __lsan_is_turned_off();
extern "C" int __lsan_is_turned_off() { return 1; }

namespace velmar::core::media::image {
namespace {

bool libvips_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find("/libvips.so") != std::string::npos;
}

// A 3×2 RGB PNG, written out so that this program needs no encoder.
constexpr std::string_view kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\x12\x16\xf1\x4d\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\x38\xc1\xc5\x05\x41\x0c\x70\x16\x00\x38"
    "\x18\x05\x29\x06\x8a\xf6\x94\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

TEST(LazyVips, UnmappedUntilTheFirstImageThenConverts) {
  // Linking libvips into the program again would map it here already.
  ASSERT_FALSE(libvips_mapped());
  // Format sniffing and sizing need no decoder.
  EXPECT_EQ(detect_format(kPng), Format::Png);
  EXPECT_EQ(fit_within(4000, 3000, 1200), (Size{1200, 900}));
  ASSERT_FALSE(libvips_mapped());

  init_vips();
  EXPECT_TRUE(libvips_mapped());
  EXPECT_EQ(probe(kPng), (Size{3, 2}));
  const std::string jpeg = to_jpeg(kPng, 1200);
  ASSERT_GE(jpeg.size(), 3u);
  EXPECT_EQ(jpeg.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(probe(jpeg), (Size{3, 2}));
  // A library error still comes back as its text after the lazy load.
  EXPECT_THROW(probe(kPng.substr(0, 40)), base::Error);
}

}  // namespace
}  // namespace velmar::core::media::image

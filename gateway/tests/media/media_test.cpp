// The media helpers' boundaries, and the image shrink against images that
// libvips makes here and decodes again.
#include "gateway/src/media/media.hpp"

#include <vips/vips.h>

#include <gtest/gtest.h>

#include "core/src/media/image.hpp"

namespace velmar::gateway::media {
namespace {

// Matching is by substring, and the first hit wins: "video/mp4; mpeg" contains both mp4 and mpeg
// but gives mp3. Whatever matches nothing, including upper case and an empty type, falls back to
// ogg.
TEST(MediaHelpers, AudioExtensionTestsInOrderAndCaseSensitively) {
  const std::pair<const char*, const char*> cases[] = {
      {"audio/mpeg", "mp3"},        {"audio/mp3", "mp3"},   {"audio/mp4", "m4a"},
      {"audio/x-m4a", "m4a"},       {"audio/ogg; codecs=opus", "ogg"}, {"AUDIO/MPEG", "ogg"},
      {"", "ogg"},                  {"video/mp4; mpeg", "mp3"},  // "mpeg" is tested first
  };
  for (const auto& [mime, want] : cases) EXPECT_EQ(audio_extension(mime), want) << mime;
}

// The extension is compared without regard to case. A name without a dot is taken whole, so "json"
// passes and "Makefile" does not; "a.tar.gz" is judged by "gz" alone.
TEST(MediaHelpers, TextExtensionIsThePartAfterTheLastDot) {
  const std::pair<const char*, bool> cases[] = {
      {"notes.TXT", true}, {"a.tar.gz", false}, {"Makefile", false}, {"json", true},
      {"trailing.", false}, {"x.conf", true},   {"x.jsonl", true},  {"x.exe", false},
      // The chat adapters' seven further extensions are not the webhook platforms'.
      {"x.zsh", false},     {"x.env", false},   {"x.SCSS", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_text_extension(name), want) << name;
}

// An image of w × h made by libvips and saved by the named saver.
std::string make_image(int w, int h, const char* saver, int bands = 3) {
  // libvips has to be initialised before its first operation, and `decode` relies on this call
  // having run.
  core::media::image::init_vips();
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, w, h, "bands", bands, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  // Stays -1 for a saver name that matches none of the branches, so the check below fails.
  int rc = -1;
  if (std::string_view(saver) == "jpeg") rc = vips_jpegsave_buffer(black, &buf, &len, nullptr);
  // Low compression effort keeps the very large images quick to write.
  if (std::string_view(saver) == "png") rc = vips_pngsave_buffer(black, &buf, &len, "compression", 1, nullptr);
  if (std::string_view(saver) == "webp") rc = vips_webpsave_buffer(black, &buf, &len, nullptr);
  if (std::string_view(saver) == "gif") rc = vips_gifsave_buffer(black, &buf, &len, nullptr);
  g_object_unref(black);
  EXPECT_EQ(rc, 0) << vips_error_buffer();
  // The saver hands over a buffer that the caller must release with `g_free`, so the bytes are
  // copied out first.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// `loader` is the name of the libvips loader that read the bytes, and so tells their real format.
struct Decoded {
  int width, height;
  std::string loader;
};
Decoded decode(const std::string& bytes) {
  // libvips picks the loader from the bytes themselves. The image refers to the caller's buffer
  // without copying it, so `bytes` must live until the unref below.
  VipsImage* im = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  EXPECT_NE(im, nullptr) << vips_error_buffer();
  if (!im) return {0, 0, ""};
  const char* loader = nullptr;
  vips_image_get_string(im, VIPS_META_LOADER, &loader);
  // The loader string belongs to the image, so it is copied into the result before the unref.
  Decoded d{vips_image_get_width(im), vips_image_get_height(im), loader ? loader : ""};
  g_object_unref(im);
  return d;
}

TEST(ResizeAndCompress, SizesFollowTheFormulaAndEveryOutputIsAJpeg) {
  struct Case {
    int w, h;
    const char* saver;
    int want_w, want_h;
  };
  // The longer side is brought down to 1,200 and smaller images are not enlarged. For 1201 × 10
  // the height bound is 10 × 1200 / 1201 = 9.99, cut to 9; the ratio 9/10 is then the smaller one,
  // and 1201 × 0.9 = 1080.9 rounds to 1081. For 4000 × 3 the bound 0.9 is cut to 0 and raised to
  // 1, so the width's ratio 0.3 decides.
  const Case cases[] = {
      {4000, 3000, "jpeg", 1200, 900},  {1920, 1080, "png", 1200, 675}, {1200, 1200, "png", 1200, 1200},
      {1201, 10, "png", 1081, 9},       // the cut-off bound 9 decides the ratio
      {4000, 3, "webp", 1200, 1},       // a bound of 0 counts as 1
      {300, 200, "webp", 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " " + c.saver);
    auto r = resize_and_compress(make_image(c.w, c.h, c.saver));
    // The message is evaluated only on failure, when the variant does hold the error; otherwise
    // `std::get` would throw.
    ASSERT_TRUE(std::holds_alternative<CompressedImage>(r)) << std::get<ImageError>(r).text;
    const auto& out = std::get<CompressedImage>(r);
    EXPECT_EQ(out.mime_type, "image/jpeg");
    auto d = decode(out.bytes);
    // Holds for the images that keep their size as well: a 300 × 200 WebP still comes out as a
    // JPEG.
    EXPECT_EQ(d.loader, "jpegload_buffer");
    EXPECT_EQ(d.width, c.want_w);
    EXPECT_EQ(d.height, c.want_h);
  }
}

TEST(ResizeAndCompress, GifsPassThroughUpToTheLimitAndAreNeverDecoded) {
  const std::string gif = make_image(40, 30, "gif", 1);
  // The resize below must pad the GIF, not cut it, which needs the original to be shorter than the
  // limit.
  ASSERT_LT(gif.size(), kGifPassThroughLimit);
  std::string at_limit = gif;
  at_limit.resize(kGifPassThroughLimit, '\0');  // padding after the trailer
  auto r = resize_and_compress(at_limit);
  ASSERT_TRUE(std::holds_alternative<CompressedImage>(r));
  EXPECT_EQ(std::get<CompressedImage>(r).mime_type, "image/gif");
  EXPECT_EQ(std::get<CompressedImage>(r).bytes, at_limit);

  // One byte past the limit, 5,242,881 in all, turns the pass into an error: the limit itself is
  // still allowed.
  at_limit.push_back('\0');
  r = resize_and_compress(at_limit);
  ASSERT_TRUE(std::holds_alternative<ImageError>(r));
  EXPECT_EQ(std::get<ImageError>(r).text, "GIF exceeds the 5242880-byte pass-through limit");

  // A GIF magic over another format's body is passed on as it is.
  std::string disguised = "GIF89a" + make_image(10, 10, "png").substr(6);
  // The six magic bytes alone decide: the PNG data behind them is neither decoded nor turned into
  // a JPEG.
  r = resize_and_compress(disguised);
  ASSERT_TRUE(std::holds_alternative<CompressedImage>(r));
  EXPECT_EQ(std::get<CompressedImage>(r).bytes, disguised);
}

TEST(ResizeAndCompress, ThePassEveryPolicyPassesLargeGifsAndStillShrinksTheRest) {
  // An 8 MB GIF: its magic and a real image, padded after the trailer.
  std::string large = make_image(40, 30, "gif", 1);
  large.resize(8'000'000, '\0');
  auto r = resize_and_compress(large, GifPolicy::PassEvery);
  ASSERT_TRUE(std::holds_alternative<CompressedImage>(r)) << "a GIF over 5 MiB refused under the pass-every policy";
  EXPECT_EQ(std::get<CompressedImage>(r).mime_type, "image/gif");
  EXPECT_EQ(std::get<CompressedImage>(r).bytes, large) << "the GIF changed on its way through";
  // The same bytes without the policy argument, to show that the limit is still the default.
  r = resize_and_compress(large);
  ASSERT_TRUE(std::holds_alternative<ImageError>(r)) << "the default policy lost its 5 MiB limit";
  EXPECT_EQ(std::get<ImageError>(r).text, "GIF exceeds the 5242880-byte pass-through limit");
  std::string gif87 = "GIF87a" + large.substr(6, 100);
  // Only 106 bytes, cut off from the padded GIF, pass unchanged, so the policy does not check that
  // a GIF is complete.
  r = resize_and_compress(gif87, GifPolicy::PassEvery);
  ASSERT_TRUE(std::holds_alternative<CompressedImage>(r)) << "the GIF87a magic not known";
  EXPECT_EQ(std::get<CompressedImage>(r).bytes, gif87);

  r = resize_and_compress(make_image(3000, 2000, "jpeg"), GifPolicy::PassEvery);
  ASSERT_TRUE(std::holds_alternative<CompressedImage>(r));
  const auto d = decode(std::get<CompressedImage>(r).bytes);
  // 3000 × 2000 is scaled by 0.4 to 1200 × 800, just as under the default policy.
  EXPECT_EQ(d.width, 1200) << "the policy changed the shrink of other formats";
  EXPECT_EQ(d.height, 800);
  r = resize_and_compress("not an image", GifPolicy::PassEvery);
  ASSERT_TRUE(std::holds_alternative<ImageError>(r));
  EXPECT_EQ(std::get<ImageError>(r).text, "unsupported image format");
}

TEST(MediaHelpers, MediaKindNamesAsLogFieldsShowThem) {
  EXPECT_EQ(media_kind_name(MediaKind::Image), "Image");
  EXPECT_EQ(media_kind_name(MediaKind::Audio), "Audio");
}

TEST(ResizeAndCompress, BombsAndUnknownFormatsGetTheirTexts) {
  // Refused from the header: 30000 × 30000 × 3 bytes passes the decoder cap.
  auto bomb = resize_and_compress(make_image(30000, 30000, "png", 1));
  // A single band of zeros compresses well, so a modest file can claim 900 million pixels, or 2.7
  // billion bytes at three per pixel. The size of the input therefore says little about the cost
  // of decoding it.
  ASSERT_TRUE(std::holds_alternative<ImageError>(bomb));
  EXPECT_EQ(std::get<ImageError>(bomb).text, "image too large to decode: 30000x30000");

  // The last case holds four of the eight bytes of a PNG signature, which is not enough to count
  // as PNG. Its length is given explicitly.
  const std::string cases[] = {"", "BM0000 a bitmap", "not an image at all", std::string("\x89PNG", 4)};
  for (const auto& bytes : cases) {
    auto r = resize_and_compress(bytes);
    ASSERT_TRUE(std::holds_alternative<ImageError>(r)) << bytes;
    EXPECT_EQ(std::get<ImageError>(r).text, "unsupported image format") << bytes;
  }
  // A PNG signature over a broken body reaches the loader and fails there.
  auto broken = resize_and_compress(std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
  ASSERT_TRUE(std::holds_alternative<ImageError>(broken));
  // Only the presence of a text is checked, since its wording may depend on the loader.
  EXPECT_FALSE(std::get<ImageError>(broken).text.empty());
}

}  // namespace
}  // namespace velmar::gateway::media

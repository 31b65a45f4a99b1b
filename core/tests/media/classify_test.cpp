// The pure parts of the media module: classifiers, display names, fences,
// the output-size formula and the error texts.
#include <gtest/gtest.h>

#include "core/src/media/image.hpp"
#include "core/src/media/media.hpp"

namespace velmar::core::media {
namespace {

using std::nullopt;
using O = std::optional<std::string>;

TEST(Classify, HexPrefixVideoAndAudio) {
  EXPECT_EQ(hex_prefix(std::string("\x89PNG\r\n\x1a\n\0", 9)), "89504e470d0a1a0a");
  EXPECT_EQ(hex_prefix(""), "");
  EXPECT_EQ(hex_prefix("BM"), "424d");

  EXPECT_TRUE(is_video_file("clip.MOV", nullopt));
  EXPECT_TRUE(is_video_file("anything", O("video/mp4")));
  EXPECT_TRUE(is_video_file("x", O("  video/webm; codecs=vp9")));
  EXPECT_FALSE(is_video_file("clip.mp3", O("audio/mpeg")));
  EXPECT_FALSE(is_video_file("notes", O("video")));  // a type without a subtype is no video type
  EXPECT_TRUE(is_video_file("mkv", nullopt));        // no dot: the whole name is the extension

  EXPECT_TRUE(is_audio_mime("audio/ogg; codecs=opus"));
  EXPECT_FALSE(is_audio_mime(" audio/ogg; codecs=opus"));
  EXPECT_FALSE(is_audio_mime("Audio/ogg"));
  EXPECT_FALSE(is_audio_mime("audio"));
}

TEST(Classify, TextFiles) {
  struct Case {
    const char* name;
    O mime;
    bool text;
  };
  const Case cases[] = {
      {"a.bin", O("application/json; charset=utf-8"), true},
      {"a.bin", O("  text/csv  "), true},
      {"a.bin", O("Text/Plain"), false},   // MIME test is case-sensitive...
      {"notes.TXT", O("Text/Plain"), true},  // ...the extension is not
      {"data.bin", O("application/x-yml"), false},
      {"Makefile", nullopt, true},
      {".gitignore", nullopt, true},
      {"Dockerfile.dev", nullopt, false},
      {"notes.", nullopt, false},
      {".env", nullopt, true},
      {"archive.tar.gz", nullopt, false},
      {"main.rs", nullopt, true},
      {"script.PS1", nullopt, true},
      {"JUSTFILE", nullopt, true},
      {"json", nullopt, false},  // a bare name is no extension here (it is for the webhook platforms)
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_file(c.name, c.mime), c.text) << c.name << " " << c.mime.value_or("-");
}

TEST(Classify, FilteredTextAndDisplayNames) {
  EXPECT_EQ(take_filtered_text("a\tb\nc\x7f" "d", 200), "abcd");
  EXPECT_EQ(take_filtered_text("ab\xc2\x85" "c", 200), "abc");  // U+0085 is a control character
  EXPECT_EQ(take_filtered_text("\x01\x02héllo", 3), "hél");      // controls do not count toward n
  EXPECT_EQ(take_filtered_text("日本語テキスト", 2), "日本");
  EXPECT_EQ(take_filtered_text("a\xffz", 5), "a\xEF\xBF\xBDz");  // a bad byte shows as U+FFFD
  EXPECT_EQ(display_name(std::string(300, 'x')), std::string(200, 'x'));
}

TEST(Classify, FenceAndInlineBlock) {
  EXPECT_EQ(fence_for("plain"), "```");
  EXPECT_EQ(fence_for("has ``` inside"), "````");
  EXPECT_EQ(fence_for("``` and ````"), "`````");
  EXPECT_EQ(inline_text_block("a.txt", "x"), "[File: a.txt]\n```\nx\n```");
}

TEST(Classify, DisplayTypeAndStatusTexts) {
  EXPECT_EQ(display_type("text/plain; charset=\"utf-8\""), "text/plain; charset=utf-8");
  EXPECT_EQ(display_type(std::string(150, 'a')), std::string(100, 'a'));
  EXPECT_EQ(display_type("a\tb\nc"), "abc");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  EXPECT_EQ(MediaFetchError::http_status(404).message(), "HTTP 404 Not Found");
  EXPECT_EQ(MediaFetchError::too_large(10485761, kImageLimit).message(), "file size 10485761 exceeds limit 10485760");
  EXPECT_EQ(MediaFetchError::invalid_image("").message(), "response body is not a valid image (first 8 bytes: )");
  EXPECT_EQ(MediaFetchError::unexpected_content_type("text/html").message(),
            "server returned unexpected content type (actual: text/html)");
  EXPECT_EQ(MediaFetchError::not_an_image().message(), "not an image attachment");
}

TEST(ImageSize, FitWithinTable) {
  struct Case {
    std::uint32_t w, h, ow, oh;
  };
  const Case cases[] = {
      {4000, 3000, 1200, 900},
      {1200, 1200, 1200, 1200},  // not resampled
      {1201, 1, 1200, 1},
      {4000, 3, 1200, 1},        // thin: the box side 0.9 counts as 1
      {3, 4000, 1, 1200},
      {1201, 1201, 1200, 1200},
      // 2191·(1200/2191) lands just below 1200 in double precision: the box
      // side truncates to 1199 and the scale follows it.
      {2191, 2191, 1199, 1199},
      {3001, 7, 857, 2},  // the short side's box (2) sets the scale
      {2000, 1999, 1200, 1199},
  };
  for (const auto& c : cases) {
    const image::Size s = image::fit_within(c.w, c.h, 1200);
    EXPECT_EQ(s, (image::Size{c.ow, c.oh})) << c.w << "x" << c.h << " -> " << s.width << "x" << s.height;
  }
}

TEST(ImageFormat, MagicBytes) {
  EXPECT_EQ(image::detect_format("\x89PNG\r\n\x1a\nrest"), image::Format::Png);
  EXPECT_EQ(image::detect_format("\xff\xd8\xff\xe0"), image::Format::Jpeg);
  EXPECT_EQ(image::detect_format("GIF89a"), image::Format::Gif);
  EXPECT_EQ(image::detect_format("RIFF\x01\x02\x03\x04WEBPVP8 "), image::Format::Webp);
  EXPECT_EQ(image::detect_format("BM\x36\x00"), image::Format::Bmp);
  EXPECT_EQ(image::detect_format("<svg xmlns="), image::Format::None);
  EXPECT_FALSE(image::is_supported(image::Format::Bmp));
}

}  // namespace
}  // namespace velmar::core::media

// The libvips wrapper: output sizes and formats, the conversions, the JPEG
// settings, and the decoder cap that refuses an image before any pixel.
#include <array>
#include <map>
#include <cstdint>

#include "core/tests/media/media_fixture.hpp"

namespace velmar::core::media::testing {
namespace {

// The JPEG markers of interest: the frame header and the tables.
struct JpegInfo {
  bool baseline = false;  // SOF0
  // High nibble is the horizontal factor, low nibble the vertical one. Filled from an SOF0 header,
  // so it stays empty for a progressive file.
  std::vector<int> sampling;  // per component, 0x11 = 1x1
  std::map<int, std::array<int, 64>> quant;  // table id -> zigzag entries
  // The byte naming each table's class and id is not kept, so a table has to be looked up by its
  // counts.
  std::vector<std::vector<std::uint8_t>> huffman_bits;  // 16 counts per table, in file order
  bool progressive = false;
};

// Walks the marker segments from offset 2, just past the two-byte start-of-image marker, and
// collects tables until the scan begins. It takes segment lengths from the file, so the input has
// to be a well-formed JPEG.
JpegInfo parse_jpeg(const std::string& j) {
  JpegInfo info;
  std::size_t i = 2;
  // Without the cast a signed char holding 0xFF would read as -1 and fail the marker comparison
  // below.
  auto u8 = [&](std::size_t k) { return static_cast<std::uint8_t>(j[k]); };
  while (i + 4 <= j.size()) {
    if (u8(i) != 0xFF) break;
    const int marker = u8(i + 1);
    // The big-endian length counts its own two bytes but not the marker, so a segment ends at i +
    // 2 + len. One 8-bit quantisation table gives len = 2 + 1 + 64 = 67: the body starts at i + 4,
    // and one 65-byte step lands exactly on the end, i + 69.
    const std::size_t len = (u8(i + 2) << 8) | u8(i + 3);
    const std::size_t body = i + 4;
    // Entropy-coded data follows the scan header and has no segment lengths to step by, so the
    // walk must stop here.
    if (marker == 0xDA) break;  // start of scan
    if (marker == 0xC0) {
      info.baseline = true;
      // The frame body holds precision (1 byte), height (2) and width (2), then the component
      // count at offset 5. Each component takes three bytes: id, sampling, table id; the + 1 picks
      // the sampling byte.
      const int n = u8(body + 5);
      for (int c = 0; c < n; ++c) info.sampling.push_back(u8(body + 6 + c * 3 + 1));
    }
    if (marker == 0xC2) info.progressive = true;
    if (marker == 0xDB) {
      // One segment may carry several tables back to back, hence the loop. The step of 65 is one
      // id byte plus 64 one-byte entries.
      for (std::size_t k = body; k < i + 2 + len;) {
        const int id = u8(k) & 0x0F;
        std::array<int, 64> t{};
        for (int e = 0; e < 64; ++e) t[e] = u8(k + 1 + e);
        info.quant[id] = t;
        k += 65;
      }
    }
    if (marker == 0xC4) {
      for (std::size_t k = body; k < i + 2 + len;) {
        std::vector<std::uint8_t> bits(16);
        int total = 0;
        // Stores each count and sums it in one go. The sum is the number of symbol bytes after the
        // counts, which the step must skip: the standard DC luminance table has 12 symbols, so it
        // takes 17 + 12 = 29 bytes.
        for (int b = 0; b < 16; ++b) total += bits[b] = u8(k + 1 + b);
        info.huffman_bits.push_back(bits);
        k += 17 + total;
      }
    }
    i += 2 + len;
  }
  return info;
}

// Maps a zigzag position to its row-major index: position 2 is index 8, the first entry of the
// second row.
constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// Row-major order, while the file stores zigzag order; scaled_zigzag converts before comparing.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                             99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Scales a base table by 50 percent with rounding, which is libjpeg's factor for quality 75, and
// reorders it as in the file. For luminance, position 0 gives (16 * 50 + 50) / 100 = 8, and
// position 2 reads index 8, so 12 becomes 6. The clamp keeps entries non-zero and within one byte.
std::array<int, 64> scaled_zigzag(const int (&natural)[64]) {
  std::array<int, 64> out{};
  for (int k = 0; k < 64; ++k) out[k] = std::clamp((natural[kZigzag[k]] * 50 + 50) / 100, 1, 255);
  return out;
}

std::uint32_t crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    // The subtraction yields all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}
// The braces pick the character-list constructor, so zero bytes are kept: 60000 becomes 00 00 EA
// 60.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string png_chunk(std::string_view type, std::string_view data) {
  // The checksum covers type and data, whereas the length field counts the data alone; an empty
  // IEND therefore has length 0 but still needs a checksum.
  std::string td = std::string(type) + std::string(data);
  return be32(static_cast<std::uint32_t>(data.size())) + td + be32(crc32(td));
}
// A PNG whose header claims the size; its one IDAT chunk holds no real data.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  // The explicit length 5 keeps the trailing zero bytes, which a plain C string would lose. They
  // complete the 13-byte header: 8 bits per sample, colour type 2 (RGB), then compression, filter
  // and interlace at 0.
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", "x") + png_chunk("IEND", "");
}

TEST(ImageWrapper, SizesFormatsAndConversions) {
  struct Case {
    const char* name;
    std::string input;
    std::string mime;
    Shape out;
  };
  // Expected sizes keep the aspect ratio with the longer side at most 1200: 4000x3000 scales by
  // 0.3 to 1200x900. The thin image would come to 0.9 rows, so it pins the minimum of one.
  const Case cases[] = {
      {"large png is scaled", make_image(4000, 3000, 3, "png"), "image/jpeg", {1200, 900, 3}},
      {"1200 square is re-encoded only", make_image(1200, 1200, 3, "png"), "image/jpeg", {1200, 1200, 3}},
      {"alpha is dropped", make_image(300, 200, 4, "png"), "image/jpeg", {300, 200, 3}},
      {"grey with alpha stays grey", make_image(300, 200, 2, "png"), "image/jpeg", {300, 200, 1}},
      {"16-bit rgb to 8-bit", make_image(300, 200, 3, "png", VIPS_FORMAT_USHORT), "image/jpeg", {300, 200, 3}},
      {"16-bit grey to 8-bit", make_image(300, 200, 1, "png", VIPS_FORMAT_USHORT), "image/jpeg", {300, 200, 1}},
      {"webp", make_image(2400, 600, 3, "webp"), "image/jpeg", {1200, 300, 3}},
      {"thin image", make_image(4000, 3, 3, "png"), "image/jpeg", {1200, 1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, mime] = resize_and_compress(c.input);
    EXPECT_EQ(mime, c.mime);
    EXPECT_EQ(image::detect_format(out), image::Format::Jpeg);
    EXPECT_EQ(shape_of(out), c.out);
    // No 16-bit sample or alpha survives into the JPEG.
    const JpegInfo info = parse_jpeg(out);
    EXPECT_TRUE(info.baseline);
    // One sampling entry per component, so grey output must have exactly one and colour three.
    EXPECT_EQ(info.sampling.size(), static_cast<std::size_t>(c.out.bands));
  }
  const std::string gif = make_image(1600, 1300, 3, "gif");
  const auto [same, gif_mime] = resize_and_compress(gif);
  EXPECT_EQ(gif_mime, "image/gif");
  // Both sides exceed 1200, so byte equality proves that a GIF is neither resized nor re-encoded.
  EXPECT_EQ(same, gif);
  // The chat adapters pass a GIF on at any size: the webhook platforms'
  // pass-through limit (5 MiB) is theirs alone.
  std::string large = gif;
  // 5 MiB is 5 * 1,048,576 = 5,242,880 bytes, so this is one byte over.
  large.resize(5'242'881, '\0');  // padding after the trailer
  const auto [large_out, large_mime] = resize_and_compress(large);
  EXPECT_EQ(large_mime, "image/gif");
  EXPECT_EQ(large_out.size(), large.size()) << "the webhook platforms' GIF limit applies to the chat adapters";
}

TEST(ImageWrapper, CmykJpegBecomesSrgb) {
  image::init_vips();
  VipsImage* base = nullptr;
  ASSERT_EQ(vips_black(&base, 64, 48, "bands", 4, nullptr), 0);
  VipsImage* cmyk = nullptr;
  // Changes the tag and not the pixels; the four bands are then saved as CMYK. The copy holds its
  // own reference to its input, so base can be released straight after.
  vips_copy(base, &cmyk, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr);
  g_object_unref(base);
  void* buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(vips_jpegsave_buffer(cmyk, &buf, &len, nullptr), 0);
  g_object_unref(cmyk);
  const std::string in(static_cast<const char*>(buf), len);
  g_free(buf);
  const auto [out, mime] = resize_and_compress(in);
  // Three bands show that the fourth ink channel is gone; colour values are not compared.
  EXPECT_EQ(shape_of(out), (Shape{64, 48, 3}));
}

TEST(ImageWrapper, JpegIsBaselineWithStandardTablesAndNoSubsampling) {
  const auto [out, mime] = resize_and_compress(make_image(640, 480, 3, "png"));
  const JpegInfo info = parse_jpeg(out);
  EXPECT_TRUE(info.baseline);
  EXPECT_FALSE(info.progressive);
  EXPECT_EQ(info.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  // These are ASSERTs because at() below would throw on a missing table.
  ASSERT_EQ(info.quant.count(0), 1u);
  ASSERT_EQ(info.quant.count(1), 1u);
  EXPECT_EQ(info.quant.at(0), scaled_zigzag(kLuma));
  EXPECT_EQ(info.quant.at(1), scaled_zigzag(kChroma));
  // The standard (Annex K) Huffman tables: DC and AC luminance counts.
  const std::vector<std::uint8_t> dc_luma{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  // Each entry counts the codes of one length, from 1 to 16 bits; these add up to 162 symbols.
  // Tables optimised for an image would generally have other counts.
  const std::vector<std::uint8_t> ac_luma{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
  ASSERT_GE(info.huffman_bits.size(), 2u);
  EXPECT_NE(std::find(info.huffman_bits.begin(), info.huffman_bits.end(), dc_luma), info.huffman_bits.end());
  EXPECT_NE(std::find(info.huffman_bits.begin(), info.huffman_bits.end(), ac_luma), info.huffman_bits.end());
  // Metadata stripped: no APP1 (EXIF) segment.
  EXPECT_EQ(out.find("Exif"), std::string::npos);
}

TEST(ImageWrapper, DecoderCapRefusesFromTheHeader) {
  // The IDAT byte is not valid compressed data, so the exact message checked below shows that the
  // size was refused before decoding got that far.
  const std::string huge = png_header_only(60000, 60000);
  try {
    resize_and_compress(huge);
    ADD_FAILURE() << "expected a refusal";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "image too large to decode: 60000x60000");
  }
  EXPECT_THROW(image::probe(huge), base::Error);
  // Just the signature, with no screen descriptor or frame behind it, must raise an error.
  EXPECT_THROW(image::decode_gif_first_frame("GIF89a"), base::Error);
  EXPECT_THROW(resize_and_compress("BM\x36\x00\x00\x00"), base::Error);
}

}  // namespace
}  // namespace velmar::core::media::testing

// declaringNoReordering against sequence parameter sets written bit by bit,
// with ffmpeg's trace_headers as the independent reader of what comes out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

#include "mac/display-relay/linux/layer.hpp"
#include "mac/display-relay/sps.hpp"
#include "mac/display-relay/tests/relay_support.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;
using support::Child;

// The fields of a test SPS, in bitstream order.
struct SpsSpec {
  // With 66 rbspOf leaves out the chroma and bit depth fields; it writes them for 100, 110, 122
  // and 244.
  unsigned profile = 66;
  unsigned level = 31;
  unsigned chromaFormat = 1;  // High profiles only
  unsigned bitDepthLuma = 0, bitDepthChroma = 0;
  bool scalingMatrix = false;
  unsigned pocType = 0;
  // Written as the reference frame count, and the rewrite tests expect max_dec_frame_buffering to
  // come out equal to it.
  unsigned refFrames = 3;
  // Both are stored minus one: 79 gives 80 macroblocks, 1280 samples, and 44 gives 45 units, 720
  // lines when frameMbsOnly is true and twice that when it is false.
  unsigned widthMbs = 79, heightUnits = 44;
  bool frameMbsOnly = true;
  bool cropping = false;
  bool vui = true;
  bool extendedSar = false;
  bool videoSignal = true;
  bool chromaLoc = false;
  bool timing = true;
  // A frame lasts two ticks, so 60000 / (2 * 1001) is about 29.97 frames a second.
  unsigned unitsInTick = 1001, timeScale = 60000;
  bool nalHrd = false, vclHrd = false;
  bool restriction = false;
  std::optional<std::size_t> cutAtByte;  // the RBSP cut here, inside the VUI
};

// Packs bits from the most significant end of each byte. count_ is the number of bits written so
// far, and a new zero byte is appended when it reaches a multiple of 8.
class SpecWriter {
 public:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    // With count_ at 10 the mask is 0x80 >> 2, so the bit lands as 0x20 of the second byte.
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }
  void bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(static_cast<unsigned>((v >> i) & 1));
  }
  // Unsigned Exp-Golomb: n zero bits, then v + 1 in n + 1 bits. For v = 4, v + 1 is 101 in binary,
  // n is 2 and the code is 00101; for v = 0 it is the single bit 1.
  void ue(std::uint64_t v) {
    int n = 0;
    while (((v + 1) >> (n + 1)) != 0) ++n;
    bits(0, n);
    bits(v + 1, n + 1);
  }
  // The stop bit is written even on a byte boundary, where it adds a whole byte 0x80.
  void trailing() {
    bit(1);
    while (count_ % 8) bit(0);
  }
  Bytes bytes_;
  std::size_t count_ = 0;
};

// A count of 0 means one buffer entry, so the rate, size and cbr fields appear once and no loop is
// needed.
void writeHrd(SpecWriter& w) {
  w.ue(0);        // cpb_cnt_minus1
  w.bits(4, 4);   // bit_rate_scale
  w.bits(6, 4);   // cpb_size_scale
  w.ue(1000);     // bit_rate_value_minus1
  w.ue(2000);     // cpb_size_value_minus1
  w.bit(0);       // cbr_flag
  w.bits(23, 5);  // initial_cpb_removal_delay_length_minus1
  w.bits(23, 5);  // cpb_removal_delay_length_minus1
  w.bits(23, 5);  // dpb_output_delay_length_minus1
  w.bits(24, 5);  // time_offset_length
}

// Writes the fields in the order a parser meets them. Each optional group must follow exactly the
// flag or value that announces it, or every later field shifts and the input no longer tests what
// its row says.
Bytes rbspOf(const SpsSpec& s) {
  SpecWriter w;
  w.bits(s.profile, 8);
  w.bits(0, 8);  // constraint flags
  w.bits(s.level, 8);
  w.ue(0);  // seq_parameter_set_id
  if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244) {
    w.ue(s.chromaFormat);
    // This extra flag exists for chroma format 3 alone; a reader that misses it is one bit off for
    // the rest of the set.
    if (s.chromaFormat == 3) w.bit(0);
    w.ue(s.bitDepthLuma);
    w.ue(s.bitDepthChroma);
    w.bit(0);
    w.bit(s.scalingMatrix);
    if (s.scalingMatrix) {
      // One absent flag per list: 8 lists normally, 12 for chroma format 3.
      for (int i = 0; i < (s.chromaFormat == 3 ? 12 : 8); ++i) w.bit(0);  // no list present: defaults
    }
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(s.pocType);
  // Type 2 has no fields of its own, so neither branch writes anything for it.
  if (s.pocType == 0) w.ue(2);  // log2_max_pic_order_cnt_lsb_minus4
  if (s.pocType == 1) {
    w.bit(0);  // delta_pic_order_always_zero_flag
    w.ue(0);   // offset_for_non_ref_pic (se 0)
    w.ue(0);   // offset_for_top_to_bottom_field
    w.ue(0);   // num_ref_frames_in_pic_order_cnt_cycle
  }
  w.ue(s.refFrames);
  w.bit(0);
  w.ue(s.widthMbs);
  w.ue(s.heightUnits);
  w.bit(s.frameMbsOnly);
  // The macroblock-adaptive flag is there only when frame_mbs_only_flag is 0.
  if (!s.frameMbsOnly) w.bit(1);
  w.bit(1);  // direct_8x8_inference_flag
  w.bit(s.cropping);
  if (s.cropping) {
    for (unsigned v : {0u, 0u, 0u, 4u}) w.ue(v);
  }
  w.bit(s.vui);
  if (s.vui) {
    w.bit(1);  // aspect_ratio_info_present_flag
    if (s.extendedSar) {
      // 255 announces an explicit ratio, here 16:11 in two 16-bit numbers; any other value, such
      // as the 1 below, stands alone in its 8 bits.
      w.bits(255, 8);
      w.bits(16, 16);
      w.bits(11, 16);
    } else {
      w.bits(1, 8);
    }
    w.bit(0);  // overscan_info_present_flag
    w.bit(s.videoSignal);
    if (s.videoSignal) {
      // The group is 3 + 1 + 1 + 24 = 29 bits; the second single bit announces the three colour
      // bytes.
      w.bits(5, 3);
      w.bit(1);
      w.bit(1);
      w.bits(1, 8);
      w.bits(13, 8);
      w.bits(1, 8);
    }
    w.bit(s.chromaLoc);
    if (s.chromaLoc) {
      w.ue(1);
      w.ue(1);
    }
    w.bit(s.timing);
    if (s.timing) {
      w.bits(s.unitsInTick, 32);
      w.bits(s.timeScale, 32);
      w.bit(1);
    }
    w.bit(s.nalHrd);
    if (s.nalHrd) writeHrd(w);
    w.bit(s.vclHrd);
    if (s.vclHrd) writeHrd(w);
    // Present once if either HRD is, not once for each.
    if (s.nalHrd || s.vclHrd) w.bit(0);  // low_delay_hrd_flag
    w.bit(0);                            // pic_struct_present_flag
    w.bit(s.restriction);
    if (s.restriction) {
      w.bit(1);
      w.ue(2);
      w.ue(1);
      w.ue(16);
      w.ue(16);
      w.ue(0);
      w.ue(s.refFrames);
    }
  }
  w.trailing();
  Bytes rbsp = w.bytes_;
  // Cuts after the trailing bits were added, so the shortened RBSP loses its stop bit as well.
  if (s.cutAtByte) rbsp.resize(*s.cutAtByte);
  return rbsp;
}

// The NAL unit: header 0x67 and the RBSP with emulation prevention, written
// apart from sps.cpp's own on purpose: the inputs must not share the code
// under test.
Bytes unitOf(const Bytes& rbsp) {
  // 0x67 is a reference priority of 3 and NAL type 7, a sequence parameter set.
  Bytes out{0x67};
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    // 00 00 01 becomes 00 00 03 01. The run restarts at the inserted 3, so 00 00 00 00 becomes 00
    // 00 03 00 00 with a single escape.
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes unitOf(const SpsSpec& s) { return unitOf(rbspOf(s)); }

using Fields = std::vector<std::pair<std::string, long long>>;

// Looks for the same fixed path that traced starts, not for whatever PATH would find.
bool ffmpegAvailable() { return ::access("/usr/bin/ffmpeg", X_OK) == 0; }

// The fields of the first sequence parameter set as ffmpeg's trace_headers
// reads them from a stream holding only `unit`.
Fields traced(const Bytes& unit) {
  test::TempDir dir;
  const std::string path = (dir / "sps.h264").string();
  {
    // The inner block closes the stream, so the bytes are in the file before ffmpeg opens it.
    std::ofstream f(path, std::ios::binary);
    const char start[] = {0, 0, 0, 1};
    f.write(start, 4);
    f.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
  }
  // trace_headers writes at the info level, so no -v error.
  Child ffmpeg({"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-f", "h264", "-i", path, "-c:v", "copy", "-bsf:v",
                "trace_headers", "-f", "null", "-"},
               support::environmentWith({}));
  // The trace comes on standard error and is drained before the wait: a full pipe would block
  // ffmpeg, and it would never exit.
  const std::string text = ffmpeg.readErrors(30s);
  ffmpeg.wait(10s);
  Fields fields;
  // Takes the name and the decimal value from a line that ends like "] 24 seq_parameter_set_id 1 =
  // 0"; the bits between them are matched but not kept.
  const std::regex line(R"(\]\s+\d+\s+(\w+)\s+[01]+ = (-?\d+))");
  bool inSps = false;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.find("Sequence Parameter Set") != std::string::npos) {
      // A second heading ends the reading, so a set that is traced twice does not double the
      // fields.
      if (inSps) break;
      inSps = true;
      continue;
    }
    if (inSps && l.find("Parameter Set") != std::string::npos) break;
    std::smatch m;
    if (inSps && std::regex_search(l, m, line)) fields.emplace_back(m[1], std::stoll(m[2]));
  }
  return fields;
}

// The fields before bitstream_restriction_flag.
Fields headOf(const Fields& f) {
  // Without the flag in the trace the whole list comes back.
  Fields head;
  for (const auto& field : f) {
    if (field.first == "bitstream_restriction_flag") break;
    head.push_back(field);
  }
  return head;
}

// The first match wins. An absent field gives -1, so a missing max_num_reorder_frames cannot pass
// for the expected 0.
long long valueOf(const Fields& f, const std::string& name) {
  for (const auto& [n, v] : f) {
    if (n == name) return v;
  }
  return -1;
}

struct RewriteCase {
  const char* name;  // the fault the row catches
  SpsSpec sps;
};

class SpsRewrite : public ::testing::TestWithParam<RewriteCase> {};

// Compares two independent readings, of the input and of the output. The part before the
// restriction must be equal field for field; the restriction itself is checked value by value.
TEST_P(SpsRewrite, DeclaresNoReorderingAndKeepsEveryOtherField) {
  VELMAR_REQUIRE_PEER(ffmpegAvailable(), "ffmpeg is not installed");
  const SpsSpec& sps = GetParam().sps;
  const Bytes in = unitOf(sps);
  const Bytes out = declaringNoReordering(in);
  ASSERT_NE(out, in) << "not rewritten";
  const Fields before = traced(in);
  const Fields after = traced(out);
  // Two empty traces would compare equal below, so both readings must have found something.
  ASSERT_FALSE(before.empty()) << "ffmpeg could not read the input";
  ASSERT_FALSE(after.empty()) << "ffmpeg could not read the output";
  EXPECT_EQ(headOf(after), headOf(before));
  EXPECT_EQ(valueOf(after, "bitstream_restriction_flag"), 1);
  EXPECT_EQ(valueOf(after, "motion_vectors_over_pic_boundaries_flag"), 1);
  EXPECT_EQ(valueOf(after, "max_bytes_per_pic_denom"), 2);
  EXPECT_EQ(valueOf(after, "max_bits_per_mb_denom"), 1);
  EXPECT_EQ(valueOf(after, "log2_max_mv_length_horizontal"), 15);
  EXPECT_EQ(valueOf(after, "log2_max_mv_length_vertical"), 15);
  EXPECT_EQ(valueOf(after, "max_num_reorder_frames"), 0);
  // The rows use 3, 1 and 0 reference frames, so a constant written here would fail at least one
  // of them.
  EXPECT_EQ(valueOf(after, "max_dec_frame_buffering"), sps.refFrames);
}

// A bit depth value of 2 is coded as 011, three bits for each field, so a parser that skips a
// fixed single bit loses its place.
SpsSpec highProfile() {
  SpsSpec s;
  s.profile = 100;
  s.bitDepthLuma = 2;
  s.bitDepthChroma = 2;
  return s;
}

SpsSpec fourFourFour() {
  SpsSpec s = highProfile();
  s.profile = 244;
  s.chromaFormat = 3;
  return s;
}

// Turns on the optional groups the other rows leave out: the adaptive flag, four cropping offsets,
// the 32 bits of an explicit ratio and two chroma locations.
SpsSpec interlacedCroppedExtendedSar() {
  SpsSpec s;
  s.frameMbsOnly = false;
  s.cropping = true;
  s.extendedSar = true;
  s.chromaLoc = true;
  s.refFrames = 1;
  return s;
}

// The absent groups leave just their 0 flags, so the position of the restriction flag has to be
// found by parsing. Zero reference frames also tests the shortest max_dec_frame_buffering code.
SpsSpec withoutTiming() {
  SpsSpec s;
  s.timing = false;
  s.videoSignal = false;
  s.refFrames = 0;
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SpsRewrite,
    ::testing::Values(RewriteCase{"baseline_no_chroma_fields", SpsSpec{}},
                      RewriteCase{"high_profile_chroma_and_bit_depth_skipped", highProfile()},
                      RewriteCase{"chroma_444_reads_separate_colour_plane_flag", fourFourFour()},
                      RewriteCase{"mb_adaptive_cropping_and_extended_sar_skipped", interlacedCroppedExtendedSar()},
                      RewriteCase{"restriction_point_without_timing_or_signal_type", withoutTiming()}),
    [](const auto& info) { return std::string(info.param.name); });

// The unit is a complete NAL unit with its header byte, except in the empty row.
struct UnchangedCase {
  const char* name;
  Bytes unit;
};

class SpsUnchanged : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(SpsUnchanged, ComesBackByteForByte) {
  const Bytes& in = GetParam().unit;
  EXPECT_EQ(declaringNoReordering(in), in);
}

// Takes a plain function pointer, which a lambda without captures converts to; each row changes
// only its own fields of the default set.
Bytes spsWith(void (*change)(SpsSpec&)) {
  SpsSpec s;
  change(s);
  return unitOf(s);
}

Bytes cutInsideVui() {
  SpsSpec s;
  const std::size_t whole = rbspOf(s).size();
  // The default set is 22 bytes, so 16 remain, 128 bits. num_units_in_tick takes the 107th to the
  // 138th bit and is cut in the middle.
  s.cutAtByte = whole - 6;  // inside the timing information
  return unitOf(s);
}

// 32 leading zero bits where seq_parameter_set_id starts.
Bytes overlongGolomb() { return unitOf(Bytes{66, 0, 31, 0, 0, 0, 0, 0x80}); }

INSTANTIATE_TEST_SUITE_P(
    Forms, SpsUnchanged,
    ::testing::Values(
        UnchangedCase{"picture_parameter_set", Bytes{0x68, 0xce, 0x3c, 0x80}},
        UnchangedCase{"empty_unit", Bytes{}},
        UnchangedCase{"rbsp_shorter_than_three_bytes", Bytes{0x67, 66, 0}},
        UnchangedCase{"poc_type_2", spsWith([](SpsSpec& s) { s.pocType = 2; })},
        UnchangedCase{"poc_type_1", spsWith([](SpsSpec& s) { s.pocType = 1; })},
        UnchangedCase{"scaling_matrix", spsWith([](SpsSpec& s) {
                        // The scaling flag is written for the high profiles alone; with profile 66
                        // this row would be the default set, which does get rewritten.
                        s.profile = 100;
                        s.scalingMatrix = true;
                      })},
        UnchangedCase{"no_vui", spsWith([](SpsSpec& s) { s.vui = false; })},
        UnchangedCase{"nal_hrd_parameters", spsWith([](SpsSpec& s) { s.nalHrd = true; })},
        UnchangedCase{"vcl_hrd_parameters", spsWith([](SpsSpec& s) { s.vclHrd = true; })},
        UnchangedCase{"restriction_already_present", spsWith([](SpsSpec& s) { s.restriction = true; })},
        UnchangedCase{"cut_inside_the_vui", cutInsideVui()},
        UnchangedCase{"exp_golomb_of_32_zero_bits", overlongGolomb()}),
    [](const auto& info) { return std::string(info.param.name); });

// Zero runs in the rewritten RBSP (a tick of 1 and a time scale of 2 are 31
// and 30 zero bits) must leave with 0x03 before each byte of 3 or less that
// follows two zero bytes, and read back to the same fields.
TEST(SpsRewrite, InsertsEmulationPreventionWhereTheRewrittenRbspNeedsIt) {
  SpsSpec s;
  s.unitsInTick = 1;
  s.timeScale = 2;
  s.refFrames = 0;
  const Bytes in = unitOf(s);
  const Bytes out = declaringNoReordering(in);
  ASSERT_NE(out, in);
  // Read as a decoder reads: after two zero bytes, 0x03 is an escape and
  // anything else of 3 or less would be a start code or an escape's emulation.
  int zeros = 0;
  int escapes = 0;
  // Starts after the header byte, which is not part of the RBSP.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (zeros >= 2 && out[i] == 3) {
      ++escapes;
      zeros = 0;
      continue;
    }
    if (zeros >= 2) {
      EXPECT_GT(out[i], 3) << "byte " << i << " follows two zero bytes unescaped";
    }
    zeros = out[i] == 0 ? zeros + 1 : 0;
  }
  EXPECT_GE(escapes, 2) << "the zero runs were not escaped";
  // Comes after the byte checks, which need no ffmpeg.
  VELMAR_REQUIRE_PEER(ffmpegAvailable(), "ffmpeg is not installed");
  const Fields after = traced(out);
  EXPECT_EQ(headOf(after), headOf(traced(in)));
  EXPECT_EQ(valueOf(after, "num_units_in_tick"), 1);
  EXPECT_EQ(valueOf(after, "time_scale"), 2);
  EXPECT_EQ(valueOf(after, "max_num_reorder_frames"), 0);
}

// x264's own SPS already carries the restriction (and uses poc type 2).
TEST(SpsRewrite, TheEncodersOwnSpsPassesUnchanged) {
  auto factory = linux_layer::makeEncoderFactory();
  EncoderCreation made = factory->create(64, 64);
  ASSERT_TRUE(made.session);
  // 4096 luma bytes and 2048 of interleaved chroma, all mid-grey. The image only points into this
  // buffer, so it has to outlive the encode.
  Bytes frame(64 * 64 * 3 / 2, 128);
  auto image = std::make_shared<Image>();
  image->width = image->height = 64;
  image->luma = frame.data();
  image->lumaStride = 64;
  image->chroma = frame.data() + 64 * 64;
  image->chromaStride = 64;
  std::promise<std::optional<EncodedSample>> done;
  made.session->encode(image, MediaTime{}, true, [&](std::optional<EncodedSample> s) { done.set_value(std::move(s)); });
  // Blocks until the callback has run, which also keeps the frame and the promise alive for as
  // long as the encoder may use them.
  auto sample = done.get_future().get();
  ASSERT_TRUE(sample && sample->parameterSets && !sample->parameterSets->empty());
  const Bytes& sps = *sample->parameterSets->front();
  // The low five bits of the header are the NAL type. Without this check another kind of unit
  // would pass the comparison below, since those come back unchanged too.
  ASSERT_EQ(sps[0] & 0x1f, 7);
  EXPECT_EQ(declaringNoReordering(sps), sps);
}

}  // namespace
}  // namespace velmar::mac::display_relay

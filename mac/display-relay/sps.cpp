#include "mac/display-relay/sps.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace velmar::mac::display_relay {
namespace {

// Raised while reading a parameter set that cannot be parsed; it never leaves
// declaringNoReordering.
struct Unreadable {};

constexpr std::array<unsigned, 9> kHighProfiles{100, 110, 122, 244, 44, 83, 86, 118, 128};

// The RBSP: emulation prevention bytes (0x03 after two zero bytes) removed.
Bytes rbspOf(std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size());
  int zeros = 0;
  for (std::uint8_t b : payload) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Most significant bit first.
class SpsBitReader {
 public:
  explicit SpsBitReader(const Bytes& bytes, std::size_t startBit) : bytes_(bytes), position_(startBit) {}

  std::size_t position() const { return position_; }

  unsigned bit() {
    if (position_ >= bytes_.size() * 8) throw Unreadable{};
    const unsigned b = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return b;
  }

  std::uint64_t bits(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }

  std::uint64_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (++zeros >= 32) throw Unreadable{};
    }
    return bits(zeros) + (std::uint64_t{1} << zeros) - 1;
  }

  void skipUe() { (void)ue(); }

 private:
  const Bytes& bytes_;
  std::size_t position_;
};

class SpsBitWriter {
 public:
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }
  void bits(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(static_cast<unsigned>((v >> i) & 1u));
  }
  void ue(std::uint64_t v) {
    const std::uint64_t code = v + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    bits(code, length + 1);
  }
  void alignWithZeros() {
    while (count_ % 8 != 0) bit(0);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t count_ = 0;
};

struct RestrictionPoint {
  std::size_t position = 0;       // bit position of bitstream_restriction_flag
  std::uint64_t maxRefFrames = 0; // R
};

// Reads up to bitstream_restriction_flag; none when the form is not rewritten.
std::optional<RestrictionPoint> findRestrictionPoint(const Bytes& rbsp) {
  const unsigned profile = rbsp[0];
  SpsBitReader r(rbsp, 24);
  r.skipUe();  // seq_parameter_set_id
  if (std::find(kHighProfiles.begin(), kHighProfiles.end(), profile) != kHighProfiles.end()) {
    if (r.ue() == 3) r.bit();  // chroma_format_idc, separate_colour_plane_flag
    r.skipUe();                // bit_depth_luma_minus8
    r.skipUe();                // bit_depth_chroma_minus8
    r.bit();                   // qpprime_y_zero_transform_bypass_flag
    if (r.bit() == 1) return std::nullopt;  // seq_scaling_matrix_present_flag
  }
  r.skipUe();                           // log2_max_frame_num_minus4
  if (r.ue() != 0) return std::nullopt;  // pic_order_cnt_type
  r.skipUe();                           // log2_max_pic_order_cnt_lsb_minus4
  RestrictionPoint point;
  point.maxRefFrames = r.ue();
  r.bit();      // gaps_in_frame_num_value_allowed_flag
  r.skipUe();   // pic_width_in_mbs_minus1
  r.skipUe();   // pic_height_in_map_units_minus1
  if (r.bit() == 0) r.bit();  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  r.bit();                    // direct_8x8_inference_flag
  if (r.bit() == 1) {         // frame_cropping_flag
    for (int i = 0; i < 4; ++i) r.skipUe();
  }
  if (r.bit() == 0) return std::nullopt;  // vui_parameters_present_flag
  if (r.bit() == 1) {                     // aspect_ratio_info_present_flag
    if (r.bits(8) == 255) r.bits(32);     // Extended_SAR: sar_width, sar_height
  }
  if (r.bit() == 1) r.bit();  // overscan_info_present_flag, overscan_appropriate_flag
  if (r.bit() == 1) {         // video_signal_type_present_flag
    r.bits(3);                // video_format
    r.bit();                  // video_full_range_flag
    if (r.bit() == 1) r.bits(24);  // colour_description_present_flag and its three bytes
  }
  if (r.bit() == 1) {  // chroma_loc_info_present_flag
    r.skipUe();
    r.skipUe();
  }
  if (r.bit() == 1) r.bits(65);  // timing_info_present_flag: num_units_in_tick, time_scale, fixed_frame_rate_flag
  const unsigned nalHrd = r.bit();
  const unsigned vclHrd = r.bit();
  if (nalHrd == 1 || vclHrd == 1) return std::nullopt;
  r.bit();  // pic_struct_present_flag
  point.position = r.position();
  if (r.bit() == 1) return std::nullopt;  // bitstream_restriction_flag already set
  return point;
}

Bytes withEmulationPrevention(std::uint8_t header, const Bytes& rbsp) {
  Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 16 + 2);
  out.push_back(header);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace

Bytes declaringNoReordering(std::span<const std::uint8_t> unit) {
  Bytes unchanged(unit.begin(), unit.end());
  if (unit.empty() || (unit[0] & 0x1f) != 7) return unchanged;
  const Bytes rbsp = rbspOf(unit.subspan(1));
  if (rbsp.size() < 3) return unchanged;
  std::optional<RestrictionPoint> point;
  try {
    point = findRestrictionPoint(rbsp);
  } catch (const Unreadable&) {
    return unchanged;
  }
  if (!point) return unchanged;

  SpsBitWriter w;
  SpsBitReader copy(rbsp, 0);
  for (std::size_t i = 0; i < point->position; ++i) w.bit(copy.bit());
  w.bit(1);     // bitstream_restriction_flag
  w.bit(1);     // motion_vectors_over_pic_boundaries_flag
  w.ue(2);      // max_bytes_per_pic_denom
  w.ue(1);      // max_bits_per_mb_denom
  w.ue(15);     // log2_max_mv_length_horizontal
  w.ue(15);     // log2_max_mv_length_vertical
  w.ue(0);      // max_num_reorder_frames
  w.ue(point->maxRefFrames);  // max_dec_frame_buffering
  w.bit(1);     // rbsp_stop_one_bit
  w.alignWithZeros();
  return withEmulationPrevention(unit[0], w.bytes());
}

}  // namespace velmar::mac::display_relay

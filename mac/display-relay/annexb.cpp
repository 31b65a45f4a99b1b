#include "mac/display-relay/annexb.hpp"

#include <array>

#include "mac/display-relay/sps.hpp"

namespace velmar::mac::display_relay {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};

void appendUnit(Bytes& out, std::span<const std::uint8_t> unit) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

std::size_t readLength(const Bytes& block, std::size_t at) {
  return (std::size_t{block[at]} << 24) | (std::size_t{block[at + 1]} << 16) | (std::size_t{block[at + 2]} << 8) |
         std::size_t{block[at + 3]};
}

}  // namespace

std::optional<Bytes> annexBStream(const EncodedSample& sample) {
  if (!sample.data) return std::nullopt;
  const Bytes& block = *sample.data;
  Bytes out;
  std::size_t parameterBytes = 0;
  const bool keyFrame = !sample.notSync;
  if (keyFrame && sample.parameterSets) {
    for (const auto& set : *sample.parameterSets) parameterBytes += set ? set->size() + 8 : 0;
  }
  out.reserve(block.size() + parameterBytes);
  if (keyFrame && sample.parameterSets) {
    for (const auto& set : *sample.parameterSets) {
      if (!set || set->empty()) continue;
      appendUnit(out, declaringNoReordering(*set));
    }
  }
  std::size_t at = 0;
  while (block.size() - at >= 4) {
    const std::size_t length = readLength(block, at);
    if (length == 0 || length > block.size() - at - 4) break;
    appendUnit(out, std::span<const std::uint8_t>(block).subspan(at + 4, length));
    at += 4 + length;
  }
  return out;
}

}  // namespace velmar::mac::display_relay

// Rewriting an H.264 sequence parameter set so that it declares that frames
// are never reordered (max_num_reorder_frames 0), which lets a decoder show
// each frame as soon as it is decoded.
#pragma once

#include <cstdint>
#include <span>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

// Given one parameter-set NAL unit without start code: the unit unchanged, or
// a sequence parameter set of picture order count type 0 with a VUI that has
// no HRD parameters and no bitstream restriction, rewritten with one. Every
// unit that cannot be read or has another form comes back unchanged.
Bytes declaringNoReordering(std::span<const std::uint8_t> unit);

}  // namespace velmar::mac::display_relay

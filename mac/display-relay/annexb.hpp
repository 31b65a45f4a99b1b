// The encoder's output as an Annex B byte stream: every NAL unit after the
// start code 00 00 00 01, a key frame led by its parameter sets.
#pragma once

#include <optional>

#include "mac/display-relay/platform.hpp"

namespace velmar::mac::display_relay {

// None when the sample has no data; otherwise the stream, possibly empty. A
// key frame (a sample not marked NotSync) with a format description starts
// with its parameter sets, each sequence parameter set declaring no
// reordering. The walk over the length-prefixed units stops at a length of 0
// or at a unit that would run past the end, keeping the units before it.
std::optional<Bytes> annexBStream(const EncodedSample& sample);

}  // namespace velmar::mac::display_relay

// libFuzzer over the Annex B walk and the SPS rewrite. The input is an
// encoded sample: a first byte of flags (bit 0: a data buffer, bit 1: not a
// sync frame, bit 2: a format description, bits 3-4: how many parameter sets
// it holds, bit 5: the first of them cannot be fetched), then each parameter
// set as a length byte and its bytes, then the data. Checked: no stream
// exactly when there is no data; a stream that is not empty starts with a
// start code; the rewrite is idempotent (a rewritten SPS declares no
// reordering already, so it comes back unchanged), on each parameter set and
// on the whole input read as one unit.
#include <cstdint>
#include <cstdlib>

#include "mac/display-relay/annexb.hpp"
#include "mac/display-relay/sps.hpp"

namespace relay = velmar::mac::display_relay;

namespace {

void checkIdempotent(std::span<const std::uint8_t> unit) {
  const relay::Bytes once = relay::declaringNoReordering(unit);
  if (relay::declaringNoReordering(once) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  checkIdempotent({data, size});
  const std::uint8_t flags = data[0];
  std::size_t at = 1;
  relay::EncodedSample sample;
  sample.notSync = (flags & 2) != 0;
  if (flags & 4) {
    std::vector<std::optional<relay::Bytes>> sets;
    const int count = (flags >> 3) & 3;
    for (int i = 0; i < count && at < size; ++i) {
      const std::size_t length = data[at++];
      const std::size_t n = std::min(length, size - at);
      relay::Bytes unit(data + at, data + at + n);
      at += n;
      checkIdempotent(unit);
      if (i == 0 && (flags & 32)) {
        sets.emplace_back(std::nullopt);
      } else {
        sets.emplace_back(std::move(unit));
      }
    }
    sample.parameterSets = std::move(sets);
  }
  if (flags & 1) sample.data = relay::Bytes(data + at, data + size);
  const auto stream = relay::annexBStream(sample);
  if (stream.has_value() != sample.data.has_value()) std::abort();
  if (stream && !stream->empty()) {
    if (stream->size() < 4 || (*stream)[0] != 0 || (*stream)[1] != 0 || (*stream)[2] != 0 || (*stream)[3] != 1) std::abort();
  }
  return 0;
}

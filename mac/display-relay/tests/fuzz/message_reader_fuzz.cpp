// libFuzzer over the session's message reader: the input is the byte stream a
// viewer sends after the handshake, read message by message until the reader
// ends the session. Checked on every message: no single read asks for more
// than the limits on outside input allow (a cut text of 1,048,575 bytes, 16
// screens, 65,535 encodings), a SetDesktopSize keeps to 16 screens, and a
// size asked for is at least 64 x 64 with screen id 1.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mac/display-relay/viewer.hpp"

namespace relay = velmar::mac::display_relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  const auto read = [&](std::size_t n) -> std::optional<relay::Bytes> {
    if (n > relay::kMaxCutText) std::abort();  // the longest message is a cut text of 1,048,575 bytes
    if (size - at < n) return std::nullopt;
    relay::Bytes out(data + at, data + at + n);
    at += n;
    return out;
  };
  while (const auto m = relay::readClientMessage(read)) {
    if (m->type == relay::ClientMessage::Type::setDesktopSize) {
      if (m->screens > relay::kMaxScreens) std::abort();
      if (const auto asked = relay::requestedSize(*m)) {
        if (asked->width < 64 || asked->height < 64 || m->firstScreenId != 1u) std::abort();
      }
    }
  }
  return 0;
}

/*
 * Percent-encodes text byte by byte for use inside a URL.
 */
#include "core/src/discord/rest_util.hpp"

namespace velmar::core::discord {

std::string encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Read as unsigned, a byte above 0x7F still indexes kHex correctly: "é" is C3 A9 and becomes
  // "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace velmar::core::discord

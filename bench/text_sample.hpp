// Text the splitters are measured on: ASCII words, CJK, emoji, long runs and
// line breaks, cut back to whole characters.
#pragma once

#include <cstddef>
#include <string>

namespace velmar::bench {

inline std::string mixed_text(std::size_t bytes) {
  const std::string pieces[] = {"plain ascii words and some more ", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C",
                                "\xF0\x9F\x98\x80\xF0\x9F\x9A\x80", "\n", std::string(300, 'q'), "\n\n"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += pieces[(i * 7) % 6];
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

}  // namespace velmar::bench

/*
 * Cuts long text into views that borrow the caller's buffer, so that buffer must outlive them. The
 * loop picks each end through one helper and starts the next chunk exactly there.
 */
#include "gateway/src/lib/split_text.hpp"

namespace velmar::gateway::lib {
namespace {

bool is_utf8_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the chunk that begins at `start`; `start + limit < text.size()`.
std::size_t chunk_end(std::string_view text, std::size_t start, std::size_t limit) {
  std::size_t end = start + limit;
  while (end > start && is_utf8_continuation(text[end])) --end;
  if (end == start) {
    // The limit is shorter than the character at `start`: take that one.
    end = start + 1;
    while (end < text.size() && is_utf8_continuation(text[end])) ++end;
    return end;
  }
  std::size_t window = end - start > kSplitWindowBytes ? end - kSplitWindowBytes : start;
  while (window < end && is_utf8_continuation(text[window])) ++window;
  const std::string_view tail = text.substr(window, end - window);
  // A line feed wins over a later space: with end 1000 the window starts at 800, and a line feed
  // at 850 cuts at 851 even if a space stands at 990.
  if (auto lf = tail.rfind('\n'); lf != std::string_view::npos) return window + lf + 1;
  if (auto sp = tail.rfind(' '); sp != std::string_view::npos) return window + sp + 1;
  return end;
}

}  // namespace

std::vector<std::string_view> split_text(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> chunks;
  std::size_t start = 0;
  // Subtracting keeps a huge limit from overflowing, and guarantees that start + limit indexes a
  // byte inside the text.
  while (limit < text.size() - start) {
    const std::size_t end = chunk_end(text, start, limit);
    chunks.push_back(text.substr(start, end - start));
    start = end;
  }
  if (start < text.size()) chunks.push_back(text.substr(start));
  return chunks;
}

}  // namespace velmar::gateway::lib

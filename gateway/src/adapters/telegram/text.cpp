/*
 * Holds the text rules behind Telegram replies: splitting a text into messages, reading ids, and
 * recognising texts or errors that need another way of sending. Lengths are in characters, found
 * by leaving out UTF-8 continuation bytes, so they are right only for valid UTF-8. The splitter
 * and the Markdown check walk lines through the same helper, and no function keeps state.
 */
#include "gateway/src/adapters/telegram/text.hpp"

#include <cstring>
#include <limits>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::telegram {
namespace {

bool is_lead(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Calls `line(view)` for each line: cut after every "\n" (removed with a "\r"
// right before it); a final "\n" starts no further line.
template <class F>
void for_each_line(std::string_view text, F&& line) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      line(text.substr(start));
      return;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    line(text.substr(start, end - start));
    start = nl + 1;
  }
}

// Subtracts in unsigned arithmetic because the smallest int64 has no positive counterpart; it
// gives 2^63.
std::uint64_t magnitude(std::int64_t v) noexcept {
  return v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// "## Title" passes; "#tag" and a run of seven hashes do not.
bool is_heading(std::string_view line) noexcept {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  return hashes >= 1 && hashes <= 6 && hashes < line.size() && line[hashes] == ' ';
}

std::string_view trim_colons(std::string_view s) noexcept {
  while (!s.empty() && s.front() == ':') s.remove_prefix(1);
  while (!s.empty() && s.back() == ':') s.remove_suffix(1);
  return s;
}

// Recognises the row under a table's header, such as "|---|:--:|". The length test comes first: it
// keeps front() off an empty line and `size() - 2` from wrapping. "||" fails because its only cell
// is empty.
bool is_delimiter_row(std::string_view line) {
  if (char_count(line) < 2 || line.front() != '|' || line.back() != '|') return false;
  std::string_view inner = line.substr(1, line.size() - 2);
  for (;;) {
    const std::size_t bar = inner.find('|');
    const std::string_view cell = trim_colons(base::text::trim(inner.substr(0, bar)));
    if (cell.empty() || cell.find_first_not_of('-') != std::string_view::npos) return false;
    if (bar == std::string_view::npos) return true;
    inner.remove_prefix(bar + 1);
  }
}

}  // namespace

std::size_t char_count(std::string_view text) noexcept {
  // Eight bytes at a time: a continuation byte has bit 7 set and bit 6 clear.
  std::size_t continuation = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    // The shift below puts each byte's bit 6 on its bit 7; what spills into the next byte lands in
    // bit 0 and is masked out. The count is at most 8 per word, so it fits in the top byte.
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // One bit per continuation byte at bit 0 of its byte; the multiply sums
    // the eight bytes into the top one (no popcount instruction is assumed).
    const std::uint64_t marks = (w & ~(w << 1) & 0x8080808080808080ULL) >> 7;
    continuation += static_cast<std::size_t>((marks * 0x0101010101010101ULL) >> 56);
  }
  for (; i < text.size(); ++i) continuation += static_cast<std::size_t>(!is_lead(text[i]));
  return text.size() - continuation;
}

// Packs whole lines greedily and drops the line break where two chunks meet. With a limit of 5,
// "ab\ncd\nef" becomes "ab\ncd" and "ef". A text within the limit is returned unchanged.
std::vector<std::string> chunk_text(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return {std::string(text)};
  std::vector<std::string> chunks;
  std::string current;
  std::size_t current_len = 0;
  auto flush = [&] {
    chunks.push_back(std::move(current));
    current = std::string();
    current.reserve(limit);  // one allocation per chunk for ASCII text
    current_len = 0;
  };
  current.reserve(limit);
  for_each_line(text, [&](std::string_view line) {
    const std::size_t len = char_count(line);
    if (!current.empty()) {
      if (current_len + 1 + len > limit) {
        flush();
      } else {
        current += '\n';
        ++current_len;
      }
    }
    if (len <= limit) {
      current += line;
      current_len += len;
      return;
    }
    // A line longer than the limit, one character at a time.
    std::size_t i = 0;
    // Starts on an empty chunk, since the test above has flushed any earlier lines. With a limit
    // of 4, ten letters give chunks of 4 and 4, and the last 2 stay in `current` for following
    // lines to join.
    while (i < line.size()) {
      std::size_t j = i + 1;
      while (j < line.size() && !is_lead(line[j])) ++j;
      current.append(line.substr(i, j - i));
      i = j;
      if (++current_len >= limit) flush();
    }
  });
  // Empty when the last character filled a chunk exactly; no empty message is added then.
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t bound = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so `v` cannot overflow. With 922337203685477580 read and 8 next,
    // the positive bound refuses and the negative one accepts.
    if (v > (bound - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative) return v == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                       : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

// Gives an id from 1 to 1,000,000, never 0. Chat "-1001234567890" with thread "42" sums to
// 1001234567932, which gives 567933. A chat id that is no number counts as 1, such a thread id as
// 0.
std::int64_t compute_draft_id(std::string_view chat_id, std::optional<std::string_view> thread_id) {
  const std::int64_t chat = parse_i64(chat_id).value_or(1);
  const std::int64_t thread = thread_id ? parse_i64(*thread_id).value_or(0) : 0;
  const std::uint64_t sum = magnitude(chat) + magnitude(thread);
  return static_cast<std::int64_t>(sum % 1'000'000) + 1;
}

bool is_complex_markdown(std::string_view text) {
  if (char_count(text) > 4096) return true;
  bool complex = false;
  for_each_line(text, [&](std::string_view line) {
    // The walk cannot be stopped early, so the remaining lines are passed over once one has
    // matched.
    if (complex) return;
    const std::string_view l = base::text::trim_start(line);
    complex = is_heading(l) || is_delimiter_row(l);
  });
  return complex;
}

// Compares in lower case, as the wording in Telegram's descriptions varies in its capitals.
bool is_markdown_parse_error(std::string_view description) {
  const std::string lower = base::text::to_lower(description);
  for (std::string_view needle : {"can't find end", "can't parse", "parse entities"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velmar::gateway::adapters::telegram

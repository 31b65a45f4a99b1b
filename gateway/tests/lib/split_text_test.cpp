// The reply splitter: chunk sizes at the limit, the 200-byte window for line
// feeds and spaces, character boundaries, and the lossless join.
#include "gateway/src/lib/split_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text/utf8.hpp"

namespace velmar::gateway::lib {
namespace {

// An empty text gives no chunks at all, so its wanted list is empty rather than {0}.
std::vector<std::size_t> chunk_sizes(std::string_view text, std::size_t limit) {
  std::vector<std::size_t> sizes;
  for (auto c : split_text(text, limit)) sizes.push_back(c.size());
  return sizes;
}

// Overwrites one byte of its own copy, so the length and the other offsets stay put. `pos` must
// lie inside the text, since the index is not checked.
std::string with_at(std::string text, std::size_t pos, char c) {
  text[pos] = c;
  return text;
}

// `fault` names the wrong behaviour that a failure of the case would show.
struct SplitCase {
  const char* fault;
  std::string text;
  std::size_t limit;
  std::vector<std::size_t> sizes;
};

TEST(SplitText, ChunkSizes) {
  // With a limit of 4,000 the window covers bytes 3,800 to 3,999. The break byte stays in the
  // chunk it ends: a line feed at 3,849 gives 3,850 bytes, and the remaining 5,150 split into
  // 4,000 and 1,150. A feed at 3,799 is just outside and is ignored. The last feed in the window
  // is taken, and a space counts only when there is no feed.
  const std::string x9000(9000, 'x');
  const std::string x4001(4001, 'x');
  const SplitCase cases[] = {
      {"an empty text gives one empty chunk", "", 4000, {}},
      {"a text of exactly the limit is split", std::string(4000, 'x'), 4000, {4000}},
      {"one byte over the limit stays whole", x4001, 4000, {4000, 1}},
      {"a text without breaks is not cut at the limit", x9000, 4000, {4000, 4000, 1000}},
      {"a line feed in the window is not used", with_at(x9000, 3849, '\n'), 4000, {3850, 4000, 1150}},
      {"the window reaches further back than 200 bytes", with_at(x9000, 3799, '\n'), 4000, {4000, 4000, 1000}},
      {"the window is shorter than 200 bytes", with_at(x9000, 3800, '\n'), 4000, {3801, 4000, 1199}},
      {"a space is not used without a line feed", with_at(x9000, 3950, ' '), 4000, {3951, 4000, 1049}},
      {"a later space wins over an earlier line feed",
       with_at(with_at(x9000, 3900, '\n'), 3990, ' '), 4000, {3901, 4000, 1099}},
      {"the first line feed of the window is used instead of the last",
       with_at(with_at(x9000, 3850, '\n'), 3990, '\n'), 4000, {3991, 4000, 1009}},
      {"a line feed at the very end of the window is missed",
       with_at(with_at(x9000, 3900, ' '), 3999, '\n'), 4000, {4000, 4000, 1000}},
      {"the window reaches before the chunk's start", "ab\ncdefghijkl", 5, {3, 5, 5}},
      {"the rest at exactly the limit is split again", std::string(8000, 'x'), 4000, {4000, 4000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(chunk_sizes(c.text, c.limit), c.sizes);
  }
}

struct CharCase {
  const char* fault;
  std::string text;
  std::size_t limit;
  std::vector<std::string> chunks;
};

// When the limit is shorter than the next character, that character goes out whole and the chunk
// exceeds the limit, since progress comes first. A limit of 0 therefore gives one character per
// chunk.
TEST(SplitText, NeverBreaksACharacter) {
  const CharCase cases[] = {
      // "é" is two bytes at bytes 4 and 5: the cut at 5 moves back to 4.
      {"a character straddling the limit is cut", "abcd\xC3\xA9xyz", 5, {"abcd", "\xC3\xA9xyz"}},
      {"four-byte characters at a limit of 4", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 4,
       {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"}},
      {"a limit shorter than a character makes no progress", "\xE4\xB8\xAD\xE6\x96\x87", 2,
       {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
      {"a limit of 0 loops for ever", "ab\xE4\xB8\xAD", 0, {"a", "b", "\xE4\xB8\xAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto got = split_text(c.text, c.limit);
    // Stops here on a wrong count, because the loop below indexes both lists with the same number.
    ASSERT_EQ(got.size(), c.chunks.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.chunks[i]) << "chunk " << i;
  }
}

// Mixed text (ASCII, CJK, emoji, line feeds, spaces) at many limits: the
// chunks join to the text, stay within the limit and are whole UTF-8.
TEST(SplitText, MixedTextJoinsBackWithinTheLimit) {
  const char* pieces[] = {"a", "word ", "\n", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "  ", "\xC3\xA9"};
  // The fixed seed gives the same text on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < 20000) text += pieces[rng() % std::size(pieces)];
  // The limits start at 4 because the longest character here has four bytes; a smaller one would
  // permit over-long chunks and break the size check below. 199, 200 and 201 lie around the
  // window's length.
  for (std::size_t limit : {4u, 5u, 7u, 64u, 199u, 200u, 201u, 1000u, 4000u}) {
    SCOPED_TRACE(limit);
    std::string joined;
    for (auto chunk : split_text(text, limit)) {
      ASSERT_FALSE(chunk.empty());
      ASSERT_LE(chunk.size(), limit);
      // The pieces are whole characters, so an invalid chunk can only come from a cut inside one.
      ASSERT_TRUE(base::text::is_valid_utf8(chunk));
      joined += chunk;
    }
    EXPECT_EQ(joined, text);
  }
}

}  // namespace
}  // namespace velmar::gateway::lib

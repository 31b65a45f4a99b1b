#include "core/src/format/split.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/text/utf8.hpp"

namespace velmar::core::format {
namespace {

using ::testing::ElementsAre;

const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 5 code points, one cluster

TEST(SplitPoint, GraphemesAndWhitespace) {
  struct Case {
    std::string text;
    std::size_t max;
    bool prefer_ws;
    std::size_t expected;
  };
  const Case cases[] = {
      {"", 5, true, 0},
      {"hello world", 20, true, 11},      // fits whole: no preference applies
      {"hello world again", 10, true, 6},  // after the space
      {"hello world again", 10, false, 10},
      {"helloworld!", 10, true, 10},  // no whitespace: the last fit
      {"e\u0301e\u0301e\u0301", 3, false, 3},  // e + combining acute = 2 characters, kept together
      {kFamily + "x", 5, false, kFamily.size()},
      {kFamily + "x", 4, false, 0},  // not even the first cluster fits
      {"\u4e2d\u6587\u3000\u6587\u5b57", 4, true, 9},  // ideographic space is whitespace
      {"ab\r\ncd", 2, false, 2},  // CR LF is one cluster of 2 characters
      {"ab\r\ncd", 3, false, 2},
      {"ab\r\ncd", 4, false, 4},
      {"\U0001F1EF\U0001F1F5\U0001F1FA\U0001F1F8", 3, false, 8},  // flags are pairs of regional indicators
      {"\u1100\u1161\u11A8\u1100", 2, false, 0},                 // a conjoining-jamo syllable of 3
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_point(c.text, c.max, c.prefer_ws), c.expected) << c.text << " max " << c.max;
}

TEST(SplitMessage, ProseAndLongWords) {
  EXPECT_THAT(split_message("hello world again", 10), ElementsAre("hello ", "world ", "again"));
  EXPECT_THAT(split_message(std::string(25, 'a'), 10),
              ElementsAre(std::string(10, 'a'), std::string(10, 'a'), std::string(5, 'a')));
  EXPECT_THAT(split_message("aaaa\nbbbb\ncccc", 9), ElementsAre("aaaa\nbbbb", "cccc"));
  // Leading empty lines cannot start a chunk.
  EXPECT_THAT(split_message("\n\nabcdef\nghijkl", 6), ElementsAre("abcdef", "ghijkl"));
  // Exactly the limit: one chunk, even with an unclosed fence.
  EXPECT_THAT(split_message("```\nab", 6), ElementsAre("```\nab"));
  EXPECT_THAT(split_message("", 10), ElementsAre(""));
}

TEST(SplitMessage, GraphemeClusters) {
  // The family stays whole when it fits.
  const std::string text = "abc " + kFamily + " def";
  for (const auto& chunk : split_message(text, 6))
    EXPECT_TRUE(chunk.find("\U0001F468") == std::string::npos || chunk.find(kFamily) != std::string::npos) << chunk;
  // A limit smaller than the cluster cuts inside it after `limit` characters.
  EXPECT_THAT(split_message(kFamily, 2),
              ElementsAre("\U0001F468\u200D", "\U0001F469\u200D", "\U0001F467"));
}

TEST(SplitMessage, FencesStayBalanced) {
  // A tagged block that does not fit is closed and reopened with its tag.
  const std::string text = "intro\n```toml\na = 1\nb = 2\nc = 3\n```\nend";
  EXPECT_THAT(split_message(text, 26),
              ElementsAre("intro\n```toml\na = 1\n```", "```toml\nb = 2\nc = 3\n```", "end"));
  // A last fence that is never closed gets the closing marker at the end.
  EXPECT_THAT(split_message("para one two\n```\ncode", 12), ElementsAre("para one two", "```\ncode\n```"));
}

TEST(SplitMessage, LongLineInsideAFence) {
  const std::string long_line(5000, 'x');
  const std::string text = "```\nshort\n" + long_line + "\n```";
  const auto chunks = split_message(text, 2000);
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], "```\nshort\n```");
  std::string rebuilt;
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    EXPECT_LE(char_count(c), 2000u);
    ASSERT_TRUE(c.starts_with("```\n")) << i;
    ASSERT_TRUE(c.ends_with("\n```")) << i;
    const std::string inner = c.substr(4, c.size() - 8);
    EXPECT_LE(inner.size(), 1992u);
    rebuilt += inner;
  }
  EXPECT_EQ(rebuilt, long_line);
}

TEST(SplitMessage, LineAfterOpenerThatDoesNotFit) {
  // "ab\n```" fills the chunk; the next line cannot join it, so the chunk ends
  // with an empty code block and the line continues after the opener again.
  const auto chunks = split_message("ab\n```\n" + std::string(8, 'y') + "\n```", 12);
  EXPECT_THAT(chunks, ElementsAre("ab\n```\n```", "```\nyyyy\n```", "```\nyyyy\n```"));
}

TEST(SplitMessage, TinyLimitsStayWithinTheLimit) {
  // Openers that leave no room: the form is free, the limit is not.
  for (std::size_t limit : {1u, 3u, 5u, 8u, 9u}) {
    const std::vector<std::string> texts = {"```python\nprint(1)\nprint(2)\n```\nafter",
                                            "```\n" + std::string(40, 'z') + "\n```",
                                            "```a-very-long-language-tag-line\nx\n```", "```\nx\n``` a long closing line"};
    for (const auto& text : texts) {
      for (const auto& c : split_message(text, limit)) EXPECT_LE(char_count(c), limit) << text << " @" << limit;
    }
  }
}

TEST(SplitMessage, BadUtf8IsReplacedNotCutMidCharacter) {
  const std::string text = "ab\xff" + std::string(20, 'c');
  for (const auto& c : split_message(text, 7)) EXPECT_TRUE(base::text::is_valid_utf8(c));
}

// Random texts of prose, fences, CJK, combining marks and emoji: every chunk
// within the limit, fences balanced per chunk, and the text comes back apart
// from the newlines dropped at cuts and the markers added there.
TEST(SplitMessage, PropertiesOverRandomTexts) {
  std::mt19937 rng(12345);
  const std::vector<std::string> pieces = {"word", " ", "  ", "\n", "\n\n", "```", "```rust", "\u4e2d\u6587",
                                           "e\u0301", kFamily, "\u3000", "x", "<@123>", "\t", "long-token-without-space"};
  auto is_fence = [](std::string_view l) { return l.starts_with("```"); };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(1, 120)(rng);
    for (int i = 0; i < n; ++i) {
      const auto& p = pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
      // Fence markers only at line starts, as written in Markdown.
      if (p.starts_with("```") && !(text.empty() || text.back() == '\n')) text += '\n';
      text += p;
      if (p.starts_with("```")) text += '\n';
    }
    // Small limits reach the cases where openers leave no room: there only
    // the limit and the content are promised, not balanced fences.
    const bool tiny = round % 4 == 3;
    const std::size_t limit = tiny ? std::uniform_int_distribution<std::size_t>(1, 12)(rng)
                                   : std::uniform_int_distribution<std::size_t>(20, 80)(rng);
    const auto chunks = split_message(text, limit);
    std::string joined_content;
    for (const auto& c : chunks) {
      ASSERT_LE(char_count(c), limit) << "round " << round;
      int fences = 0;
      std::size_t pos = 0;
      for (;;) {
        const std::size_t nl = c.find('\n', pos);
        if (is_fence(std::string_view(c).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos))) ++fences;
        if (nl == std::string::npos) break;
        pos = nl + 1;
      }
      if (!tiny && char_count(text) > limit) {
        ASSERT_EQ(fences % 2, 0) << "round " << round << "\n" << c;
      }
      for (char ch : c)
        if (ch != '\n') joined_content += ch;
    }
    // Without fences and newlines the content is a superset built from the
    // text's characters in order: removing markers gives the text back.
    std::string expected;
    for (char ch : text)
      if (ch != '\n') expected += ch;
    std::string stripped;
    std::size_t e = 0;
    for (std::size_t i = 0; i < joined_content.size(); ++i) {
      if (e < expected.size() && joined_content[i] == expected[e]) {
        ++e;
        continue;
      }
      stripped += joined_content[i];
    }
    ASSERT_EQ(e, expected.size()) << "round " << round;
    for (char ch : stripped) ASSERT_TRUE(ch == '`' || (ch >= 'a' && ch <= 'z')) << "round " << round;
  }
}

TEST(TruncateCharsTail, KeepsTheEnd) {
  EXPECT_EQ(truncate_chars_tail("abcdef", 4), "cdef");
  EXPECT_EQ(truncate_chars_tail("abcdef", 6), "abcdef");
  EXPECT_EQ(truncate_chars_tail("abcdef", 60), "abcdef");
  EXPECT_EQ(truncate_chars_tail("\u00e9t\u00e9!", 2), "\u00e9!");
  EXPECT_EQ(truncate_chars_tail("abc", 0), "");
}

TEST(ShortenThreadName, PlaceholdersLinksAndLength) {
  EXPECT_EQ(shorten_thread_name("  @(user) see https://github.com/owner/repo/pull/7 "), "see owner/repo#7");
  EXPECT_EQ(shorten_thread_name("http://github.com/a/b/issues/42 and https://github.com/c/d/pull/1"), "a/b#42 and c/d#1");
  EXPECT_EQ(shorten_thread_name("@(role)hi@(user)"), "hi");
  // Only ASCII digits make an issue number.
  EXPECT_EQ(shorten_thread_name("https://github.com/a/b/issues/\u0663"), "https://github.com/a/b/issues/\u0663");
  const std::string forty_one(41, 'n');
  EXPECT_EQ(shorten_thread_name(forty_one), std::string(40, 'n') + "...");
  EXPECT_EQ(shorten_thread_name(std::string(40, 'n')), std::string(40, 'n'));
  EXPECT_EQ(shorten_thread_name(std::string(41, 'a') + "\u00e9"), std::string(40, 'a') + "...");
}

}  // namespace
}  // namespace velmar::core::format

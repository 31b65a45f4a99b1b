/*
 * Checks the text helpers of the Telegram adapter with tables of inputs and results: splitting a
 * text into chunks, deriving a draft id, telling complex Markdown, and recognising a parser
 * refusal. They are called directly, with no bot or runtime, so the cases are independent of each
 * other. Text limits are counted in characters, not bytes.
 */
#include "gateway/src/adapters/telegram/text.hpp"

#include <gtest/gtest.h>

namespace velmar::gateway::adapters::telegram {
namespace {

using Chunks = std::vector<std::string>;

TEST(ChunkText, LinesStayWholeAndLongLinesAreCutByCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    Chunks want;
    const char* fault;
  };
  std::string emoji4096;
  // Each character takes four bytes, so the string is 16,384 bytes long but exactly 4,096
  // characters.
  for (int i = 0; i < 4096; ++i) emoji4096 += "\xF0\x9F\x98\x80";
  // A text within the limit comes back untouched, CRLF and emptiness included; a longer one is
  // split into lines and joined again with plain line breaks. With limit 10, `abcdefghijkl` gives
  // `abcdefghij`, and the rest `kl` takes in the next line as `kl`, break, `mn`.
  const std::vector<Case> cases = {
      {"aaaa\nbbbb\ncccc", 10, {"aaaa\nbbbb", "cccc"}, "lines that fit not joined, or the break kept at the cut"},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}, "a long line not cut at the limit"},
      {"ab\ncdefgh", 4, {"ab", "cdef", "gh"}, "a long line joined to the chunk before"},
      {"short\r\n", 10, {"short\r\n"}, "a text within the limit changed"},
      {"", 10, {""}, "the empty text dropped"},
      {"aaaa\r\nbbbb\r\ncccccccccc", 10, {"aaaa\nbbbb", "cccccccccc"}, "a CRLF kept inside a chunk"},
      {"aaaaaaaaaa\n\nbb", 10, {"aaaaaaaaaa", "bb"}, "an empty line at the start of a chunk kept"},
      {"aa\n\nbb\ncccccc", 6, {"aa\n\nbb", "cccccc"}, "an empty line inside a chunk lost"},
      {"abcdefghijkl\nmn", 10, {"abcdefghij", "kl\nmn"}, "the rest of a cut line not joined by the next line"},
      {std::string(20, '\n'), 10, {}, "a text of line breaks gave chunks"},
      {emoji4096, 4096, {emoji4096}, "bytes counted instead of characters"},
      {emoji4096 + "\xF0\x9F\x98\x80", 4096, {emoji4096, "\xF0\x9F\x98\x80"}, "a character split at a cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text, c.limit), c.want) << c.fault;
  // Nothing but line breaks gives no chunk at all, unlike the empty text, which gives one empty
  // chunk.
  EXPECT_TRUE(chunk_text(std::string(5000, '\n'), 4096).empty()) << "5,000 line breaks sent as a chunk";
}

// Both ids are made positive, added as unsigned 64-bit numbers, reduced modulo 1,000,000 and
// raised by one, so the result is never 0.
TEST(ComputeDraftId, AbsoluteValuesSummedModuloAMillionPlusOne) {
  struct Case {
    const char* chat;
    std::optional<std::string_view> thread;
    std::int64_t want;
    const char* fault;
  };
  // For the first case 1,001,234,567,890 + 42 leaves 567,932, and one more gives 567,933.
  // Unreadable text, an overflow included, counts as 1 for a chat and 0 for a thread. Two lowest
  // ids add up to 2^64, which wraps to 0 and gives 1.
  const std::vector<Case> cases = {
      {"-1001234567890", "42", 567'933, "the sign of a supergroup id kept"},
      {"123", std::nullopt, 124, "no thread not counted as 0"},
      {"999999", std::nullopt, 1'000'000, "the result outside 1 to 1,000,000"},
      {"-5", "+7", 13, "a leading plus refused"},
      {"abc", std::nullopt, 2, "a chat that is no number not counted as 1"},
      {"abc", "x", 2, "a thread that is no number not counted as 0"},
      {"-9223372036854775808", std::nullopt, 775'809, "the lowest id negated as a signed value"},
      {"9223372036854775808", std::nullopt, 2, "an overflow read as a number"},
      {"-9223372036854775808", "-9223372036854775808", 1, "the sum not taken modulo 2^64"},
      {"", "", 2, "the empty text read as 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_draft_id(c.chat, c.thread), c.want) << c.fault;
}

TEST(IsComplexMarkdown, HeadingsDelimiterRowsAndLengthOnly) {
  struct Case {
    std::string text;
    bool want;
    const char* fault;
  };
  // A heading is one to six hashes and a space, after optional white space. A delimiter row needs
  // a hyphen in its cells, with colons allowed around it, and must end in the pipe itself. Failing
  // both, a text is complex from 4,097 characters on.
  const std::vector<Case> cases = {
      {"## Title", true, "a heading missed"},
      {"   ## Title", true, "leading white space not removed"},
      {"\u3000# Title", true, "Unicode white space not removed"},
      {"#Title", false, "a hash without the space taken"},
      {"####### x", false, "seven hashes taken"},
      {"###### x", true, "six hashes refused"},
      {"| a | b |\n|---|:---:|", true, "a delimiter row missed"},
      {"| a | b |", false, "a row of words taken"},
      {"||", false, "an empty cell taken"},
      {"|-|", true, "a one-hyphen cell refused"},
      {"|---| ", false, "trailing white space removed"},
      {"|", false, "a lone pipe taken"},
      {"| :: |", false, "a cell of colons only taken"},
      {"**bold** and `code`\n> quote\n- list", false, "other Markdown taken as complex"},
      {std::string(4097, 'a'), true, "a long text not complex"},
      {std::string(4096, 'a'), false, "4,096 characters taken as complex"},
      {"", false, "the empty text complex"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complex_markdown(c.text), c.want) << c.fault;
}

TEST(IsMarkdownParseError, RecognisesTheThreeRefusalsInAnyCase) {
  EXPECT_TRUE(is_markdown_parse_error("Bad Request: can't parse entities: Unsupported start tag"));
  EXPECT_TRUE(is_markdown_parse_error("BAD REQUEST: CAN'T PARSE ENTITIES"));
  EXPECT_TRUE(is_markdown_parse_error("Bad Request: Can't find end of the entity starting at byte offset 4"));
  EXPECT_FALSE(is_markdown_parse_error("Bad Request: chat not found"));
  // The typographic apostrophe must not match.
  EXPECT_FALSE(is_markdown_parse_error("can\u2019t parse"));  // only the ASCII apostrophe
}

}  // namespace
}  // namespace velmar::gateway::adapters::telegram

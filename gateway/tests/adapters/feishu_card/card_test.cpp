// The card decision, the card document and the table-fence clean-up.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "base/json/write.hpp"
#include "gateway/src/adapters/feishu_card/card.hpp"

namespace velmar::gateway::adapters::feishu_card {
namespace {

// One row of the decision table. The fault text says what is broken if the row fails, not what the
// row expects.
struct CardCase {
  const char* fault;
  std::string text;
  StreamingMode mode;
  std::uint64_t promote_bytes;
  bool card;
};

// The mode is decided first: Off refuses even 5000 characters over a threshold of 10, and Card
// accepts a mere "hi". Only Auto looks at the text, where size, a fence or a delimiter row is each
// enough alone.
TEST(ShouldUseCard, DecidesByModeSizeFenceAndDelimiterRow) {
  // The size test is "at least", in bytes: 3999 against 4000 fails, 4000 passes, and the empty
  // text meets a threshold of 0. The two accented letters take 2 bytes each, so they reach 4. A
  // fence counts only at the start of a line, after any indent. A delimiter row is trimmed first
  // and may then hold only bars, dashes, colons and spaces, with at least one bar and one dash; a
  // tab inside it rules it out.
  const std::vector<CardCase> cases = {
      {"mode Off still sends a card", std::string(5000, 'a'), StreamingMode::Off, 10, false},
      {"mode Card looks at the text", "hi", StreamingMode::Card, 4000, true},
      {"a text one byte short of the threshold qualifies", std::string(3999, 'a'), StreamingMode::Auto, 4000, false},
      {"a text of exactly the threshold does not qualify", std::string(4000, 'a'), StreamingMode::Auto, 4000, true},
      {"the threshold counts characters, not bytes", std::string("\xc3\xa9\xc3\xa9"), StreamingMode::Auto, 4, true},
      {"a threshold of 0 leaves the empty text out", "", StreamingMode::Auto, 0, true},
      {"an indented fence is missed", "see:\n  ```sh", StreamingMode::Auto, 4000, true},
      {"a fence in the middle of a line counts", "say ```x```", StreamingMode::Auto, 4000, false},
      {"a lone delimiter row is missed", "|---|", StreamingMode::Auto, 4000, true},
      {"a delimiter row with colons and spaces is missed", "text\n| :-- | --: |\nmore", StreamingMode::Auto, 4000,
       true},
      {"a row without a dash is taken for a delimiter", "| a | b |", StreamingMode::Auto, 4000, false},
      {"a dash without a bar is taken for a delimiter", "---", StreamingMode::Auto, 4000, false},
      {"other characters are allowed in a delimiter row", "a - b | c", StreamingMode::Auto, 4000, false},
      {"a tab inside the row is allowed", "|\t---|", StreamingMode::Auto, 4000, false},
      {"white space around the row is not trimmed", "  |---|\t\r", StreamingMode::Auto, 4000, true},
      {"plain text qualifies", "just words\nand more", StreamingMode::Auto, 4000, false},
  };
  // Expectations rather than assertions, so one wrong row does not hide the rows after it.
  for (const auto& c : cases)
    EXPECT_EQ(should_use_card(c.text, c.mode, c.promote_bytes), c.card) << c.fault;
}

TEST(MarkdownToCard, StreamingAndFinalDocumentsInKeyOrder) {
  // The sorted form puts keys in a fixed order, so the whole document can be compared as text. The
  // streaming_config object is present only while streaming.
  EXPECT_EQ(base::json::to_sorted_json(markdown_to_card_v2("hi \"x\"", true)),
            R"({"body":{"elements":[{"content":"hi \"x\"","element_id":"md_stream","tag":"markdown"}]},)"
            R"("config":{"streaming_config":{"print_strategy":"fast"},"streaming_mode":true},"schema":"2.0"})");
  // The final document keeps the element id of the streaming one and differs, apart from its text,
  // only in the config.
  EXPECT_EQ(base::json::to_sorted_json(markdown_to_card_v2("hi", false)),
            R"({"body":{"elements":[{"content":"hi","element_id":"md_stream","tag":"markdown"}]},)"
            R"("config":{"streaming_mode":false},"schema":"2.0"})");
}

TEST(MarkdownToCard, ContentIsTheCleanedText) {
  // Shows that the fence clean-up runs inside markdown_to_card_v2, so callers pass the raw text.
  const auto doc = markdown_to_card_v2("```\n| a | b |\n|---|---|\n| 1 | 2 |\n```", true);
  EXPECT_EQ(doc.at("body").at("elements").at(0).at("content").as_string(), "| a | b |\n|---|---|\n| 1 | 2 |");
}

struct FenceCase {
  const char* fault;
  std::string in;
  // Unchanged text is reported as nullopt and not as an equal string, so a caller must fall back
  // to its own input.
  std::optional<std::string> out;  // nullopt: unchanged
};

TEST(StripRedundantTableFence, RemovesFencesAroundOneTableOnly) {
  // The smallest text that counts as a table: a header, a delimiter row and one body row.
  const std::string table = "| a | b |\n|---|---|\n| 1 | 2 |";
  // A fence goes only if it is bare, is closed, and encloses exactly one table. Blank lines just
  // inside it go with it, but one between rows keeps the fence. A language tag, a missing body
  // row, a row without a bar or a delimiter with another cell count keeps it too. With two blocks
  // in a row, each is closed by the first bare fence after its opening and judged alone, so a code
  // block keeps its fence next to a table that loses its own.
  const std::vector<FenceCase> cases = {
      {"a fenced table keeps its fence", "```\n" + table + "\n```", table},
      {"blank lines just inside the fence stay", "```\n\n  \n" + table + "\n\n```", table},
      {"text around the block is lost or changed", "before\n```\n" + table + "\n```\nafter",
       "before\n" + table + "\nafter"},
      {"white space around the fence lines is not trimmed", "  ```  \n" + table + "\n```\t", table},
      {"a text without fences is copied or changed", table, std::nullopt},
      {"a blank line between rows is taken for one table", "```\n| a | b |\n|---|---|\n\n| 1 | 2 |\n```",
       std::nullopt},
      {"a header and delimiter without a body row are taken for a table", "```\n| a | b |\n|---|---|\n```",
       std::nullopt},
      {"a fence with a language is taken for a bare one", "```md\n" + table + "\n```", std::nullopt},
      {"a delimiter with another cell count passes", "```\n| a | b |\n|---|\n| 1 | 2 |\n```", std::nullopt},
      {"a delimiter cell -:- passes", "```\n| a | b |\n|---|-:-|\n| 1 | 2 |\n```", std::nullopt},
      {"a body row without a bar passes", "```\n| a | b |\n|---|---|\nplain\n```", std::nullopt},
      {"a header without a bar passes", "```\na b\n|---|---|\n| 1 | 2 |\n```", std::nullopt},
      {"an unclosed fence is closed or dropped", "```\n" + table, std::nullopt},
      {"code in one block and a table in the next: the code block lost its fence",
       "```\nx = 1\n```\n```\n" + table + "\n```", "```\nx = 1\n```\n" + table},
      {"the block closed at a later bare fence than the first",
       "```\n" + table + "\n```\n```\nnot a table\n```", table + "\n```\nnot a table\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_redundant_table_fence(c.in), c.out) << c.fault;
}

TEST(TableCells, CountsAndDelimiterCells) {
  // One bar is taken off each end before counting: "| a | b |" becomes " a | b ", which one bar
  // splits into 2 cells.
  EXPECT_EQ(count_table_cols("| a | b |"), 2u) << "outer bars counted as cells";
  EXPECT_EQ(count_table_cols("a|b|c"), 3u) << "a row without outer bars miscounted";
  // The same bar must not be taken off as both the leading and the trailing one; what is left is
  // one empty cell.
  EXPECT_EQ(count_table_cols("|"), 1u) << "a lone bar removed twice";
  EXPECT_EQ(count_table_cols(""), 1u) << "an empty row has no cell";
  // Trimmed to "|a||", then stripped to "a|", which has 2 cells, the second one empty. Only a
  // single bar comes off the end.
  EXPECT_EQ(count_table_cols("  |a||  "), 2u) << "the row is not trimmed before the bars come off";
  // After trimming, a cell is dashes with at most one colon at each end. At least one dash is
  // needed, and a colon or a space between dashes fails it.
  for (const char* pass : {"-", ":--", "--:", ":-:", " --- "}) EXPECT_TRUE(is_delim_cell(pass)) << pass;
  for (const char* fail : {"", ":", "::", "-:-", "a", "- -", ":-::"}) EXPECT_FALSE(is_delim_cell(fail)) << fail;
}

TEST(TableCells, SingleTableNeedsThreeNonBlankLines) {
  const std::vector<std::string_view> ok = {"| a |", "| - |", "| 1 |"};
  EXPECT_TRUE(is_single_gfm_table(ok));
  // There are three lines here, but the last holds only spaces and so does not count as a body
  // row.
  const std::vector<std::string_view> blank = {"| a |", "| - |", "  "};
  EXPECT_FALSE(is_single_gfm_table(blank)) << "a blank last line accepted";
  // The cell counts agree here, so the missing dash is the only ground for refusal.
  const std::vector<std::string_view> no_dash = {"| a |", "| : |", "| 1 |"};
  EXPECT_FALSE(is_single_gfm_table(no_dash)) << "a delimiter without a dash accepted";
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu_card

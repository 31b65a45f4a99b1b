#include "core/src/format/tables.hpp"

#include <gtest/gtest.h>

namespace velmar::core::format {
namespace {

const std::string kFruit = "Name | Qty\n--- | ---\nApple | 3\nKiwi | 12\n";

TEST(ConvertTables, CodeMode) {
  EXPECT_EQ(convert_tables(kFruit, TableMode::Code),
            "```\n| Name  | Qty |\n| ----- | --- |\n| Apple | 3   |\n| Kiwi  | 12  |\n```\n");
  // Inline code loses its backticks, emphasis its markup; an empty cell is padded.
  EXPECT_EQ(convert_tables("| a | b |\n|---|---|\n| `x` **y** | |\n", TableMode::Code),
            "```\n| a   | b   |\n| --- | --- |\n| x y |     |\n```\n");
  // Header-only table: header and separator.
  EXPECT_EQ(convert_tables("| h |\n|---|\n", TableMode::Code), "```\n| h   |\n| --- |\n```\n");
}

TEST(ConvertTables, BulletsMode) {
  EXPECT_EQ(convert_tables(kFruit, TableMode::Bullets), "\u2022 Name: Apple\n\u2022 Qty: 3\n\n\u2022 Name: Kiwi\n\u2022 Qty: 12\n");
  // Inline code keeps its backticks here; empty cells give no line; a link keeps its text.
  EXPECT_EQ(convert_tables("| a | b |\n|---|---|\n| `x` **y** | |\n| [site](http://e.x) | 2 |\n", TableMode::Bullets),
            "\u2022 a: `x` y\n\n\u2022 a: site\n\u2022 b: 2\n");
  // A header-only table renders as nothing; around text survives.
  EXPECT_EQ(convert_tables("before\n\n| h |\n|---|\n\nafter", TableMode::Bullets), "before\n\n\nafter");
}

TEST(ConvertTables, BlankResultFallsBackToTheOriginal) {
  // The answer is only a header-only table: an empty message cannot be posted.
  EXPECT_EQ(convert_tables("| h |\n|---|\n", TableMode::Bullets), "| h |\n|---|\n");
}

TEST(ConvertTables, SurroundingTextKeptByteForByte) {
  const std::string text = "Intro *keep* this\n\n\n" + kFruit + "\nBetween \\| text\r\n\n| c |\n|---|\n| 1 |\n\n  tail  ";
  EXPECT_EQ(convert_tables(text, TableMode::Code),
            "Intro *keep* this\n\n\n```\n| Name  | Qty |\n| ----- | --- |\n| Apple | 3   |\n| Kiwi  | 12  |\n```\n"
            "\nBetween \\| text\r\n\n```\n| c   |\n| --- |\n| 1   |\n```\n\n  tail  ");
  // No tables: unchanged in every mode, including pipes that are no table.
  for (const std::string plain : {"a | b\nno delimiter row", "```\n| a | b |\n|---|---|\n| 1 | 2 |\n```\n", "plain"}) {
    EXPECT_EQ(convert_tables(plain, TableMode::Code), plain);
    EXPECT_EQ(convert_tables(plain, TableMode::Bullets), plain);
  }
  EXPECT_EQ(convert_tables(kFruit, TableMode::Off), kFruit);
  EXPECT_EQ(convert_tables("", TableMode::Code), "");
}

TEST(ConvertTables, WideCellsAlign) {
  EXPECT_EQ(display_width("\u6771\u4eac\u90fd\u5e81"), 8u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(display_width("\u00b1"), 1u);  // ambiguous counts 1
  EXPECT_EQ(display_width("\uff21"), 2u);  // fullwidth A
  EXPECT_EQ(convert_tables("| City | n |\n|---|---|\n| \u6771\u4eac\u90fd\u5e81 | 1 |\n| Oslo | 22 |\n", TableMode::Code),
            "```\n| City     | n   |\n| -------- | --- |\n| \u6771\u4eac\u90fd\u5e81 | 1   |\n| Oslo     | 22  |\n```\n");
}

TEST(ConvertTables, RaggedRowsAndEscapedPipes) {
  // Short rows are padded to the header; a cell may hold an escaped pipe.
  EXPECT_EQ(convert_tables("| a | b | c |\n|---|---|---|\n| 1 |\n| x \\| y | 2 | 3 |\n", TableMode::Code),
            "```\n| a     | b   | c   |\n| ----- | --- | --- |\n| 1     |     |     |\n| x | y | 2   | 3   |\n```\n");
}

TEST(ConvertTables, TablesInsideContainersStayInside) {
  EXPECT_EQ(convert_tables("> | a | b |\n> |---|---|\n> | 1 | 2 |\n\ntail", TableMode::Code),
            "> ```\n> | a   | b   |\n> | --- | --- |\n> | 1   | 2   |\n> ```\n\ntail");
  EXPECT_EQ(convert_tables("- item\n\n  | a |\n  |---|\n  | 1 |\n", TableMode::Bullets), "- item\n\n  \u2022 a: 1\n");
  EXPECT_EQ(convert_tables("- | a |\n  |---|\n  | 1 |\n", TableMode::Code),
            "- ```\n  | a   |\n  | --- |\n  | 1   |\n  ```\n");
  EXPECT_EQ(convert_tables("> 1. | a |\n>    |---|\n", TableMode::Code), "> 1. ```\n>    | a   |\n>    | --- |\n>    ```\n");
}

TEST(ConvertTables, NulAndBadUtf8DoNotShiftPositions) {
  std::string text = std::string("x\0y | b\n--|--\n1|2\nafter\xff", 24);
  text += "\n\nend";
  const std::string out = convert_tables(text, TableMode::Bullets);
  EXPECT_EQ(out, "\u2022 x\ufffdy: 1\n\u2022 b: 2\n\n\u2022 x\ufffdy: after\ufffd\n\nend");
}

TEST(ConvertTables, DelimiterRowsWithoutPipesAndRulesThatAreNoTables) {
  EXPECT_EQ(convert_tables("| a |\n:-:\n| 1 |\n", TableMode::Bullets), "\u2022 a: 1\n");
  // A rule and list items hold dashes but make no table.
  const std::string text = "a | b\n\n---\n\n- item | x\n";
  EXPECT_EQ(convert_tables(text, TableMode::Code), text);
}

TEST(ConvertTables, RowsTooWideForChatAreLeftAlone) {
  // The parser's cost grows with the square of a row's cells: a line of
  // very many pipes is left unconverted, and quickly.
  std::string wide(200000, '|');
  wide.append("\n|-|\n");
  wide.append(200000, '|');
  wide.push_back('\n');
  EXPECT_EQ(convert_tables(wide, TableMode::Code), wide);
  std::string header = "|", sep = "|";
  for (int c = 0; c < 600; ++c) {
    header += " h |";
    sep += "-|";
  }
  const std::string table = header + "\n" + sep + "\n";
  EXPECT_EQ(convert_tables(table, TableMode::Code), table);
}

TEST(PushText, MergesAdjacentText) {
  std::vector<Segment> segs;
  push_text(segs, "a");
  push_text(segs, "b");
  segs.emplace_back(Table{{"h"}, {}});
  push_text(segs, "c");
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(std::get<std::string>(segs[0]), "ab");
  EXPECT_EQ(std::get<std::string>(segs[2]), "c");
}

}  // namespace
}  // namespace velmar::core::format

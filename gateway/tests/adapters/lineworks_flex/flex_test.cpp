/*
 * Checks the conversion of Markdown text to a Flex bubble by comparing the result with JSON
 * written out here. The string builders each give the JSON of one component, js parses it, and
 * parsed values are compared, so the order of an object's members does not matter. Table tests end
 * each row with the message printed when it fails, worded as the mistake the row would catch. Some
 * tests go through markdown_to_flex, which first decides whether the text counts as Markdown at
 * all; others call inline_spans, text_component, ordered_list_prefix and code_box directly and so
 * bypass that decision.
 */
#include "gateway/src/adapters/lineworks_flex/flex.hpp"

#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "base/json/strict.hpp"
#include "base/json/write.hpp"

namespace velmar::gateway::adapters::lineworks_flex {
namespace {

namespace bj = boost::json;

// The expected objects, written from the Flex form's table as JSON text.
bj::value js(const std::string& json) { return bj::parse(json); }
// The result brings its own quotation marks and escapes, which is why the builders below put it
// straight after "text": without adding quotes.
std::string q(std::string_view s) { return base::json::json_string(s); }

std::string plain_json(std::string_view t) { return R"({"type":"text","text":)" + q(t) + R"(,"wrap":true,"size":"sm"})"; }
// extra is raw JSON placed before the closing brace, so it has to begin with a comma:
// ,"weight":"bold" gives a bold span, and the empty default gives a plain one.
std::string span_json(std::string_view t, std::string_view extra = "") {
  return R"({"type":"span","text":)" + q(t) + std::string(extra) + "}";
}
std::string bold(std::string_view t) { return span_json(t, R"(,"weight":"bold")"); }
std::string italic(std::string_view t) { return span_json(t, R"(,"style":"italic")"); }
std::string code(std::string_view t) { return span_json(t, R"(,"color":"#D63384")"); }
// The outer text is a single space and the visible text sits in the spans of contents. With no
// spans the result still has an empty contents array, which is what separates it from plain_json.
std::string styled_json(const std::vector<std::string>& spans) {
  std::string out = R"({"type":"text","text":" ","wrap":true,"size":"sm","contents":[)";
  for (std::size_t i = 0; i < spans.size(); ++i) out += (i ? "," : "") + spans[i];
  return out + "]}";
}
std::string heading_json(std::string_view t, std::string_view size) {
  return R"({"type":"text","text":)" + q(t) + R"(,"weight":"bold","size":")" + std::string(size) +
         R"(","wrap":true,"margin":"md"})";
}
std::string quote_json(std::string_view t) {
  return R"({"type":"text","text":)" + q(t) + R"(,"wrap":true,"size":"sm","color":"#888888","style":"italic"})";
}
// Each line is written exactly as given. A caller that expects an empty code line must pass " "
// itself, because the replacement belongs to the code under test and not to this builder.
std::string code_box_json(const std::vector<std::string>& lines) {
  std::string out =
      R"({"type":"box","layout":"vertical","backgroundColor":"#F5F5F5","cornerRadius":"6px","paddingAll":"8px","margin":"sm","contents":[)";
  // The std::string around the literal is needed: the conditional yields a plain character
  // pointer, and two of those cannot be added.
  for (std::size_t i = 0; i < lines.size(); ++i)
    out += (i ? "," : "") + std::string(R"({"type":"text","text":)") + q(lines[i]) +
           R"(,"wrap":true,"size":"xs","color":"#333333"})";
  return out + "]}";
}
std::string list_json(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The body box's components of a text that must render.
bj::value components_of(std::string_view text) {
  const auto flex = markdown_to_flex(text);
  // A text that does not render gives JSON null instead of an exception. Table rows then fail as
  // an ordinary mismatch, and the limit tests can ask is_array() before they count.
  if (!flex) return nullptr;
  return flex->bubble.at("body").at("contents");
}

// Detection is looser than rendering. "#word" passes here, yet FlexBlocks expects it to come out
// as a plain paragraph, since a heading needs the space after its hashes. The false rows must give
// no result at all, not a bubble with one plain paragraph.
TEST(FlexDetection, OnlyTextWithMarkdownGetsABubble) {
  const struct {
    std::string text;
    bool renders;
    const char* fault;
  } cases[] = {
      {"Plain prose.\nA second line - with a dash.", false, "prose taken for Markdown"},
      {"", false, "the empty text rendered"},
      {"an *italic* word", false, "a single asterisk pair taken for Markdown"},
      {"####### seven", false, "seven leading hashes taken for a heading marker"},
      {"1234. four digits", false, "four digits taken for a list number"},
      {"1.no space", false, "a list number without its space taken"},
      {"a - b > c", false, "markers inside a line taken for line markers"},
      {"#word", true, "a hash without a space not taken as the detection allows"},
      {"###### six", true, "six hashes refused"},
      {"text\n```", true, "a code fence missed"},
      {"- item", true, "a dash item missed"},
      {"* item", true, "a star item missed"},
      {"> quote", true, "a quote missed"},
      {"9. nine", true, "an ordered item missed"},
      {"   - indented", true, "leading blanks not removed before the test"},
      {"\u3000- ideographic", true, "leading white space taken as ASCII only"},
      {"some **bold** words", true, "a bold pair anywhere missed"},
      {"run `ls` now", true, "a backtick anywhere missed"},
      {"a lone ` here", true, "a single backtick anywhere missed"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_flex(c.text).has_value(), c.renders) << c.fault;
}

TEST(FlexBubble, HasTheBubbleAndBodyBoxForm) {
  const auto flex = markdown_to_flex("# Title");
  ASSERT_TRUE(flex);
  const bj::value expected = js(R"({"type":"bubble","body":{"type":"box","layout":"vertical","spacing":"sm","contents":[)" +
                                heading_json("Title", "xl") + "]}}");
  // The bubble is an object and the expectation a value, so it is wrapped before the two are
  // compared.
  EXPECT_EQ(bj::value(flex->bubble), expected) << bj::serialize(flex->bubble);
  // The alternative text keeps the "# " that the heading component has lost.
  EXPECT_EQ(flex->alt_text, "# Title");
}

// The bubble is built in an arena of its own; whatever holds the bubble must
// keep that arena alive (a sanitizer build sees a dangling one).
TEST(FlexBubble, OutlivesTheMessageItCameIn) {
  auto flex = markdown_to_flex("# Title\n- **item** one");
  ASSERT_TRUE(flex);
  const std::string before = bj::serialize(flex->bubble);
  // The bubble leaves its message first and the message is destroyed after that, so the reads
  // below cannot lean on the optional's storage.
  bj::object moved = std::move(flex->bubble);
  bj::value copied = moved;
  flex.reset();
  EXPECT_EQ(bj::serialize(moved), before);
  // Emptying the moved object drops one more holder of the original data; the copy must still
  // serialize to the same text.
  moved = bj::object();
  EXPECT_EQ(bj::serialize(copied), before);
}

// Several rows open with "# A" because their second line alone would not count as Markdown.
// "####### seven" by itself gives no bubble, so the heading is there to get the text past
// detection and let the row see how that line is rendered. A fence row to follow: in "```\na\n
// ```js\nb" the indented "```js" closes the block, so the box holds "a" alone and "b" becomes a
// paragraph.
TEST(FlexBlocks, EachLineBecomesItsComponent) {
  const struct {
    std::string text;
    std::string components;
    const char* fault;
  } cases[] = {
      {"# Title", list_json({heading_json("Title", "xl")}), "one hash not size xl"},
      {"## Title", list_json({heading_json("Title", "lg")}), "two hashes not size lg"},
      {"### Title", list_json({heading_json("Title", "md")}), "three hashes not size md"},
      {"###### Title", list_json({heading_json("Title", "md")}), "six hashes not a heading"},
      {"# A\n####### seven", list_json({heading_json("A", "xl"), plain_json("####### seven")}),
       "seven hashes made a heading"},
      {"#word", list_json({plain_json("#word")}), "a hash without its space made a heading"},
      {"#   Padded title  \t", list_json({heading_json("Padded title", "xl")}), "heading text not trimmed"},
      {"# ", list_json({heading_json("", "xl")}), "an empty heading dropped"},
      {"# a **b** `c`", list_json({heading_json("a **b** `c`", "xl")}), "a heading scanned for inline marks"},
      {"- item", list_json({plain_json("\u2022 item")}), "a dash item not a bullet"},
      {"* item", list_json({plain_json("\u2022 item")}), "a star item not a bullet"},
      {"    - deep  ", list_json({plain_json("\u2022 deep  ")}),
       "indentation kept before a marker, or trailing white space dropped"},
      {"- a **b**", list_json({styled_json({span_json("\u2022 a "), bold("b")})}), "a bullet item not scanned for inline marks"},
      {"1. one\n22. two", list_json({plain_json("1. one"), plain_json("22. two")}), "the list number dropped"},
      {"> said **this**", list_json({quote_json("said **this**")}), "a quote scanned for inline marks"},
      {"> ", list_json({quote_json("")}), "an empty quote dropped"},
      {"# A\n>no space", list_json({heading_json("A", "xl"), plain_json(">no space")}), "a quote marker without its space taken"},
      {"x `code` y", list_json({styled_json({span_json("x "), code("code"), span_json(" y")})}),
       "a code span not between its plain spans"},
      {"`only`", list_json({styled_json({code("only")})}), "a lone code span made a plain paragraph"},
      {"a **b", list_json({plain_json("a **b")}), "an unclosed bold marker dropped or made bold"},
      {"****", list_json({styled_json({bold("")})}), "an empty bold span dropped"},
      {"# A\n\n   \t\nb", list_json({heading_json("A", "xl"), plain_json("b")}), "a blank line made a component"},
      {"# T\r\n- a\r\nb\r\n", list_json({heading_json("T", "xl"), plain_json("\u2022 a"), plain_json("b")}),
       "a carriage return before a line feed kept"},
      {"```cpp\n  int x;\n\nend\n```\nafter",
       list_json({code_box_json({"  int x;", " ", "end"}), plain_json("after")}),
       "code indentation lost, an empty code line not \" \", or the walk not resumed after the fence"},
      {"```\n# not a heading\n- nor an item\n", list_json({code_box_json({"# not a heading", "- nor an item"})}),
       "an unclosed fence not running to the end"},
      {"text\n```", list_json({plain_json("text"), code_box_json({})}), "an opening fence on the last line dropped"},
      {"```\na\n   ```js\nb", list_json({code_box_json({"a"}), plain_json("b")}),
       "an indented closing fence with a tail not closing the block"},
      {"```\n\r\n```", list_json({code_box_json({" "})}), "a CRLF empty code line not \" \""},
  };
  for (const auto& c : cases) {
    const bj::value got = components_of(c.text);
    EXPECT_EQ(got, js(c.components)) << c.fault << "\n text: " << c.text << "\n got: " << bj::serialize(got);
  }
}

// The scan runs from left to right and a closed span is not looked into again. In "*a**b" the
// first star opens an italic that the very next star closes, giving italic "a"; the star left over
// has no partner and stays in the plain span "*b". Because inline_spans is called directly, lines
// without any Markdown can be tested too.
TEST(FlexInline, SpansFollowTheMarkerRules) {
  const struct {
    std::string line;
    std::string spans;
    const char* fault;
  } cases[] = {
      {"", "[]", "an empty line given a span"},
      {"plain", list_json({span_json("plain")}), "a plain line not one plain span"},
      {"a *b* c", list_json({span_json("a "), italic("b"), span_json(" c")}), "italic pair missed"},
      {"**a*b**", list_json({bold("a*b")}), "a star inside bold scanned again"},
      {"`a**b`", list_json({code("a**b")}), "bold markers inside code scanned again"},
      {"*a**b", list_json({italic("a"), span_json("*b")}), "an italic not closed by the next star"},
      {"a**", list_json({span_json("a**")}), "an unclosed bold marker dropped"},
      {"`", list_json({span_json("`")}), "an unclosed backtick dropped"},
      {"**x** `y` *z*", list_json({bold("x"), span_json(" "), code("y"), span_json(" "), italic("z")}),
       "spans of different kinds out of order"},
      {"**a****b**", list_json({bold("a"), bold("b")}), "adjacent bold spans merged"},
      {"\u00e9**\u00fc**\u3042", list_json({span_json("\u00e9"), bold("\u00fc"), span_json("\u3042")}),
       "multi-byte text split inside a character"},
  };
  for (const auto& c : cases) {
    const bj::array got = inline_spans(c.line);
    EXPECT_EQ(bj::value(got), js(c.spans)) << c.fault << "\n got: " << bj::serialize(got);
  }
}

// The plain form needs exactly one span and that span unstyled. The empty line has no span at all,
// so it takes the styled form with empty contents.
TEST(FlexInline, ParagraphIsPlainOnlyForOnePlainSpan) {
  const struct {
    std::string line;
    std::string component;
    const char* fault;
  } cases[] = {
      {"just text", plain_json("just text"), "one plain span not a plain paragraph"},
      {"**all bold**", styled_json({bold("all bold")}), "one styled span made plain"},
      {"a *b*", styled_json({span_json("a "), italic("b")}), "several spans made plain"},
      {"", styled_json({}), "no span not a styled paragraph"},
  };
  for (const auto& c : cases) EXPECT_EQ(bj::value(text_component(c.line)), js(c.component)) << c.fault;
}

TEST(FlexOrderedList, OneToThreeDigitsAndAPeriodAndASpace) {
  const struct {
    std::string line;
    std::optional<std::size_t> digits;
    const char* fault;
  } cases[] = {
      {"1. x", 1, "one digit refused"},
      {"123. x", 3, "three digits refused"},
      {"07. x", 2, "a leading zero refused"},
      {"1. ", 1, "an item without text refused"},
      {"1234. x", std::nullopt, "four digits taken"},
      {"1.x", std::nullopt, "no space after the period taken"},
      {"1.", std::nullopt, "a period at the end taken"},
      {"1) x", std::nullopt, "a parenthesis taken for the period"},
      {". x", std::nullopt, "no digit taken"},
      {"a1. x", std::nullopt, "a letter before the digits skipped"},
      {"\u0661. x", std::nullopt, "a non-ASCII digit taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(ordered_list_prefix(c.line), c.digits) << c.fault;
}

// Leading and trailing blanks stay, "**x**" keeps its stars, and the empty line becomes " ". No
// lines at all still make a box, with empty contents.
TEST(FlexCodeBox, OneCodeLinePerLineAsWritten) {
  const std::vector<std::string_view> lines = {"  a", "", "b  ", "**x**"};
  EXPECT_EQ(bj::value(code_box(lines)), js(code_box_json({"  a", " ", "b  ", "**x**"})));
  EXPECT_EQ(bj::value(code_box({})), js(code_box_json({})));
}

TEST(FlexLimits, AtMost120Components) {
  // 120 plain lines, one with a bold pair so that the text counts as Markdown.
  std::string lines = "**b**\n";
  // The loop adds 119 lines to the bold one, which makes exactly 120 components.
  for (int i = 1; i < 120; ++i) lines += "line " + std::to_string(i) + "\n";
  const auto at_limit = components_of(lines);
  // A refused text arrives here as null, so this has to stop the test before as_array() is called.
  ASSERT_TRUE(at_limit.is_array()) << "120 components refused";
  EXPECT_EQ(at_limit.as_array().size(), 120u);
  // lines already ends in a line feed, so the added text is a line of its own and the 121st
  // component.
  EXPECT_FALSE(markdown_to_flex(lines + "one more")) << "121 components rendered";
  // Blank lines and code lines are no components: 119 lines and one block of 100 code lines.
  std::string with_code = "**b**\n\n";
  // One bold line and 118 plain ones make 119 components; the blank lines between them add none.
  for (int i = 1; i < 119; ++i) with_code += "line " + std::to_string(i) + "\n\n";
  // The code block is the 120th component however many lines it holds.
  with_code += "```\n" + repeat("c\n", 100) + "```\n";
  const auto mixed = components_of(with_code);
  ASSERT_TRUE(mixed.is_array()) << "blank lines or code lines counted as components";
  EXPECT_EQ(mixed.as_array().size(), 120u);
}

TEST(FlexLimits, TheBubbleAtMost20000BytesOfCompactJson) {
  // The bubble's size grows by one byte per ASCII character of the paragraph.
  const auto sized = [](std::size_t n, std::string_view unit) { return "# T\n" + repeat(unit, n); };
  const auto probe = markdown_to_flex(sized(100, "a"));
  ASSERT_TRUE(probe);
  // Taking the 100 letters of the probe off leaves the fixed cost of everything around the
  // paragraph text. Measuring it keeps the test right if the fixed part of the bubble changes.
  const std::size_t base_size = base::json::serialize(probe->bubble).size() - 100;
  const std::size_t fits = kMaxBubbleBytes - base_size;
  const auto exact = markdown_to_flex(sized(fits, "a"));
  ASSERT_TRUE(exact) << "a bubble of exactly 20000 bytes refused";
  EXPECT_EQ(base::json::serialize(exact->bubble).size(), kMaxBubbleBytes);
  EXPECT_FALSE(markdown_to_flex(sized(fits + 1, "a"))) << "a bubble of 20001 bytes rendered";
  // Bytes, not characters: a two-byte character counts twice.
  EXPECT_FALSE(markdown_to_flex(sized(fits / 2 + 1, "\u00e9"))) << "the size counted in characters";
  EXPECT_TRUE(markdown_to_flex(sized(fits / 2, "\u00e9")));
  // Escapes count as written: a quote mark is two bytes of JSON.
  EXPECT_FALSE(markdown_to_flex(sized(fits / 2 + 1, "\""))) << "the size taken before escaping";
}

// The limit counts characters and includes the ellipsis. "# " and 399 letters are 401, so the
// result keeps "# " and 397 letters, 399 characters, and the ellipsis makes 400. The joining space
// counts as well: 2 + 197 + 1 + 200 is exactly 400 and stays whole. In the last row 2 + 396 + 1 +
// 1 is 400, which holds only if both ideographic spaces around "b" are trimmed away.
TEST(FlexAltText, JoinedTrimmedLinesAtMost400Characters) {
  const struct {
    std::string text;
    std::string alt;
    const char* fault;
  } cases[] = {
      {"  # Title  \n\n   \n- **item**\r\n```\n  code\n```", "# Title - **item** ``` code ```",
       "lines not trimmed, blank lines kept, or Markdown characters removed"},
      {"# " + repeat("a", 398), "# " + repeat("a", 398), "a text of 400 characters cut"},
      {"# " + repeat("a", 399), "# " + repeat("a", 397) + "\u2026", "a text of 401 characters not cut to 399 and the ellipsis"},
      {"# " + repeat("\u00e9", 399), "# " + repeat("\u00e9", 397) + "\u2026",
       "the cut counted in bytes or split a character"},
      {"# " + repeat("a", 197) + "\n" + repeat("b", 200), "# " + repeat("a", 197) + " " + repeat("b", 200),
       "the joining space not counted (400 with it)"},
      {"# " + repeat("a", 197) + "\n" + repeat("b", 201), "# " + repeat("a", 197) + " " + repeat("b", 199) + "\u2026",
       "the joining space not counted (401 with it)"},
      {"# " + repeat("a", 396) + "\n\u3000b\u3000", "# " + repeat("a", 396) + " b",
       "a line trimmed of ASCII white space only"},
  };
  for (const auto& c : cases) {
    const auto flex = markdown_to_flex(c.text);
    // This ends the whole test at the first text that gives no bubble, because the next line reads
    // through the optional.
    ASSERT_TRUE(flex) << c.fault;
    EXPECT_EQ(flex->alt_text, c.alt) << c.fault;
  }
}

TEST(FlexBadInput, NeverFailsAndNeverHangs) {
  // An unclosed fence of many lines is one component but too large a bubble.
  EXPECT_FALSE(markdown_to_flex("```\n" + repeat("x\n", 20000)));
  // Many short blocks stop at the component limit.
  EXPECT_FALSE(markdown_to_flex(repeat("- a\n", 20000)));
  // Bytes that are not UTF-8 are carried, not a failure.
  const auto broken = markdown_to_flex("**\xff\xfe** \xc3");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->alt_text, "**\xff\xfe** \xc3");
  // Lines of only fences: each pair is one empty block, a last one alone another.
  const auto fences = components_of(repeat("```\n", 239));
  ASSERT_TRUE(fences.is_array()) << "fence lines not paired";
  EXPECT_EQ(fences.as_array().size(), 120u);
  // 241 fence lines make 120 pairs and one open block, one box over the limit.
  EXPECT_FALSE(markdown_to_flex(repeat("```\n", 241))) << "121 code boxes rendered";
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks_flex

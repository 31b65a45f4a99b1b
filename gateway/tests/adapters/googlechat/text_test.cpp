#include "gateway/src/adapters/googlechat/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

TEST(GchatInline, ConvertsEachRuleAndLeavesWhatDoesNotMatch) {
  struct Case {
    const char* fault;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"the three spans not converted", "**bold** and *it* and ~~gone~~", "*bold* and _it_ and ~gone~"},
      {"underscore bold kept", "__bold__", "*bold*"},
      {"a single underscore taken as italic", "_it_", "_it_"},
      {"a star before a blank taken as italic", "2 * 3 * 4", "2 * 3 * 4"},
      {"a closing star after a blank accepted", "a *b * c", "a *b * c"},
      {"an unclosed pair converted", "**unclosed", "**unclosed"},
      {"the bold pair searched from the wrong place", "***x***", "**x**"},
      {"a link label not converted", "[**b**](u)", "<u|*b*>"},
      {"parentheses in a URL not counted", "[t](a(b)c)", "<a(b)c|t>"},
      {"a blank between label and URL accepted", "[t] (u)", "[t] (u)"},
      {"a bare label taken as a link", "[t]", "[t]"},
      {"markup inside code converted", "`a*b*c`", "`a*b*c`"},
      {"an unclosed code span closed", "`open", "`open"},
      {"the rest after an unclosed code span converted", "x `a **b**", "x `a **b**"},
      {"brackets in a label not counted", "[a [b] c](u)", "<u|a [b] c>"},
      {"a link with an empty URL left as text", "[t]()", "<|t>"},
      {"an empty label refused", "[](u)", "<u|>"},
      {"a nested link not converted", "[[a](b)](c)", "<c|<b|a>>"},
      {"a parenthesis of the label matched outside it", "[[a](b](c))", "<c|[a](b>)"},
      {"a bold pair with one character after it accepted", "**a", "**a"},
      {"a bold pair counted in bytes, not characters", "**é**", "*é*"},
      {"a no-break space not taken as white space", "*\u00a0x*", "*\u00a0x*"},
      {"a no-break space before the closing star ignored", "*x\u00a0*", "*x\u00a0*"},
      {"an italic span of one multi-byte letter refused", "*é*", "_é_"},
      {"the closing pair searched after the character following the opener", "~~a~~", "~a~"},
      {"a lone tilde changed", "~a~", "~a~"},
      {"spans inside spans not converted", "**a ~~b~~ c**", "*a ~b~ c*"},
      {"italic inside a link label not converted", "[*x*](u)", "<u|_x_>"},
      {"the empty line changed", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(convert_inline(c.in), c.out);
  }
}

TEST(GchatMarkdown, HeadingsFencesAndLines) {
  struct Case {
    const char* fault;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a heading not bold", "# Title", "*Title*"},
      {"heading text not trimmed", "#  Title  ", "*Title*"},
      {"an empty heading dropped", "# ", "**"},
      {"heading text converted inline", "# **Bold** title", "***Bold** title*"},
      {"four hashes taken as a heading", "#### Four", "#### Four"},
      {"an indented hash taken as a heading", "  # Indented", "  # Indented"},
      {"the second and third heading levels missed", "## Two\n### Three", "*Two*\n*Three*"},
      {"a carriage return kept in a heading", "# Title\r", "*Title*"},
      {"code inside a fence converted", "```txt\na**b**c\n```", "```txt\na**b**c\n```"},
      {"an unclosed fence not ended with a line feed", "```\ncode", "```\ncode\n"},
      {"a fence on the last line not ended with a line feed", "```", "```\n"},
      {"an indented fence not recognised", "x\n  ```\n**y**\n  ```\n**z**", "x\n  ```\n**y**\n  ```\n*z*"},
      {"a final line feed dropped", "**a**\n", "*a*\n"},
      {"a carriage return before a line feed lost", "**a**\r\nb", "*a*\r\nb"},
      {"empty lines dropped", "a\n\nb", "a\n\nb"},
      {"lines after a closed fence not converted", "```\n```\n*x*", "```\n```\n_x_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(markdown_to_gchat(c.in), c.out);
  }
}

// The rules as worded, scanning for each opener to the end of the line and
// recursing without bound: the yardstick the table-driven writer must match
// on every input nested at most 64 deep.
std::string reference_inline(std::string_view s) {
  std::string out;
  auto white = [&](std::size_t p) { return base::text::is_white_space(base::text::next_code_point(s, p)); };
  auto char_start = [&](std::size_t end) {
    std::size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    return b;
  };
  auto match = [&](std::size_t from, char open, char close) -> std::size_t {
    int depth = 1;
    for (std::size_t j = from; j < s.size(); ++j) {
      if (s[j] == open) ++depth;
      if (s[j] == close && --depth == 0) return j;
    }
    return std::string::npos;
  };
  auto chars_from = [&](std::size_t p) {
    std::size_t n = 0;
    while (p < s.size()) {
      base::text::next_code_point(s, p);
      ++n;
    }
    return n;
  };
  auto pair_from = [&](std::size_t p, char m) {
    for (std::size_t j = p; j + 1 < s.size(); ++j)
      if (s[j] == m && s[j + 1] == m) return j;
    return std::string::npos;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '[' && i + 1 < s.size()) {
      const std::size_t j = match(i + 1, '[', ']');
      if (j != std::string::npos && j + 2 < s.size() && s[j + 1] == '(') {
        const std::size_t k = match(j + 2, '(', ')');
        if (k != std::string::npos) {
          out += "<" + std::string(s.substr(j + 2, k - j - 2)) + "|" + reference_inline(s.substr(i + 1, j - i - 1)) +
                 ">";
          i = k + 1;
          continue;
        }
      }
    }
    if (c == '`') {
      const std::size_t j = s.find('`', i + 1);
      if (j == std::string::npos) return out + std::string(s.substr(i));
      out += s.substr(i, j + 1 - i);
      i = j + 1;
      continue;
    }
    for (auto [m, w] : {std::pair{'*', '*'}, std::pair{'~', '~'}, std::pair{'_', '*'}}) {
      if (c == m && i + 1 < s.size() && s[i + 1] == m && chars_from(i + 2) >= 2) {
        const std::size_t j = pair_from(i + 2, m);
        if (j != std::string::npos) {
          out += w + reference_inline(s.substr(i + 2, j - i - 2)) + w;
          i = j + 2;
          goto next;
        }
      }
      if (m == '*' && c == '*' && i + 1 < s.size() && s[i + 1] != '*' && !white(i + 1)) {
        const std::size_t j = s.find('*', i + 1);
        if (j != std::string::npos && !white(char_start(j))) {
          out += "_" + reference_inline(s.substr(i + 1, j - i - 1)) + "_";
          i = j + 1;
          goto next;
        }
      }
    }
    out.push_back(c);
    ++i;
  next:;
  }
  return out;
}

TEST(GchatInline, MatchesTheRulesAsWorded) {
  const std::vector<std::string> alphabet = {"[", "]", "(", ")", "*", "*", "~", "_", "`", "a", " ", "é", "\u00a0"};
  std::mt19937 rng(42);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    ASSERT_EQ(convert_inline(s), reference_inline(s)) << "input: " << s;
  }
}

std::string nested_links(std::size_t levels, std::string_view core) {
  return std::string(levels, '[') + std::string(core) + [&] {
    std::string tail;
    for (std::size_t k = 0; k < levels; ++k) tail += "](u)";
    return tail;
  }();
}

TEST(GchatInline, NestingConvertsSixtyFourLevelsAndCopiesDeeperText) {
  std::string expect64;
  for (int k = 0; k < 64; ++k) expect64 += "<u|";
  expect64 += "*b*" + std::string(64, '>');
  EXPECT_EQ(convert_inline(nested_links(64, "**b**")), expect64);
  EXPECT_EQ(convert_inline(nested_links(64, "**b**")), reference_inline(nested_links(64, "**b**")));

  std::string expect65;
  for (int k = 0; k < 65; ++k) expect65 += "<u|";
  expect65 += "**b**" + std::string(65, '>');
  EXPECT_EQ(convert_inline(nested_links(65, "**b**")), expect65);

  // A hundred thousand levels neither recurse a hundred thousand frames deep
  // nor lose text: the links past the limit come out as written.
  const std::string deep = nested_links(100000, "x");
  const std::string got = convert_inline(deep);
  EXPECT_EQ(got.substr(0, 3 * 65), [] {
    std::string p;
    for (int k = 0; k < 65; ++k) p += "<u|";
    return p;
  }());
  EXPECT_NE(got.find(nested_links(100000 - 65, "x")), std::string::npos);
  // Long runs of openers without closers come out unchanged; runs of stars
  // as the rules say.
  for (const std::string& run : {std::string(100000, '['), std::string(100000, '(')}) {
    EXPECT_TRUE(markdown_to_gchat(run) == run);
  }
  EXPECT_TRUE(convert_inline(std::string(3001, '*')) == reference_inline(std::string(3001, '*')));
  EXPECT_TRUE(convert_inline(std::string(3000, '_') + "x") == reference_inline(std::string(3000, '_') + "x"));
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat

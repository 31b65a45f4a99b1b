// The quoted form of names and texts inside messages.
#include "base/text/quote.hpp"

#include <gtest/gtest.h>

namespace velmar::base::text {
namespace {

TEST(Quoted, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  struct Case {
    const char* fault;
    std::string in;
    std::string want;
  };
  // The explicit length 4 keeps the NUL inside the input, which would otherwise end the string. In
  // the last row the literal is split because "b" is a hex digit and would join the escape before
  // it.
  const Case cases[] = {
      {"plain name changed", "docs", "\"docs\""},
      {"quote or backslash not escaped", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"short escapes missing", std::string("\t\n\r\0", 4), "\"\\t\\n\\r\\0\""},
      {"other C0 or DEL not in braces", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"C1 control copied", "a\xc2\x85z", "\"a\\u{85}z\""},
      {"format character copied (zero-width space, bidi override, BOM)", "\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf",
       "\"\\u{200b}\\u{202e}\\u{feff}\""},
      {"printable non-ASCII or apostrophe escaped", "é'日本", "\"é'日本\""},
      {"bad UTF-8 copied raw", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::quoted(c.in), c.want) << c.fault;
}

}  // namespace
}  // namespace velmar::base::text

/*
 * Passes message texts to parse_output_directives and checks the reply target and the body it
 * gives back, then checks what it logs for a key it does not know. Directives count only from the
 * very first line, and each one read is taken out of the body even when its value is refused. A
 * later valid target replaces an earlier one, while a refused one leaves it alone.
 */
#include "core/src/format/output_directives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"

namespace velmar::core::format {
namespace {

TEST(OutputDirectives, LeadingLines) {
  struct Case {
    std::string text;
    std::optional<std::string> target;
    std::string body;
  };
  // The longest accepted target: 64 characters pass, and the case with one more loses its target
  // but still has its line removed.
  const std::string max64(64, 'a');
  const Case cases[] = {
      {"[[reply_to:m42]]\nHello", "m42", "Hello"},
      {"[[reply_to: abc-1.x_Y ]] Hi there", "abc-1.x_Y", "Hi there"},
      {"[[reply_to: abc-1.x_Y ]] Hi there\nmore\nlines", "abc-1.x_Y", "Hi there\nmore\nlines"},
      {"  [[reply_to:r1]]  \r\nbody\r\n", "r1", "body\r\n"},
      {"Hello\n[[reply_to:m1]]", std::nullopt, "Hello\n[[reply_to:m1]]"},
      {"\n[[reply_to:m1]]\nx", std::nullopt, "\n[[reply_to:m1]]\nx"},
      {"[[reply_to:a b]]\nx", std::nullopt, "x"},
      {"[[reply_to:]]\nx", std::nullopt, "x"},
      {"[[REPLY_TO:42]]\nx", std::nullopt, "x"},
      {"[[note]]\nx", std::nullopt, "[[note]]\nx"},
      {"[[a]]:b]]\nx", std::nullopt, "[[a]]:b]]\nx"},  // the colon must come before the first "]]"
      {"[[reply_to:one]]\n[[reply_to:two]]\nx", "two", "x"},
      {"[[reply_to:one]]\n[[reply_to:bad!]]\nx", "one", "x"},
      {"[[reply_to:m1]]\n[[lang:en]]", "m1", ""},
      {"[[reply_to:m1]]\n", "m1", ""},
      {"[[reply_to:" + max64 + "]]\nx", max64, "x"},
      {"[[reply_to:" + max64 + "b]]\nx", std::nullopt, "x"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto r = parse_output_directives(c.text);
    EXPECT_EQ(r.reply_target, c.target) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
  }
}

TEST(OutputDirectives, UnknownKeyLogsAtDebug) {
  std::vector<std::string> lines;
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=debug")});
  base::log::set_capture(&lines);
  // The key is logged trimmed but in its own case, and the valid second directive adds no line.
  parse_output_directives("[[ REPLY_TO :42]]\n[[reply_to:7]]\nx");
  // Unhooked before the assertions, since a failing ASSERT returns at once and the capture would
  // keep pointing at a dead local.
  base::log::set_capture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("velmar_core::adapter: unknown output directive ignored key=REPLY_TO"));
}

}  // namespace
}  // namespace velmar::core::format

#include "base/error/error.hpp"

#include <gtest/gtest.h>

namespace velmar::base {
namespace {

TEST(Error, DetailedForms) {
  struct Case {
    Error error;
    std::string want;
  };
  const Case cases[] = {
      {Error("plain"), "plain"},
      {Error("top", {"only cause"}), "top\n\nCaused by:\n    only cause"},
      {Error("top", {"first", "second"}), "top\n\nCaused by:\n    0: first\n    1: second"},
      // continuation lines: four blanks for a single cause, seven for numbered ones
      {Error("top", {"a\nb"}), "top\n\nCaused by:\n    a\n    b"},
      {Error("top", {"a\nb", "c"}), "top\n\nCaused by:\n    0: a\n       b\n    1: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.detailed(), c.want);
}

TEST(Error, ContextChainsOutermostFirst) {
  Error e = Error("disk full").context("write failed").context("save failed");
  EXPECT_EQ(e.message(), "save failed");
  ASSERT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.causes()[0], "write failed");
  EXPECT_EQ(e.causes()[1], "disk full");
  EXPECT_EQ(e.one_line(), "save failed: write failed: disk full");
}

TEST(Error, WithContextWrapsForeignExceptions) {
  try {
    with_context("loading", [] { throw std::runtime_error("boom"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.one_line(), "loading: boom");
  }
}

}  // namespace
}  // namespace velmar::base

#include "base/text/uri.hpp"

#include <gtest/gtest.h>

namespace velmar::base::text {
namespace {

TEST(UriEncode, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string in;
    bool keep_slash;
    std::string out;
  } cases[] = {
      {"a b+c", false, "a%20b%2Bc"},          // "+" is not a space
      {"a/b?c#d", true, "a/b%3Fc%23d"},       // "?" and "#" would end the path
      {"a/b", false, "a%2Fb"},
      {"\xC3\xA9~-._", false, "%C3%A9~-._"},  // upper-case hex, unreserved kept
      {"*'()!", false, "%2A%27%28%29%21"},
      {"wss://h:8/acp", false, "wss%3A%2F%2Fh%3A8%2Facp"},  // a URL inside a query value
      {std::string("\x00\x7f\xff", 3), false, "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep_slash), c.out) << c.in;
}

}  // namespace
}  // namespace velmar::base::text

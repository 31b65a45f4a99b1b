/*
 * Checks percent-encoding and decoding byte by byte: uri_encode escapes all but the unreserved
 * characters, with the slash optional, and uri_decode leaves alone whatever is not a complete
 * escape.
 */
#include "base/text/uri.hpp"

#include <gtest/gtest.h>

namespace velmar::base::text {
namespace {

TEST(UriEncode, KeepsOnlyTheUnreservedCharacters) {
  struct Case {
    std::string in;
    bool keep_slash;
    // Escaping works on bytes, so U+00E9 becomes two escapes. The last row passes its length
    // because the input starts with a NUL.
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

TEST(UriDecode, DecodesEscapesAndKeepsWhatIsNoEscape) {
  struct Row {
    const char* fault;
    const char* in;
    std::string out;
  };
  // An escape needs two hex digits. In "%zz%41" the first percent sign is copied as it stands and
  // reading goes on, so the second escape still becomes A.
  const Row rows[] = {
      {"an escape left", "a%20b", "a b"},
      {"lower-case hex refused", "%c3%a9", "\xc3\xa9"},
      {"a short escape at the end read past it", "x%4", "x%4"},
      {"a bad digit decoded", "%zz%41", "%zzA"},
      {"the last full escape missed", "%41", "A"},
      {"plus taken for a blank", "a+b", "a+b"},
  };
  for (const auto& row : rows) EXPECT_EQ(uri_decode(row.in), row.out) << row.fault;
}
}  // namespace
}  // namespace velmar::base::text

// The JSON string writer against Boost.JSON's serializer, and its repair of
// bad UTF-8.
#include "base/json/write.hpp"

#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json/strict.hpp"

namespace velmar::base::json {
namespace {

namespace bj = boost::json;

// Every byte below 0x80.
std::string ascii() {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  return all;
}

TEST(JsonStringWriter, WritesWhatBoostJsonWritesAndRepairsBadUtf8) {
  struct Row {
    const char* catches;
    std::string text;
    std::optional<std::string> want;  // nullopt: what Boost.JSON writes
  };
  const Row rows[] = {
      {"a control character written raw, or an escape unlike Boost.JSON's", ascii(), std::nullopt},
      {"a well-formed multi-byte character escaped or replaced", "é€𝄞/", std::nullopt},
      {"U+FFFD in the input written other than as itself", "a\xef\xbf\xbd" "b", std::nullopt},
      {"a stray byte copied raw (the output is not UTF-8)", "a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"a lead byte cut off at the end copied raw", "\xc3", "\"\xef\xbf\xbd\""},
      {"a sequence cut off before an ASCII byte swallows it", "x\xe2\x82y", "\"x\xef\xbf\xbdy\""},
      {"a UTF-16 surrogate written as UTF-8 copied raw", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.catches);
    const std::string want = row.want ? *row.want : bj::serialize(bj::value(bj::string(row.text)));
    EXPECT_EQ(json_string(row.text), want);
    EXPECT_NO_THROW(parse_strict(want)) << want;
    std::string out = "[";
    append_json_string(out, row.text);
    EXPECT_EQ(out, "[" + want) << "append_json_string does not append";
  }
}

}  // namespace
}  // namespace velmar::base::json

// The JSON string writer against Boost.JSON's serializer, and its repair of
// bad UTF-8; the writers other programs and byte-exact checks read: sorted
// compact, sorted pretty and pretty in member order.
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

TEST(JsonWriters, SortedAndOrderKeepingForms) {
  const auto v = boost::json::parse(R"({"b":{},"a":[1,{"y":[],"x":"\u00e9\n"}],"c":1e400})");
  struct Case {
    const char* name;  // the fault the row catches
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"compact keys not sorted at depth", to_sorted_json(v), R"({"a":[1,{"x":"é\n","y":[]}],"b":{},"c":null})"},
      {"pretty sorted indent or empty containers wrong", to_pretty_sorted_json(v),
       "{\n  \"a\": [\n    1,\n    {\n      \"x\": \"é\\n\",\n      \"y\": []\n    }\n  ],\n  \"b\": {},\n  \"c\": null\n}"},
      // Member order is the document's: another program's fields stay where it put them.
      {"order-keeping form sorts or ends with a line feed", to_pretty_json(v),
       "{\n  \"b\": {},\n  \"a\": [\n    1,\n    {\n      \"y\": [],\n      \"x\": \"é\\n\"\n    }\n  ],\n  \"c\": null\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  std::string appended = "x";
  append_sorted_json(appended, boost::json::parse(R"({"z":0,"a":true})"));
  EXPECT_EQ(appended, R"(x{"a":true,"z":0})");
}

TEST(JsonWriters, SortedFormsWriteStringsWithTheOneStringWriter) {
  // Catches: a second string writer in the sorted forms (Boost.JSON's passes
  // a bad UTF-8 sequence on).
  boost::json::object o;
  o[std::string("k\xff")] = std::string("v\xfe");
  EXPECT_EQ(to_sorted_json(o), "{\"k\xef\xbf\xbd\":\"v\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace velmar::base::json

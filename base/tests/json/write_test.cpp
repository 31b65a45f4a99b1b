// The writers other programs and byte-exact checks read: sorted compact,
// sorted pretty and pretty in member order.
#include "base/json/write.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace velmar::base::json {
namespace {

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

}  // namespace
}  // namespace velmar::base::json

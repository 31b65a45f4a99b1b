/*
 * Reads typed values out of a JSON object by key and pins the exact error texts for values that
 * are missing or of another type. Both tests share one constant document; the first reads values
 * that fit, the second asks for ones that do not. A reader obtained through child carries the key
 * path from the root, and that path opens the type errors for its fields.
 */
#include "base/json/fields.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/strict.hpp"

namespace velmar::base::json {
namespace {

// Gives a marker text when the call returns normally, so a getter that wrongly accepts a value
// fails the comparison with the expected message. An exception of another type is not caught and
// fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// The numbers sit on the borders between the getters: "huge" is 2^64 - 1, which fits an unsigned
// 64-bit integer but no signed one, and "whole" has an integral value but is written with a
// fraction.
const boost::json::value kDoc = parse_strict(R"({
  "method": "session/update",
  "params": {
    "sessionId": "s-1",
    "seq": 42, "neg": -3, "ratio": 0.5, "whole": 2.0, "huge": 18446744073709551615,
    "done": false, "none": null,
    "update": {"content": [{"type": "text", "text": "hi"}, {"type": 3}]}
  }
})");

TEST(JsonFields, TypedGettersFollowTheKeyPath) {
  const ObjectReader root(kDoc);
  EXPECT_EQ(root.string("method"), "session/update");
  const ObjectReader params = root.child("params");
  EXPECT_EQ(params.path(), "params");
  EXPECT_EQ(params.string("sessionId"), "s-1");
  EXPECT_EQ(params.int64("seq"), 42);
  EXPECT_EQ(params.int64("neg"), -3);
  EXPECT_EQ(params.uint64("seq"), 42u);
  EXPECT_EQ(params.uint64("huge"), UINT64_MAX);
  EXPECT_EQ(params.number("ratio"), 0.5);
  // An integer is accepted where a number is asked for and comes back as a double.
  EXPECT_EQ(params.number("seq"), 42.0);
  EXPECT_FALSE(params.boolean("done"));
  // The optional getters treat a null member and an absent one alike.
  EXPECT_EQ(params.optional_string("none"), std::nullopt);
  EXPECT_EQ(params.optional_string("absent"), std::nullopt);
  EXPECT_EQ(params.optional_int64("seq"), 42);
  EXPECT_FALSE(params.optional_child("absent").has_value());
  EXPECT_EQ(params.optional_array("none"), nullptr);
  EXPECT_EQ(params.child("update").array("content").size(), 2u);
}

TEST(JsonFields, ErrorsNameThePathAndTheMismatch) {
  const ObjectReader params = ObjectReader(kDoc).child("params");
  const ObjectReader update = params.child("update");
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // An optional getter still refuses a present value of the wrong type, as the row for "done"
  // shows. "whole" is refused as an integer although 2.0 has no fractional part.
  const std::vector<Case> cases = {
      {[&] { params.string("missing"); }, "missing field params.missing"},
      {[&] { params.string("seq"); }, "params.seq: expected a string, found a number"},
      {[&] { params.int64("ratio"); }, "params.ratio: expected a 64-bit integer, found a number"},
      {[&] { params.int64("whole"); }, "params.whole: expected a 64-bit integer, found a number"},
      {[&] { params.int64("huge"); }, "params.huge: expected a 64-bit integer, found a number"},
      {[&] { params.uint64("neg"); }, "params.neg: expected an unsigned 64-bit integer, found a number"},
      {[&] { params.boolean("none"); }, "params.none: expected a boolean, found null"},
      {[&] { params.optional_string("done"); }, "params.done: expected a string, found a boolean"},
      {[&] { params.child("sessionId"); }, "params.sessionId: expected an object, found a string"},
      {[&] {
         // An array element has no key, so its reader is given the path by hand: index_path adds
         // [1] to the path of "content".
         const auto& item = update.array("content").at(1);
         ObjectReader(item, index_path(update.path_of("content"), 1)).string("type");
       },
       "params.update.content[1].type: expected a string, found a number"},
      {[&] { ObjectReader(boost::json::value(1)); }, "expected an object, found a number"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.message);
}

}  // namespace
}  // namespace velmar::base::json

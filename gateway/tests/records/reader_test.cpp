/*
 * Checks the record reader by feeding JSON text through two small field tables and comparing
 * either the filled records or the exact error. The tables pair a key with a presence rule and a
 * setter, and the outer setters call the inner reader, so nested paths such as items[0].width are
 * exercised. Refusals are compared by kind and whole message, including line and column. Other
 * cases cover unknown keys, the array form of a record and the nesting bound. The last test pins
 * the wording that describes a found value in those messages.
 */
#include "gateway/src/records/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "gateway/src/records/found.hpp"

namespace velmar::gateway::records {
namespace {

// A small record set with every presence and member kind the readers use.
struct Inner {
  std::string name;
  std::uint32_t width = 0;
  std::optional<bool> flag;
};
struct Outer {
  std::int64_t id = 0;
  std::optional<std::uint64_t> offset;
  std::optional<Inner> inner;
  std::vector<Inner> items;  // defaulted
};

// The order of the table matters: it is also the order of positions when a record arrives as an
// array, so ["a",1,true] fills name, width and flag. The setters capture nothing, which lets the
// table be a compile-time constant.
void read_inner(Cursor& c, Inner& r) {
  static constexpr std::array<Field<Inner>, 3> kFields{{
      {"name", Presence::Required, [](Cursor& c, Inner& r) { r.name = c.string(); }},
      {"width", Presence::Required, [](Cursor& c, Inner& r) { r.width = c.u32(); }},
      {"flag", Presence::Optional, [](Cursor& c, Inner& r) { r.flag = c.boolean(); }},
  }};
  // The name given here appears in errors, as in "expected struct Inner".
  c.record("struct Inner", kFields, r);
}

void read_outer(Cursor& c, Outer& r) {
  static constexpr std::array<Field<Outer>, 4> kFields{{
      {"id", Presence::Required, [](Cursor& c, Outer& r) { r.id = c.i64(); }},
      {"offset", Presence::Optional, [](Cursor& c, Outer& r) { r.offset = c.u64(); }},
      {"inner", Presence::Optional,
       [](Cursor& c, Outer& r) {
         // The optional must hold a record before read_inner can fill it in place. A null in this
         // field is expected to leave it empty, although read_inner itself would have no use for a
         // null.
         r.inner.emplace();
         read_inner(c, *r.inner);
       }},
      {"items", Presence::Defaulted,
       [](Cursor& c, Outer& r) {
         // The list reader calls this once for an element, and since it goes through read_inner,
         // an element may be an object or an array.
         r.items = c.list<Inner>([](Cursor& c) {
           Inner i;
           read_inner(c, i);
           return i;
         });
       }},
  }};
  c.record("struct Outer", kFields, r);
}

// The array form is on by default here; passing false turns it off for the one check that needs
// it.
Outer read(std::string_view body, bool array_form = true) {
  return read_body<Outer>(body, Options{array_form}, &read_outer);
}

// The fault text says what reader mistake a failing case would reveal; it is printed with the
// failure and takes no part in the comparison.
struct Refusal {
  const char* body;
  ReadError::Kind kind;
  const char* message;
  const char* fault;
};

TEST(RecordReader, RefusalsNameThePathTheReasonAndThePlace) {
  using K = ReadError::Kind;
  // Columns count from 1 and point at the last byte consumed when the error is known. In the first
  // body the inner object opens at 17 and closes at 27, so the missing name is reported at 27; for
  // 1.5, which spans 7 to 9, the column is 9.
  const std::vector<Refusal> cases = {
      {R"({"id":1,"inner":{"width":1}})", K::Shape, "inner: missing field `name` at line 1 column 27",
       "a missing key not reported at the closing brace of its own object"},
      {R"({"inner":{"name":"a","width":1}})", K::Shape, "missing field `id` at line 1 column 32",
       "a missing key at the top level given a path"},
      {R"({"id":1,"id":2})", K::Shape, "duplicate field `id` at line 1 column 12",
       "a repeated key taken (the last or the first value kept)"},
      {R"({"id":1.5})", K::Shape, "id: invalid type: floating point `1.5`, expected i64 at line 1 column 9",
       "a fraction accepted for an integer, or the number's end misplaced"},
      {R"({"id":1,"offset":-1})", K::Shape, "offset: invalid value: integer `-1`, expected u64 at line 1 column 19",
       "a negative number accepted as unsigned"},
      {R"({"id":1,"items":[{"name":"a","width":1},{"name":"b"}]})", K::Shape,
       "items[1]: missing field `width` at line 1 column 52", "a list position left out of the path"},
      {R"({"id":1,"items":[{"name":"a","width":4294967296}]})", K::Shape,
       "items[0].width: invalid value: integer `4294967296`, expected u32 at line 1 column 47",
       "an integer above the field's range accepted"},
      {R"({"id":1,"items":null})", K::Shape, "items: invalid type: null, expected a sequence at line 1 column 20",
       "null taken as an empty defaulted list"},
      {R"({"id":"7"})", K::Shape, "id: invalid type: string \"7\", expected i64 at line 1 column 9",
       "a numeric string accepted as an integer"},
      {R"({"id":1,"inner":5})", K::Shape, "inner: invalid type: integer `5`, expected struct Inner at line 1 column 17",
       "a scalar accepted as a record"},
      {R"({"id":1,"inner":{"name":"a","width":1,"flag":"yes"}})", K::Shape,
       "inner.flag: invalid type: string \"yes\", expected a boolean at line 1 column 50",
       "a string accepted as a boolean"},
      {"[1,null]", K::Shape, "invalid length 2, expected struct Outer with 4 elements at line 1 column 8",
       "an optional position left off the end of the array form"},
      {"[1,null,null,[],5]", K::Shape, "trailing elements after struct Outer with 4 elements at line 1 column 17",
       "elements past the record's fields accepted"},
      {"{\n  \"id\": 1,\n  \"x\": tru\n}", K::Syntax, "syntax error at line 3 column 11",
       "a syntax error not told apart from a shape error, or its line miscounted"},
      {R"({"id":1} x)", K::Syntax, "extra data at line 1 column 10", "content after the value accepted"},
      {R"({"id":1,"z":[1,2)", K::Syntax, "incomplete JSON at line 1 column 16", "a body that ends early accepted"},
      {"{\"id\":1,\"inner\":{\"name\":\"\xff\",\"width\":1}}", K::Syntax, "syntax error at line 1 column 26",
       "invalid UTF-8 accepted"},
      {R"({"id":1,"inner":7,)", K::Shape, "inner: invalid type: integer `7`, expected struct Inner at line 1 column 17",
       "a syntax error later in the body reported before the record error that came first"},
  };
  for (const auto& c : cases) {
    try {
      (void)read(c.body);
      // This failure does not stop the loop, so one wrongly accepted body does not hide the cases
      // after it.
      ADD_FAILURE() << "accepted " << c.body << ": " << c.fault;
    } catch (const ReadError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.body << ": " << c.fault;
      EXPECT_EQ(e.message(), c.message) << c.fault;
    }
  }
}

TEST(RecordReader, ReadsInDocumentOrderSkippingUnknownKeys) {
  // The unknown key zz appears twice and is still skipped, while a repeated known key is refused
  // above. ID does not match id, so keys are case-sensitive. The spaces around the body are
  // accepted, and the items mix the array and object forms.
  const Outer o = read(R"( {"zz":1,"zz":{"a":[1,{"b":null}]},"ID":"x","id":-9223372036854775808,
      "offset":null,"inner":{"name":"\u00e9\ud83d\ude00","width":4294967295,"flag":null},
      "items":[["a",1,true],{"name":"b","width":2}]} )");
  // The magnitude 9223372036854775808 does not fit in an i64, so a reader that parsed the digits
  // first and negated afterwards would fail here.
  EXPECT_EQ(o.id, std::numeric_limits<std::int64_t>::min()) << "the lowest i64 refused";
  EXPECT_FALSE(o.offset) << "an optional null not read as absence";
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->name, "\xc3\xa9\xf0\x9f\x98\x80") << "escapes not decoded";
  EXPECT_EQ(o.inner->width, 4294967295u);
  EXPECT_FALSE(o.inner->flag);
  ASSERT_EQ(o.items.size(), 2u) << "the array form of an element refused";
  EXPECT_EQ(o.items[0].flag, std::optional<bool>(true));
  // A defaulted field may be missing, but an explicit null for it is refused in the cases above.
  EXPECT_EQ(read(R"({"id":3})").items.size(), 0u) << "a missing defaulted list not empty";
  // Only the defaulted fourth position may be left off: [1,null] is refused because the optional
  // third one is missing.
  EXPECT_EQ(read("[3,null,null]").id, 3) << "a defaulted position at the end required";
  EXPECT_THROW((void)read("[3,null,null]", false), ReadError) << "the array form read with the option off";
}

TEST(RecordReader, NestingIsBoundedAt64Levels) {
  // The outer object is one level and the 63 arrays make 64. They sit under an unknown key, so the
  // bound covers skipped values as well.
  std::string ok = R"({"id":1,"x":)" + std::string(63, '[') + std::string(63, ']') + "}";
  EXPECT_NO_THROW((void)read(ok)) << "64 levels refused";
  std::string deep = R"({"id":1,"x":)" + std::string(64, '[') + std::string(64, ']') + "}";
  try {
    (void)read(deep);
    ADD_FAILURE() << "65 levels accepted";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.kind(), ReadError::Kind::Syntax);
    EXPECT_EQ(e.reason(), "nesting deeper than 64 levels");
  }
  // A body of deep nesting well past the bound is refused without recursion.
  std::string hostile(1'000'000, '[');
  EXPECT_THROW((void)read(hostile), ReadError);
}

TEST(FoundPart, OneTableForEveryReader) {
  EXPECT_EQ(found_part(boost::json::value(nullptr)), "null");
  EXPECT_EQ(found_part(boost::json::value(true)), "boolean `true`");
  EXPECT_EQ(found_part(boost::json::value(5)), "integer `5`");
  EXPECT_EQ(found_part(boost::json::value(1.5)), "floating point `1.5`");
  // The .0 is kept so that a whole double is not mistaken for an integer in a message.
  EXPECT_EQ(found_part(boost::json::value(2.0)), "floating point `2.0`");
  // The string is quoted and escaped as JSON; sequences and maps below give only their kind, not
  // their contents.
  EXPECT_EQ(found_part(boost::json::value("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(found_part(boost::json::array{}), "sequence");
  EXPECT_EQ(found_part(boost::json::object{}), "map");
}

}  // namespace
}  // namespace velmar::gateway::records

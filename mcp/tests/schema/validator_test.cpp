// The schema validator against ajv (ajv-draft-04, ajv with draft-06,
// ajv/dist/2019, ajv/dist/2020) on a table of keywords per dialect, then the
// hostile schemas and arguments that have no oracle.
#include "mcp/src/schema/validator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "mcp/tests/support/peer_process.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::schema {
namespace {

namespace bj = boost::json;

// Any name but the first four gives the 2020-12 URI, so a row's dialects must be spelled exactly
// as in kAll.
const char* meta_uri(const std::string& dialect) {
  if (dialect == "4") return "http://json-schema.org/draft-04/schema#";
  if (dialect == "6") return "http://json-schema.org/draft-06/schema#";
  if (dialect == "7") return "http://json-schema.org/draft-07/schema#";
  if (dialect == "2019") return "https://json-schema.org/draft/2019-09/schema";
  return "https://json-schema.org/draft/2020-12/schema";
}

// One row of the comparison. It runs once per dialect with all its instances, and it does not say
// which of them are valid: ajv's verdict decides that.
struct Case {
  const char* keyword;  // what a fault there would break
  // A keyword whose form differs between drafts has a row for each form: exclusiveMinimum is a
  // flag beside minimum in draft 4 and a number of its own from draft 6 on.
  std::vector<std::string> dialects;
  const char* schema;  // "$DEFS" becomes definitions or $defs
  // The text of a JSON array whose elements are validated one by one. Instances that are arrays
  // are therefore nested: [[],[1,2]] holds two instances, not one.
  const char* instances;
};

// These lists must stay above kCases: objects at namespace scope in one source file are
// initialised in the order of their definitions, and the rows copy the lists.
const std::vector<std::string> kAll{"4", "6", "7", "2019", "2020"};
const std::vector<std::string> kSince6{"6", "7", "2019", "2020"};
const std::vector<std::string> kSince7{"7", "2019", "2020"};
const std::vector<std::string> kModern{"2019", "2020"};

const Case kCases[] = {
    {"type, required, properties, string lengths in code points", kAll,
     R"({"type":"object","properties":{"n":{"type":"integer"},"s":{"type":"string","minLength":2,"maxLength":3}},"required":["n"]})",
     R"([{"n":1,"s":"ab"},{"n":1.5},{"s":"a"},{"n":"x","s":"abcd"},[],{"n":2.0},{"n":1,"s":"\u00e9\u00e9\u00e9"},{"n":1,"s":"\ud83d\ude00"}])"},
    {"type lists and null", kAll, R"({"type":["string","null"]})", R"(["a",null,1,{}])"},
    {"enum compares numbers by value and objects deeply", kAll, R"({"enum":[1,"a",{"x":[1]}]})",
     R"([1,1.0,"a",{"x":[1]},{"x":[2]},null])"},
    {"const", kSince6, R"({"const":{"a":[1,2]}})", R"([{"a":[1,2]},{"a":[2,1]},{"a":[1,2.0]}])"},
    {"minimum, maximum, multipleOf", kAll, R"({"minimum":1,"maximum":10,"multipleOf":0.5})",
     R"([0,1,10,10.5,2.5,2.25,"x"])"},
    {"exclusive bounds as numbers", kSince6, R"({"exclusiveMinimum":1,"exclusiveMaximum":10})", R"([1,1.5,10,9])"},
    {"exclusive bounds as draft-4 flags", {"4"}, R"({"minimum":1,"exclusiveMinimum":true,"maximum":10,"exclusiveMaximum":true})",
     R"([1,2,10,9])"},
    {"items, array sizes, uniqueItems", kAll, R"({"items":{"type":"integer"},"minItems":1,"maxItems":3,"uniqueItems":true})",
     R"([[],[1,2],[1,1],[1,"a"],[1,2,3,4],[1,1.0]])"},
    {"uniqueItems compares deeply", kAll, R"({"uniqueItems":true})", R"([[{"a":1},{"a":1}],[{"a":1},{"a":2}],[[1],[1.0]]])"},
    {"tuples with additionalItems", {"4", "6", "7", "2019"},
     R"({"items":[{"type":"string"},{"type":"integer"}],"additionalItems":false})", R"([["a",1],["a","b"],["a",1,2],[]])"},
    {"prefixItems with items", {"2020"}, R"({"prefixItems":[{"type":"string"},{"type":"integer"}],"items":false})",
     R"([["a",1],["a","b"],["a",1,2],[]])"},
    {"contains", kSince6, R"({"contains":{"type":"string"}})", R"([[1,"a"],[1,2],[]])"},
    {"minContains and maxContains", kModern, R"({"contains":{"type":"string"},"minContains":2,"maxContains":3})",
     R"([["a","b"],["a"],["a","b","c","d"],[1,"a","b"]])"},
    {"additional and pattern properties", kAll,
     R"({"properties":{"a":{}},"patternProperties":{"^x-":{"type":"integer"}},"additionalProperties":{"type":"boolean"}})",
     R"([{"a":1,"x-1":2,"b":true},{"x-1":"s"},{"b":1},{"x-":1,"a":null}])"},
    {"additionalProperties false", kAll, R"({"properties":{"a":{}},"additionalProperties":false})",
     R"([{"a":1},{"a":1,"b":2}])"},
    {"property counts", kAll, R"({"minProperties":1,"maxProperties":2})", R"([{},{"a":1},{"a":1,"b":2,"c":3}])"},
    {"anyOf", kAll, R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", R"(["a",1,1.5,null])"},
    {"oneOf", kAll, R"({"oneOf":[{"minimum":0},{"maximum":10}]})", R"([5,-1,11])"},
    {"allOf and not", kAll, R"({"allOf":[{"minimum":0},{"multipleOf":2}],"not":{"const_is_not_a_keyword":1,"maximum":3}})",
     R"([4,2,5,-2])"},
    {"if, then, else", kSince7,
     R"({"if":{"properties":{"k":{"enum":["a"]}}},"then":{"required":["a"]},"else":{"required":["b"]}})",
     R"([{"k":"a","a":1},{"k":"a"},{"k":"z","b":1},{"k":"z"}])"},
    {"$ref to a definition, with a percent-escaped name", kAll,
     R"({"$DEFS":{"pos":{"type":"integer","minimum":0},"a b":{"type":"string"}},"properties":{"p":{"$ref":"#/$DEFS/pos"},"q":{"$ref":"#/$DEFS/a%20b"}}})",
     R"([{"p":1,"q":"s"},{"p":-1},{"q":1}])"},
    {"a recursive $ref to the root", kAll,
     R"({"type":"object","properties":{"v":{"type":"integer"},"children":{"type":"array","items":{"$ref":"#"}}}})",
     R"([{"v":1,"children":[{"v":2,"children":[{"v":"x"}]}]},{"children":[{"children":[]}]}])"},
    {"$ref with siblings (applied in every dialect, as ajv applies them)", kAll, R"({"$DEFS":{"s":{"type":"string"}},"$ref":"#/$DEFS/s","maxLength":2})",
     R"(["ab","abc",1])"},
    {"$id bases resolve relative references", kModern,
     R"({"$id":"https://x.example/root.json","$defs":{"a":{"$id":"item.json","type":"string"}},"properties":{"i":{"$ref":"item.json"}}})",
     R"([{"i":"s"},{"i":1}])"},
    {"$anchor", kModern, R"({"$defs":{"a":{"$anchor":"thing","type":"integer"}},"properties":{"x":{"$ref":"#thing"}}})",
     R"([{"x":1},{"x":"a"}])"},
    {"dependencies", {"4", "6", "7"}, R"({"dependencies":{"a":["b"],"c":{"required":["d"]}}})",
     R"([{"a":1,"b":1},{"a":1},{"c":1},{"c":1,"d":1},{}])"},
    {"dependentRequired and dependentSchemas", kModern,
     R"({"dependentRequired":{"a":["b"]},"dependentSchemas":{"c":{"required":["d"]}}})",
     R"([{"a":1,"b":1},{"a":1},{"c":1},{"c":1,"d":1},{}])"},
    {"propertyNames", kSince6, R"({"propertyNames":{"pattern":"^[a-z]+$"}})", R"([{"ab":1},{"aB":1},{}])"},
    {"boolean schemas", kSince6, R"({"properties":{"a":false,"b":true}})", R"([{"a":1},{"b":1}])"},
    {"unevaluatedProperties through allOf", kModern,
     R"({"allOf":[{"properties":{"a":{}}}],"properties":{"b":{}},"unevaluatedProperties":false})",
     R"([{"a":1,"b":2},{"a":1,"c":3}])"},
    {"unevaluatedProperties through anyOf branches", kModern,
     R"({"anyOf":[{"properties":{"a":{}},"required":["a"]},{"properties":{"b":{}},"required":["b"]}],"unevaluatedProperties":false})",
     R"([{"a":1,"b":1},{"a":1,"c":1},{"b":1}])"},
    {"unevaluatedProperties through if and then", kModern,
     R"({"if":{"properties":{"t":{"const":1}},"required":["t"]},"then":{"properties":{"x":{}}},"unevaluatedProperties":false})",
     R"([{"t":1,"x":2},{"t":2,"x":2}])"},
    {"unevaluatedProperties after a failed branch", kModern,
     R"({"oneOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":{}},"required":["b"]}],"unevaluatedProperties":false})",
     R"([{"a":1,"b":1},{"b":1}])"},
    {"unevaluatedItems with prefixItems", {"2020"}, R"({"prefixItems":[{"type":"integer"}],"unevaluatedItems":false})",
     R"([[1],[1,"a"],[]])"},
    {"unevaluatedItems with tuple items", {"2019"}, R"({"items":[{"type":"integer"}],"unevaluatedItems":{"type":"string"}})",
     R"([[1,"a"],[1,2]])"},
    {"$dynamicRef extends a tree", {"2020"},
     R"({"$id":"https://t.example/strict-tree","$dynamicAnchor":"node","$ref":"tree","unevaluatedProperties":false,)"
     R"("$defs":{"tree":{"$id":"tree","$dynamicAnchor":"node","type":"object","properties":{"data":true,)"
     R"("children":{"type":"array","items":{"$dynamicRef":"#node"}}}}}})",
     R"([{"children":[{"daat":1}]},{"children":[{"data":1}]}])"},
    {"$recursiveRef extends a tree", {"2019"},
     R"({"$id":"https://t.example/strict-tree","$recursiveAnchor":true,"$ref":"tree","unevaluatedProperties":false,)"
     R"("$defs":{"tree":{"$id":"tree","$recursiveAnchor":true,"type":"object","properties":{"data":true,)"
     R"("children":{"type":"array","items":{"$recursiveRef":"#"}}}}}})",
     R"([{"children":[{"daat":1}]},{"children":[{"data":1}]}])"},
    {"ECMAScript-like patterns", kAll, R"({"properties":{"d":{"pattern":"^\\d+$"},"u":{"pattern":"^\\u00e9$"},"e":{"pattern":"^a$"}}})",
     R"([{"d":"12"},{"d":"\u0661"},{"u":"\u00e9"},{"e":"a\n"}])"},
};

// Works on its own copy of the text. For dialect 7 "#/$DEFS/pos" becomes "#/definitions/pos", for
// 2020 "#/$defs/pos", so that the references and the key they point to change together.
std::string with_defs(std::string text, const std::string& dialect) {
  const std::string defs = (dialect == "2019" || dialect == "2020") ? "$defs" : "definitions";
  // Searches from the start again after each replacement. This ends because neither replacement
  // contains "$DEFS": find respects case, so "$defs" is no match.
  for (auto at = text.find("$DEFS"); at != std::string::npos; at = text.find("$DEFS"))
    text.replace(at, 5, defs);
  return text;
}

// Gives the oracle and the validator the same document. $schema is put in after parsing, so a
// table schema has to be an object at its root; true or false can stand only inside one.
bj::value schema_for(const Case& c, const std::string& dialect) {
  auto v = bj::parse(with_defs(c.schema, dialect));
  v.as_object()["$schema"] = meta_uri(dialect);
  return v;
}

// Sends the whole table to ajv in a single process and then pairs answers with rows by position,
// so oracle_input and rows must grow together.
TEST(SchemaValidator, AgreesWithAjvOnEveryDialect) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  bj::array oracle_input;
  struct Row {
    const Case* c;
    std::string dialect;
  };
  std::vector<Row> rows;
  for (const auto& c : kCases)
    for (const auto& d : c.dialects) {
      oracle_input.push_back(bj::object{{"dialect", d}, {"schema", schema_for(c, d)}, {"instances", bj::parse(c.instances)}});
      // c refers to the element of kCases itself, so its address stays good after the loop. With a
      // loop variable taken by value the pointer would dangle.
      rows.push_back({&c, d});
    }
  test::TempDir dir;
  const auto file = dir.path() / "cases.json";
  // Written before the oracle starts, since the oracle is handed the file's path. The directory is
  // declared ahead of the oracle and so outlives it.
  test::write_file(file, bj::serialize(oracle_input));
  ::velmar::mcp::testing::NodePeer oracle(test::source_dir() + "/mcp/tests/peers/ajv_oracle.mjs",
                                          {test::peers_dir(), file.string()});
  // One line answers everything: an array with an element per row, which is either the array of
  // verdicts for its instances or an object if ajv could not compile the schema.
  const auto& answers = oracle.first_line().as_array();
  // Has to stop the test on a mismatch, because the loop indexes both lists with r.
  ASSERT_EQ(answers.size(), rows.size());
  int compared = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    const std::string where = std::string(row.c->keyword) + " (draft " + row.dialect + ")";
    ASSERT_FALSE(answers[r].is_object()) << where << ": ajv could not compile it: " << bj::serialize(answers[r]);
    // Compiled once per row and used for all its instances, so a verdict that depended on an
    // earlier instance would show up as well.
    const auto validator = Validator::compile(schema_for(*row.c, row.dialect));
    // Held by value: the parsed document is a temporary that ends with this statement, and a
    // reference into it would dangle.
    const auto instances = bj::parse(row.c->instances).as_array();
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const auto& verdict = answers[r].at(i).as_object();
      const auto failures = validator.validate(instances[i]);
      const bool valid = verdict.at("valid").as_bool();
      // The message looks at failures[0] only if there is one; when ajv rejects an instance that
      // the validator accepts, the list is empty.
      EXPECT_EQ(failures.empty(), valid) << where << ", instance " << bj::serialize(instances[i]) << ": "
                                         << (failures.empty() ? "" : failures[0].pointer + ": " + failures[0].message);
      // Pointers are checked in one direction. Each failure must be at a place ajv also names, but
      // ajv may name more places, and several of its errors at one place count once. The message
      // texts are not compared with ajv's.
      std::set<std::string> paths;
      for (const auto& p : verdict.at("paths").as_array()) paths.emplace(p.as_string());
      for (const auto& f : failures)
        EXPECT_TRUE(paths.contains(f.pointer)) << where << ", instance " << bj::serialize(instances[i]) << ": pointer "
                                               << f.pointer << " not among ajv's";
      ++compared;
    }
  }
  // Keeps the test from passing on nothing: with an empty table or empty instance lists the loops
  // above would check no verdict at all.
  EXPECT_GT(compared, 150);
}

TEST(SchemaValidator, MessagesNameTheProblem) {
  const auto v = Validator::compile(bj::parse(
      R"({"type":"object","properties":{"count":{"type":"integer"},"items":{"type":"array","items":{"type":"string"}}},"required":["name"]})"));
  const auto failures = v.validate(bj::parse(R"({"count":"3","items":["a",2]})"));
  // A missing property is reported at the object that lacks it, here the root with its empty
  // pointer, and not at "/name". Array positions count from 0, so the 2 in ["a",2] is "/items/1".
  // The vectors are compared whole, which fixes the order as well: first the root's own failure,
  // then those of count and items.
  const std::vector<Failure> expected{{"", "missing required property \"name\""},
                                      {"/count", "expected integer, got string"},
                                      {"/items/1", "expected string, got integer"}};
  EXPECT_EQ(failures, expected);
  // The schema has no $schema, so this is the default dialect.
  EXPECT_EQ(v.dialect(), Dialect::Draft2020);
}

// Turns the outcome of a build into text. Only SchemaError is caught; anything else, such as the
// JSON parser's own error, leaves the function and fails the test.
std::string build_error(const std::string& schema) {
  try {
    bj::parse_options deep;
    // Boost.JSON stops at 32 levels by default and would turn the deep schema away before compile
    // saw it. The raised limit leaves the refusal to the validator.
    deep.max_depth = 1000;
    (void)Validator::compile(bj::parse(schema, {}, deep));
  } catch (const SchemaError& e) {
    return e.message();
  }
  // Must not begin like any expected error, or a schema that builds would pass as a refused one.
  return "(built)";
}

TEST(SchemaValidator, UnusableSchemasFailTheBuild) {
  struct Row {
    const char* fault;
    // A std::string, unlike the other two fields, because the deep schema is put together at run
    // time.
    std::string schema;
    // Compared with starts_with, so the rest of the message is free to change. An empty text here
    // would match everything, even "(built)".
    const char* error_start;
  };
  std::string deep = R"({"type":"object"})";
  // Each round wraps the schema in one more "items": two rounds give
  // {"items":{"items":{"type":"object"}}}, and 130 rounds give 131 nested objects.
  for (int i = 0; i < 130; ++i) deep = R"({"items":)" + deep + "}";
  // In the two-step cycle the root refers to a, a to b, and b through allOf back to a. None of
  // these steps moves to a smaller part of the instance, so following them would never end. That
  // is what separates it from the "next" schema after the loop, where each round goes down into a
  // property.
  const Row rows[] = {
      {"a remote reference fetched or ignored", R"({"properties":{"a":{"$ref":"https://elsewhere.example/s.json"}}})",
       "remote reference"},
      {"an unknown dialect taken for the default", R"({"$schema":"https://json-schema.org/draft/2030-01/schema"})",
       "unknown $schema"},
      {"a self reference evaluated until the stack ends", R"({"$ref":"#"})", "a $ref cycle"},
      {"a two-step cycle", R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"$ref":"#/$defs/a"})",
       "a $ref cycle"},
      {"a pointer to nothing", R"({"$ref":"#/$defs/missing"})", "reference"},
      {"a pattern that does not compile", R"({"pattern":"(unclosed"})", "pattern"},
      {"no nesting limit", deep, "the schema nests deeper"},
  };
  for (const auto& row : rows) EXPECT_TRUE(build_error(row.schema).starts_with(row.error_start)) << row.fault << ": " << build_error(row.schema);
  // Recursion through an instance keyword consumes the instance: allowed.
  EXPECT_EQ(build_error(R"({"properties":{"next":{"$ref":"#"}}})"), "(built)");
  // meta_uri writes this URI with a "#" at its end; the form without it must be known too and not
  // end as "unknown $schema".
  EXPECT_EQ(build_error(R"({"$schema":"http://json-schema.org/draft-07/schema"})"), "(built)");
}

TEST(SchemaValidator, HostilePatternsAndLongArgumentsNeitherStallNorCrash) {
  // Catches: no match limit (backtracking without end), a depth limit too
  // low for long valid arguments, the stack used per character.
  const auto catastrophic = Validator::compile(bj::parse(R"({"pattern":"(a+)+$"})"));
  // The steady clock does not jump when the system time is set, so the measured span is the real
  // one.
  const auto start = std::chrono::steady_clock::now();
  // The "!" keeps $ from matching after the run of a's. A backtracking engine then tries the ways
  // to divide the run between the inner and the outer plus, and their number grows exponentially
  // with its length.
  const auto failures = catastrophic.validate(bj::value(std::string(50'000, 'a') + "!"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_EQ(failures.size(), 1u);
  // A match given up at the limit counts as a failure with its own message, so an undecided string
  // is neither accepted nor reported as a plain mismatch.
  EXPECT_EQ(failures[0].message, "pattern could not be evaluated within its match limit");

  const auto letters = Validator::compile(bj::parse(R"({"pattern":"^[a-z]*$"})"));
  // The counterpart to the case above: 100,000 characters that do match must not be refused for
  // their length alone.
  EXPECT_TRUE(letters.validate(bj::value(std::string(100'000, 'q'))).empty());
  const auto base64 = Validator::compile(bj::parse(
      R"({"type":"string","pattern":"^([0-9a-zA-Z+/]{4})*(([0-9a-zA-Z+/]{2}==)|([0-9a-zA-Z+/]{3}=))?$"})"));
  // Filled with 75,000 groups of four, 300,000 characters in all, each group one round of the
  // pattern's repeated part. That stays below the size at which the heap limit is reached.
  std::string blob;
  // With Debian's PCRE2 10.42 the 32 MiB heap holds the backtracking frames
  // of about 330 KB under this pattern; 350 KB reaches the limit.
  for (std::size_t i = 0; i < 300'000 / 4; ++i) blob += "QUJD";
  const auto long_valid = base64.validate(bj::value(blob));
  // at(0) is evaluated only when the check fails, and then the list has an entry; on an empty list
  // it would throw.
  EXPECT_TRUE(long_valid.empty()) << long_valid.at(0).message;
  // With 300,001 characters one is left over after the groups of four, and the optional tail needs
  // two or three characters plus padding. Only the presence of a failure is checked, not its
  // message.
  EXPECT_FALSE(base64.validate(bj::value(blob + "A")).empty());
}

}  // namespace
}  // namespace velmar::mcp::schema

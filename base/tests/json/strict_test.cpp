/*
 * Compares a strict JSON parser with Boost.JSON on good input and pins what it refuses: repeated
 * keys, deep nesting, numbers beyond a double, bad syntax and bad UTF-8. A helper hands back the
 * ParseError of a refused text, so its message and position can be checked. Two option modes relax
 * the rule on repeated keys, one by naming top-level keys and one by listing paths, and they
 * exclude each other. The last tests turn to the writer, which puts null for non-finite numbers,
 * and to the size count that must agree with it.
 */
#include "base/json/strict.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace velmar::base::json {
namespace {

ParseError parse_error(std::string_view text, StrictOptions opts = {}) {
  try {
    parse_strict(text, opts);
  } catch (const ParseError& e) {
    return e;
  }
  ADD_FAILURE() << "accepted: " << text;
  return ParseError("", 0, 0, 0);
}

TEST(StrictJson, ParsesWhatBoostJsonParses) {
  const std::string text =
      R"({"jsonrpc":"2.0","id":7,"params":{"a":[1,-2,3.5,true,null,"x\u00e9\n"],"big":18446744073709551615,)"
      R"("nested":{"k":{}}},"e":[]})";
  EXPECT_EQ(parse_strict(text), boost::json::parse(text));
  EXPECT_EQ(boost::json::serialize(parse_strict("  [1, {\"a\": \"b\"}]\n ")), R"([1,{"a":"b"}])");
  // The same key in different objects is fine.
  EXPECT_NO_THROW(parse_strict(R"({"id":1,"x":{"id":2},"y":[{"id":3},{"id":4}]})"));
}

TEST(StrictJson, DuplicateKeysAreRejectedWithTheKeyAndPosition) {
  struct Case {
    const char* text;
    const char* key;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"id":2})", "\"id\"", "top-level duplicate merged"},
      {R"({"a":{"b":1,"c":2,"b":3}})", "\"b\"", "nested duplicate merged"},
      {R"([{"x":1},{"y":1,"y":1}])", "\"y\"", "duplicate in an array element merged"},
      {R"({"a":{"k":1},"a":{"k":1}})", "\"a\"", "duplicate with equal values merged"},
      {R"({"\u0069d":1,"id":2})", "\"id\"", "escaped spelling of the same key merged"},
      {R"({"":1,"":2})", "\"\"", "empty key duplicate merged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const ParseError e = parse_error(c.text);
    EXPECT_NE(std::string(e.message()).find(std::string("duplicate key ") + c.key), std::string::npos)
        << e.message();
  }
  // Many keys take the hash-set path; a duplicate there is still found.
  std::string many = "{";
  // Leaves the object open after "k99":0, with a trailing comma, so that each use below can add
  // its own last member: a new key that passes, or "k3" again, which is refused.
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i) + "\":0,";
  EXPECT_NO_THROW(parse_strict(many + "\"end\":0}"));
  EXPECT_NE(std::string(parse_error(many + "\"k3\":0}").message()).find("\"k3\""), std::string::npos);

  // The first line takes 2 bytes and the second 11, line feeds included, so the third starts at
  // offset 13. Two blanks put the repeated key at offset 15, column 3.
  const ParseError pos = parse_error("{\n  \"id\": 1,\n  \"id\": 2\n}");
  EXPECT_EQ(pos.line(), 3u);
  EXPECT_EQ(pos.column(), 3u);  // the repeated key's opening quote
  EXPECT_EQ(pos.offset(), 15u);
}

// Naming keys replaces the general rule instead of adding to it: a repeat is then refused just for
// those names, and just in the outermost object. The same name inside a nested object or an array
// element may repeat.
TEST(StrictJson, NamedKeysModeRefusesOnlyThoseKeysAtTheTop) {
  StrictOptions only_password;
  only_password.unique_top_level_keys = std::vector<std::string>{"password"};
  struct Case {
    const char* text;
    bool refused;
    const char* fault;
  };
  const std::vector<Case> cases = {
      {R"({"password":"a","password":"b"})", true, "the named key given twice accepted"},
      {R"({"password":"a","x":1,"x":2})", false, "another repeated key refused"},
      {R"({"x":{"password":1,"password":2}})", false, "a nested repeat of the name refused"},
      {R"([{"password":1,"password":2}])", false, "a repeat inside a top-level array refused"},
      {R"({"password":"a","password":"b"})", true, "an escaped spelling slipped through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    if (c.refused) {
      EXPECT_NE(std::string(parse_error(c.text, only_password).message()).find("duplicate key \"password\""),
                std::string::npos);
    } else {
      EXPECT_NO_THROW(parse_strict(c.text, only_password));
    }
  }
  // The other keys keep their last value, at every depth.
  const auto v = parse_strict(R"({"x":1,"x":2,"o":{"k":"a","k":"b"},"password":"p"})", only_password);
  EXPECT_EQ(v.at("x"), 2);
  EXPECT_EQ(v.at("o").at("k"), "b");
  // A repeat replaces the earlier entry, so five members at the top would be too many: "x" counts
  // once beside "o" and "password".
  EXPECT_EQ(v.as_object().size(), 3u);
  // The other rules still hold in this mode.
  EXPECT_THROW(parse_strict(R"({"password":"a"} x)", only_password), ParseError);
  // The byte 0xff cannot occur in UTF-8, so the string is refused although no key repeats.
  EXPECT_THROW(parse_strict("{\"password\":\"\xff\"}", only_password), ParseError);
}

// The paths mode: maps at the listed paths take a repeated key's last value,
// every other object refuses a repeat.
TEST(StrictJson, LastValuePathsKeepTheLaterEntryOnlyWhereListed) {
  StrictOptions maps;
  // A path lists the steps from the root to an object, and "*" stands for any single step. The
  // first path covers the map of servers itself, the second the "env" object inside each server,
  // but neither covers a server's own record, which lies two steps down.
  maps.last_value_paths = std::vector<std::vector<std::string>>{{"mcpServers"}, {"mcpServers", "*", "env"}};
  struct Case {
    const char* text;
    bool refused;
    const char* fault;
  };
  // A path has to match over its full length. The object at mcpServers, a, env, x is four steps
  // deep, one more than the longest listed path, so its repeated "k" is refused. An object inside
  // an array under "mcpServers" is two steps deep and is likewise not listed.
  const std::vector<Case> cases = {
      {R"({"mcpServers":{"a":{"type":"x"},"a":{"type":"y"}}})", false, "a repeat in a listed map refused"},
      {R"({"mcpServers":{"a":{"env":{"K":"1","K":"2"}}}})", false, "a repeat under a \"*\" step refused"},
      {R"({"mcpServers":{"a":{"type":"x","type":"y"}}})", true, "a field of a record given twice accepted"},
      {R"({"roots":[],"roots":[]})", true, "a repeat at the unlisted top level accepted"},
      {R"({"other":{"a":1,"a":2}})", true, "an unlisted map taken for a listed one"},
      {R"({"mcpServers":{"a":{"env":{"x":{"k":1,"k":2}}}}})", true, "a path one step deeper taken as listed"},
      {R"({"mcpServers":[{"a":1,"a":2}]})", true, "an array element taken for a member name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    if (c.refused) {
      EXPECT_NE(std::string(parse_error(c.text, maps).message()).find("duplicate key"), std::string::npos);
    } else {
      EXPECT_NO_THROW(parse_strict(c.text, maps));
    }
  }
  const auto v = parse_strict(R"({"mcpServers":{"a":{"type":"x"},"b":{"type":"z"},"a":{"type":"y"}}})", maps);
  EXPECT_EQ(v.at("mcpServers").at("a").at("type"), "y");
  // The second "a" takes the place of the first, leaving "a" and "b".
  EXPECT_EQ(v.at("mcpServers").as_object().size(), 2u);
  // The top level itself, by the empty path, with "*" for any array element.
  StrictOptions top;
  // The empty path stands for the outermost object. It does not reach further down, so the object
  // under "x" below still refuses a repeat.
  top.last_value_paths = std::vector<std::vector<std::string>>{{}, {"list", "*"}};
  EXPECT_EQ(parse_strict(R"({"k":1,"k":2})", top).at("k"), 2);
  EXPECT_EQ(parse_strict(R"({"list":[{"k":1,"k":3}]})", top).at("list").at(0).at("k"), 3);
  EXPECT_THROW(parse_strict(R"({"x":{"k":1,"k":2}})", top), ParseError);
  // Both modes at once are refused outright.
  StrictOptions both = maps;
  both.unique_top_level_keys = std::vector<std::string>{"a"};
  // The text itself is valid and has no keys, so the error can come from the combination of
  // options alone.
  EXPECT_THROW(parse_strict("{}", both), Error);
}

TEST(StrictJson, DepthLimit) {
  // Gives depth opening brackets followed by as many closing ones; nested(3) is "[[[]]]".
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_strict(nested(64)));  // the default is 64, not Boost's 32
  EXPECT_NE(std::string(parse_error(nested(65)).message()).find("nesting deeper than 64 levels"), std::string::npos);
  // The limit is inclusive: three levels pass with a maximum of 3, and four do not.
  EXPECT_NO_THROW(parse_strict(nested(3), {.max_depth = 3}));
  EXPECT_THROW(parse_strict(nested(4), {.max_depth = 3}), ParseError);
  // Objects count like arrays. The outer object is level 1, and the values of "a", "b" and "c" are
  // levels 2, 3 and 4, so the empty innermost object is the one too many.
  EXPECT_THROW(parse_strict(R"({"a":{"b":{"c":{}}}})", {.max_depth = 3}), ParseError);
  // A bare number opens no level, so it passes under the smallest limit tried here.
  EXPECT_NO_THROW(parse_strict("1", {.max_depth = 1}));
  // Deep input far past the limit fails cleanly instead of exhausting the stack.
  EXPECT_THROW(parse_strict(std::string(100000, '[')), ParseError);
}

TEST(StrictJson, SyntaxErrorsCarryExactPositions) {
  struct Case {
    const char* text;
    std::size_t offset, line, column;
    const char* fault;
  };
  // Offsets count bytes from 0, lines and columns count from 1. A truncated text is reported just
  // past its end: the 6 bytes of {"a":1 give offset 6, column 7. A bad literal is reported where
  // it starts, not where it breaks: in the last row that is the "t" at offset 4, not the bracket
  // after "tru".
  const std::vector<Case> cases = {
      {"", 0, 1, 1, "empty text accepted"},
      {"{\"a\":1", 6, 1, 7, "truncated object accepted"},
      {"[1,2,]", 5, 1, 6, "trailing comma accepted"},
      {"{\"a\":1}\nx", 8, 2, 1, "text after the value accepted"},
      {"[1]/*c*/", 3, 1, 4, "comment accepted"},
      {"[\n  tru]", 4, 2, 3, "bad literal position wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const ParseError e = parse_error(c.text);
    EXPECT_EQ(e.line(), c.line) << e.message();
    EXPECT_EQ(e.column(), c.column) << e.message();
    EXPECT_EQ(e.offset(), c.offset) << e.message();
    EXPECT_NE(std::string(e.message()).find("invalid JSON: "), std::string::npos);
  }
  EXPECT_THROW(parse_strict("\"\xFF\""), ParseError);  // invalid UTF-8 in a string
}

// Boost.JSON reads these as infinity or NaN, which no JSON text can carry.
TEST(StrictJson, NumbersBeyondADoubleAreRefusedAndNeverWritten) {
  // 0e400 is among them although its mathematical value is zero; the refusal depends on what
  // Boost.JSON makes of the text.
  for (const char* text : {"1e400", "[1, -1e400]", "{\"zero\": 0e400}", "{\"a\":\n 1E+999}"}) {
    const ParseError e = parse_error(text);
    EXPECT_NE(std::string(e.message()).find("invalid JSON: number out of range at line "), std::string::npos)
        << text << ": " << e.message();
  }
  // The position is that of the number, which stands after the line feed, and not that of the
  // object holding it.
  EXPECT_EQ(parse_error("{\"a\":\n 1E+999}").line(), 2u);
  // The edges of the range still read.
  EXPECT_NO_THROW(parse_strict("[1.7976931348623157e308, 4.9e-324, 1e-400, -0.0]"));

  // Read with Boost.JSON's own parser, because the strict one would refuse this text and no
  // non-finite number would reach the writer.
  boost::json::value v = boost::json::parse(R"({"big":1e400,"list":[0e400,-1e400,2.5],"n":null,"s":"1e400"})");
  // The finite 2.5 keeps its value, and the string "1e400" stays a string: the replacement looks
  // at number values, not at text.
  EXPECT_EQ(velmar::base::json::serialize(v), R"({"big":null,"list":[null,null,2.5E0],"n":null,"s":"1e400"})");
  EXPECT_EQ(velmar::base::json::serialize(boost::json::parse(R"({"a":[1,2]})")), R"({"a":[1,2]})");
}

TEST(StrictJson, SerializedSizeIsTheLengthOfTheWrittenText) {
  // The input is 10004 bytes long and its written form 10008: the quote and the line feed each
  // gain a backslash, and two enclosing quotes are added. A count taken from the string's own
  // length would be wrong.
  std::string long_text(10000, 'x');
  long_text += "\"\n\u00e9";  // escapes and a two-byte character count as written
  // The array row comes to 15001 bytes: 3000 elements of 4 bytes, 2999 commas and 2 brackets.
  const struct {
    boost::json::value value;
    const char* fault;
  } cases[] = {
      {boost::json::parse(R"({"a":[1,2.5,true,null],"b":{}})"), "a small document miscounted"},
      {boost::json::value(long_text), "a text longer than the buffer counted by its first chunk only"},
      {boost::json::array(3000, boost::json::value("ab")), "a document of many chunks miscounted"},
      {boost::json::parse(R"({"big":1e400,"n":[-1e400]})"), "a non-finite number counted as Boost.JSON writes it"},
  };
  // The expected size is measured on the real output of the project's own writer, so the two must
  // treat non-finite numbers in the same way.
  for (const auto& c : cases)
    EXPECT_EQ(velmar::base::json::serialized_size(c.value), velmar::base::json::serialize(c.value).size()) << c.fault;
}

}  // namespace
}  // namespace velmar::base::json

/*
 * Runs the environment readers and the matching readers of plain values through tables of inputs,
 * so that both give one answer for the same text. ScopedEnv changes the environment of the whole
 * process and restores it when it leaves scope, which keeps one test's variables out of the next.
 * The AccessFlag fixture also sends log lines into a vector, where tests count and search the
 * warnings. Throughout, a value that is not UTF-8 reads as unset, while an empty value is set and
 * its meaning depends on the reading.
 */
#include "base/text/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/log/log.hpp"

namespace velmar::base::text {
namespace {

// Sets variables for one test and puts the previous values back.
class ScopedEnv {
 public:
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      // The last argument makes setenv overwrite; with 0 the test's own value would stay in place.
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name records the old value. A second set of the same name would
    // otherwise save the test's own value, and the destructor would put that back.
    if (!saved_.count(name)) {
      // getenv returns a pointer into the environment, which the setenv or unsetenv below may
      // invalidate, so the text is copied into saved_ first. A null pointer is stored as nullopt,
      // so that a variable that did not exist is removed again and not left empty.
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

using Value = std::optional<std::string>;
const Value kUnset = std::nullopt;
// The byte 0xFF occurs in no valid UTF-8 text, so this can't pass for a spelling of "true".
const std::string kNotUtf8 = "tr\xFFue";

TEST(Env, NonUtf8CountsAsUnsetAndEmptyAsSet) {
  ScopedEnv env;
  env.set("VELMAR_TEST_A", "");
  env.set("VELMAR_TEST_B", kNotUtf8);
  env.set("VELMAR_TEST_C", kUnset);
  // An empty optional and an optional holding an empty string are different answers here: the
  // first means unset, the second set without content.
  EXPECT_EQ(env_var("VELMAR_TEST_A"), std::optional<std::string>(""));
  EXPECT_TRUE(env_present("VELMAR_TEST_A"));
  EXPECT_EQ(env_var("VELMAR_TEST_B"), std::nullopt);
  EXPECT_FALSE(env_present("VELMAR_TEST_B"));
  EXPECT_FALSE(env_present("VELMAR_TEST_C"));
  // A non-UTF-8 "1" must not read as on anywhere.
  env.set("VELMAR_TEST_B", "1\xFF");
  EXPECT_FALSE(env_exact_on("VELMAR_TEST_B"));
  // With the value counted as unset, access_flag falls back to its second argument, so the same
  // bytes give true here and false on the next line.
  EXPECT_TRUE(access_flag("VELMAR_TEST_B", true));
  EXPECT_FALSE(access_flag("VELMAR_TEST_B", false));
  EXPECT_EQ(env_unless_off("VELMAR_TEST_B"), std::nullopt);
  EXPECT_TRUE(env_list("VELMAR_TEST_B").empty());
}

// Items are split at commas, trimmed of Unicode white space and dropped if nothing is left. Order,
// case, inner blanks and repeats stay as written: " a , b,,c, " gives a, b, c, while "A b, A b,a
// b" keeps three items.
TEST(Env, ListRule) {
  using L = std::vector<std::string>;
  struct Case {
    const char* fault;
    std::string in;
    L out;
  };
  const std::vector<Case> cases = {
      {"blanks not trimmed / empty items kept", " a , b,,c, ", L{"a", "b", "c"}},
      {"only-separators value not empty", " , ,, ", L{}},
      {"empty value not empty", "", L{}},
      {"non-ASCII white space not trimmed", "\xE3\x80\x80u1\xC2\xA0,\tu2\n", L{"u1", "u2"}},
      {"inner blanks trimmed / items re-cased or deduplicated", "A b, A b,a b", L{"A b", "A b", "a b"}},
      {"quotes treated specially", "\"a,b\"", L{"\"a", "b\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_list(c.in), c.out) << c.fault;

  ScopedEnv env;
  env.set("VELMAR_TEST_LIST", "x, y");
  EXPECT_EQ(env_list("VELMAR_TEST_LIST"), (L{"x", "y"}));
  env.set("VELMAR_TEST_LIST", kUnset);
  EXPECT_EQ(env_list("VELMAR_TEST_LIST"), L{});
}

// One row per value, with the answer of every fixed reading.
struct BoolRow {
  // nullopt stands for an unset variable, which ScopedEnv::set turns into unsetenv.
  Value value;
  bool exact_on;                  // VELMAR_ACP_ENABLED
  bool on_any_case;               // TELEGRAM_TRUSTED_SOURCE_ONLY
  // Has three outcomes: nullopt for unset, false for "0" or "false" in any case, and true for
  // anything else, the empty string included.
  std::optional<bool> unless_off; // TELEGRAM_STREAMING
};

// None of these readings trims: " true" is not on for the first two, and "false " is not off for
// the third. Each row is checked twice, first on the plain value and then through a real variable.
TEST(Env, FixedBooleanReadings) {
  const std::vector<BoolRow> rows = {
      {kUnset, false, false, std::nullopt},
      {"", false, false, true},
      {"1", true, true, true},
      {"true", true, true, true},
      {"TRUE", false, true, true},
      {"True", false, true, true},
      {" true", false, false, true},
      {"yes", false, false, true},
      {"on", false, false, true},
      {"2", false, false, true},
      {"0", false, false, false},
      {"false", false, false, false},
      {"FALSE", false, false, false},
      {"False", false, false, false},
      {" false", false, false, true},
      {"false ", false, false, true},
      {"no", false, false, true},
      {"off", false, false, true},
      {"00", false, false, true},
  };
  ScopedEnv env;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? "\"" + *r.value + "\"" : "unset");
    // The view points into the row's own string, which lives as long as the table, so it stays
    // valid for the three calls below.
    const std::optional<std::string_view> v = r.value ? std::optional<std::string_view>(*r.value) : std::nullopt;
    EXPECT_EQ(read_exact_on(v), r.exact_on);
    EXPECT_EQ(read_on_any_case(v), r.on_any_case);
    EXPECT_EQ(read_unless_off(v), r.unless_off);

    env.set("VELMAR_TEST_FLAG", r.value);
    EXPECT_EQ(env_exact_on("VELMAR_TEST_FLAG"), r.exact_on);
    EXPECT_EQ(env_on_any_case("VELMAR_TEST_FLAG"), r.on_any_case);
    EXPECT_EQ(env_unless_off("VELMAR_TEST_FLAG"), r.unless_off);
    // env_default_on has no column because it follows from unless_off: unset becomes true, and a
    // set value keeps its answer. So "0" gives false and "" gives true.
    EXPECT_EQ(env_default_on("VELMAR_TEST_FLAG"), r.unless_off.value_or(true));
  }
}

class AccessFlag : public ::testing::Test {
 protected:
  // The capture holds a pointer to this fixture's vector, so log lines land there until it is
  // replaced.
  void SetUp() override { log::set_capture(&lines_); }
  // The pointer must be withdrawn before the fixture is destroyed; a later log line would
  // otherwise be written to a vector that no longer exists.
  void TearDown() override { log::set_capture(nullptr); }
  std::vector<std::string> lines_;
};

// Unlike the fixed readings, access_flag trims Unicode blanks and ignores case. Unset and blank
// values take the default, the known off words close, the known on words open, and any other value
// opens with a warning.
TEST_F(AccessFlag, ReadingsForGatewayAndPlatformFlags) {
  struct Row {
    Value value;
    bool gateway_users;     // GATEWAY_ALLOW_ALL_USERS, default off
    bool gateway_channels;  // GATEWAY_ALLOW_ALL_CHANNELS, default on
    bool platform;          // TELEGRAM_ALLOW_ALL_USERS, default off
    bool warns;
    const char* fault;
  };
  // The last row is spelled with a zero, so it is not the off word "no": it reads as on and warns.
  // "00" is likewise not "0".
  const std::vector<Row> rows = {
      {kUnset, false, true, false, false, "unset ignores the default"},
      {"", false, true, false, false, "empty opens access (fails open)"},
      {" \xE3\x80\x80", false, true, false, false, "white-space-only value opens access"},
      {"0", false, false, false, false, "\"0\" not off"},
      {"false", false, false, false, false, "\"false\" not off"},
      {"FALSE", false, false, false, false, "case matters for off"},
      {"No", false, false, false, false, "\"no\" opens access"},
      {"OFF", false, false, false, false, "\"off\" opens access"},
      {"false ", false, false, false, false, "trailing blank opens access"},
      {"\xC2\xA0" "off\xE3\x80\x80", false, false, false, false, "Unicode blanks not trimmed"},
      {"1", true, true, true, false, "\"1\" not on"},
      {"TRUE", true, true, true, false, "case matters for on"},
      {" yes ", true, true, true, false, "trimmed on word warns"},
      {"on", true, true, true, false, "\"on\" not on"},
      {"00", true, true, true, true, "unknown value not on or not warned"},
      {"enable", true, true, true, true, "unknown value not on or not warned"},
      {"n0", true, true, true, true, "unknown value not on or not warned"},
  };
  ScopedEnv env;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fault);
    env.set("GATEWAY_ALLOW_ALL_USERS", r.value);
    env.set("GATEWAY_ALLOW_ALL_CHANNELS", r.value);
    env.set("TELEGRAM_ALLOW_ALL_USERS", r.value);
    // Lines from the row before must go, or the count below would add up over the table.
    lines_.clear();
    EXPECT_EQ(access_flag("GATEWAY_ALLOW_ALL_USERS", false), r.gateway_users);
    EXPECT_EQ(access_flag("GATEWAY_ALLOW_ALL_CHANNELS", true), r.gateway_channels);
    EXPECT_EQ(access_flag("TELEGRAM_ALLOW_ALL_USERS", false), r.platform);
    // Three access_flag calls read the same value, each under its own name and each logging one
    // line for an unknown word, hence three or none.
    EXPECT_EQ(lines_.size(), r.warns ? 3u : 0u);
  }
}

TEST_F(AccessFlag, WarningNamesTheVariableButNeverTheValue) {
  const std::string planted = "sk-live-PLANTED-7f3a";
  // The value is unknown, so the answer is true although the default passed is false.
  EXPECT_TRUE(read_access_flag("GATEWAY_ALLOW_BOT_MESSAGES", std::string_view(planted), false));
  // ASSERT ends the test here if nothing was logged, since the checks below index the first line.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("WARN"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("velmar::config"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find("GATEWAY_ALLOW_BOT_MESSAGES"), std::string::npos) << lines_[0];
  EXPECT_EQ(lines_[0].find("PLANTED"), std::string::npos) << lines_[0];
}

// The whole text must be ASCII digits after at most one plus sign. Blanks, a minus sign or a unit
// suffix reject it outright, so "5s" is nullopt and not 5.
TEST(Env, StrictUnsigned) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> out;
  };
  // Leading zeros are read as decimal, so "007" is 7. The largest accepted value is UINT64_MAX,
  // 18446744073709551615; one more gives nullopt.
  const std::vector<Case> cases = {
      {"10", 10},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // overflow wraps
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5s", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // Arabic-Indic three is not an ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.in), c.out) << '"' << c.in << '"';

  ScopedEnv env;
  env.set("WECOM_DEBOUNCE_SECS", "+12");
  EXPECT_EQ(env_unsigned("WECOM_DEBOUNCE_SECS"), 12u);
  env.set("WECOM_DEBOUNCE_SECS", kUnset);
  // An unset variable gives nullopt, which leaves the fallback to the caller: 3 here.
  EXPECT_EQ(env_unsigned("WECOM_DEBOUNCE_SECS").value_or(3), 3u);
}

}  // namespace
}  // namespace velmar::base::text

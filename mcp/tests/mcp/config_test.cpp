// mcp.json: the layers and their merge, the layer refusals, the OAuth
// checks at load and at resolution, ${env:NAME}, the logging level and the
// tool filter.
#include "mcp/src/mcp/config.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/error/error.hpp"
#include "base/text/quote.hpp"
#include "mcp/tests/mcp/mcp_test_support.hpp"
#include "test/support/env.hpp"

namespace velmar::mcp::mcp {
namespace {

using testing::LogLines;
using testing::write_layer;

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
    const char* fault;
  };
  // For "*a" against "*ba", the pattern's star has to take "*b" so that the final "a" can match;
  // pairing it with the star in the text alone would leave "ba" against "a". In "a*b*c" against
  // "aXbYbZ" both stars find a place, but no "c" is left for the end, so the match fails.
  const Case cases[] = {
      {"*", "", true, "a star needs at least one character"},
      {"", "", true, "the empty pattern refuses the empty text"},
      {"", "a", false, "the empty pattern matches anything"},
      {"a*b*c", "aXbYbZc", true, "no backtracking to a later b"},
      {"a*b*c", "aXbYbZ", false, "a trailing literal ignored"},
      {"read_*", "read_file", true, "prefix pattern"},
      {"read_*", "Read_file", false, "case folded"},
      {"*secret*", "*_secret", true, "a star in the name escapes the exclude pattern"},
      {"*a", "*ba", true, "the pattern's star spent on the name's star"},
      {"a*", "a*x", true, "a star in the name compared before the pattern's star"},
      {"é*", "éa", true, "bytes compared instead of characters"},
      {"?", "x", false, "? taken as a wildcard"},
      {"a**b", "ab", true, "two stars in a row need a character"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text << ": " << c.fault;
}

TEST(ToolFilterTest, IncludeThenExcludeWins) {
  // The first list is the include list, the second the exclude list. "read_secret" matches both
  // and is refused.
  const ToolFilter f{{"read_*"}, {"read_secret"}};
  EXPECT_TRUE(f.allows("read_file"));
  EXPECT_FALSE(f.allows("read_secret"));  // exclude wins over include
  EXPECT_FALSE(f.allows("write_file"));   // include is a whitelist
  // An empty include list admits every name instead of none, so a server without a filter keeps
  // its tools.
  EXPECT_TRUE(ToolFilter{}.allows("anything"));
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma between the two lists would split the macro's argument.
  EXPECT_FALSE((ToolFilter{{}, {"*secret*"}}.allows("*_secret")));
}

TEST(CheckUrlScheme, Table) {
  struct Case {
    const char* uri;
    bool ok;
    const char* fault;
  };
  const Case cases[] = {
      {"https://example.com/cb", true, "https refused"},
      {"http://localhost", true, "bare localhost refused"},
      {"http://localhost:8080/cb", true, "a port after localhost refused"},
      {"http://127.0.0.1/cb", true, "a path after 127.0.0.1 refused"},
      {"http://[::1]:9/x", true, "::1 with a port refused"},
      {"HTTPS://example.com", false, "scheme compared in any case"},
      {"http://localhostevil/", false, "a host that only begins with localhost accepted"},
      {"http://127.0.0.10/", false, "a host that only begins with 127.0.0.1 accepted"},
      {"http://127.0.0.1?x", false, "a ? right after the host accepted"},
      {"http://example.com/", false, "plain http to another host accepted"},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(check_url_scheme("s", c.uri)) << c.uri << ": " << c.fault;
    } else {
      try {
        check_url_scheme("s", c.uri);
        // Reached only if nothing was thrown. It records a failure without throwing, so the catch
        // below does not see it.
        ADD_FAILURE() << c.uri << ": " << c.fault;
      } catch (const base::Error& e) {
        // The whole message is compared, including the server name passed as the first argument
        // and the quoted address.
        EXPECT_EQ(e.message(), "mcp server \"s\": oauth.redirect_uri must use https:// or http://localhost (got " +
                                   base::text::quoted(c.uri) + ")");
      }
    }
  }
}

TEST(InterpolateEnv, Table) {
  // LOOP holds text that is itself a reference, to show that a replaced value is not scanned
  // again. The entry with the empty name gives "${env:}" something to find.
  const EnvMap env{{"A", "1"}, {"B", "two"}, {"LOOP", "${env:A}"}, {"", "empty-name"}};
  struct Case {
    const char* in;
    // Decides the branch in the loop below: with an out the text must be replaced, with nullptr
    // the call must throw exactly the text in error.
    const char* out;    // nullptr: an error
    const char* error;  // its message
    const char* fault;
  };
  // In "a $${env:X" the first dollar is plain text and the reference begins at the second one. No
  // closing brace follows, so the call fails and quotes the whole input, not just the part from
  // the reference on. In "$A ${A} $${env" the sequence "${env:" never occurs, so nothing is
  // replaced and nothing is refused.
  const Case cases[] = {
      {"x${env:A}y${env:B}", "x1ytwo", nullptr, "two references not both replaced"},
      {"${env:LOOP}", "${env:A}", nullptr, "a replaced value scanned again"},
      {"$A ${A} $${env", "$A ${A} $${env", nullptr, "a text without \"${env:\" taken as a reference"},
      {"a $${env:X", nullptr, "unterminated ${env:..} in \"a $${env:X\"", "an unterminated reference accepted"},
      {"${A} plain", "${A} plain", nullptr, "a bare dollar-brace taken as a reference"},
      {"${env:}", "empty-name", nullptr, "the empty name refused"},
      {"${env:A}${env:MISSING}", nullptr, "env var $MISSING not set (referenced by mcp config)", "the second name not named"},
      {"${env:A", nullptr, "unterminated ${env:..} in \"${env:A\"", "the whole text not quoted"},
  };
  for (const auto& c : cases) {
    if (c.out) {
      EXPECT_EQ(interpolate_env(c.in, env), c.out) << c.fault;
    } else {
      try {
        interpolate_env(c.in, env);
        ADD_FAILURE() << c.fault;
      } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), c.error) << c.fault;
      }
    }
  }
  // Keys are never interpreted; every string value is.
  const auto v = interpolate_value(boost::json::parse(R"({"${env:A}":["${env:B}",{"k":"${env:A}"},3,null,true]})"), env);
  // The key keeps its reference, the strings in the array and in the nested object are replaced,
  // and the number, null and boolean pass through unchanged.
  EXPECT_EQ(boost::json::serialize(v), R"({"${env:A}":["two",{"k":"1"},3,null,true]})");
}

TEST(LoggingLevelText, Table) {
  using L = protocol::LoggingLevel;
  struct Case {
    const char* text;
    // Empty when the text names no level.
    std::optional<L> level;
  };
  // Case does not matter, and "warn" is accepted beside "warning" for the same level. Blanks are
  // not trimmed, so "warn " and " warn" give no level.
  const Case cases[] = {{"debug", L::Debug},     {"INFO", L::Info},          {"Notice", L::Notice},
                        {"warn", L::Warning},    {"WaRnInG", L::Warning},    {"error", L::Error},
                        {"critical", L::Critical}, {"ALERT", L::Alert},      {"emergency", L::Emergency},
                        {"warn ", std::nullopt}, {" warn", std::nullopt},    {"trace", std::nullopt},
                        {"", std::nullopt}};
  // The text is printed in quotes so that a leading or trailing blank can be seen in a failure.
  for (const auto& c : cases) EXPECT_EQ(parse_logging_level(c.text), c.level) << "\"" << c.text << "\"";
}

// Two separate temporary directories stand for the home and the work layer, so no configuration of
// the user running the tests is read.
class ConfigLayers : public ::testing::Test {
 protected:
  test::TempDir home_;
  test::TempDir work_;
  // Returned as an optional because load takes its directories that way; std::nullopt leaves a
  // layer out.
  std::optional<std::filesystem::path> home() const { return home_.path(); }
  std::optional<std::filesystem::path> work() const { return work_.path(); }
};

TEST_F(ConfigLayers, LaterLayerReplacesWholeServersAndAppendsRoots) {
  write_layer(home_.path(), R"({"mcpServers":{"a":{"type":"stdio","command":"a1"},"b":{"type":"stdio","command":"b1","args":["x"]}},
    "roots":["/r1"],"idle_ttl_secs":30})");
  // Server "b" changes from stdio to http here, so a merge by field would mix two transports. The
  // unknown top-level member must not make the layer fail.
  write_layer(work_.path(), R"({"mcpServers":{"b":{"type":"streamable-http","url":"https://b"}},"roots":["/r1","/r2"],
    "max_concurrent_servers":3,"unknown":{"ignored":true}})");
  const McpConfig c = McpConfig::load(home(), work());
  ASSERT_EQ(c.mcp_servers.size(), 2u);
  // "a" appears in the home layer only and must survive the work layer's own mcpServers.
  EXPECT_EQ(c.mcp_servers.at("a").stdio()->command, "a1");
  ASSERT_NE(c.mcp_servers.at("b").http(), nullptr);  // replaced whole, not merged field by field
  EXPECT_EQ(c.mcp_servers.at("b").http()->url, "https://b");
  // Roots are joined in layer order and not made unique: "/r1" from home comes first, then "/r1"
  // and "/r2" from work.
  EXPECT_EQ(c.roots, (std::vector<std::string>{"/r1", "/r1", "/r2"}));
  // Each of these two numbers is set in one layer only, so the work layer must not reset
  // idle_ttl_secs by leaving it out.
  EXPECT_EQ(c.idle_ttl_secs, 30u);
  EXPECT_EQ(c.max_concurrent_servers, 3u);
  // The same file as both layers: its servers replace themselves, its roots come twice.
  const McpConfig twice = McpConfig::load(home(), home());
  EXPECT_EQ(twice.mcp_servers.size(), 2u);
  EXPECT_EQ(twice.roots, (std::vector<std::string>{"/r1", "/r1"}));
  // With no directory at all, load gives an empty configuration and does not throw.
  EXPECT_TRUE(McpConfig::load(std::nullopt, std::nullopt).mcp_servers.empty());
}

TEST_F(ConfigLayers, ABadLayerIsSkippedWithOneWarningNamingItsPath) {
  LogLines log;
  // This good layer stays in place for the whole test while the work layer is overwritten by each
  // case.
  write_layer(home_.path(), R"({"mcpServers":{"ok":{"type":"stdio","command":"c"}}})");
  struct Case {
    const char* fault;
    std::string text;
    std::string error_start;
  };
  // Must spell the path just as load builds it from the work directory, since it is compared as
  // text in the log line.
  const auto layer = (work_.path() / ".velmar" / "agent" / "mcp.json").string();
  // Errors come in two stages. Bytes that cannot be taken as text, not UTF-8 or too large, say
  // "read"; content that does not fit says "parse". The large case has 1,048,576 letters plus 14
  // characters of JSON around them, so it exceeds 1 MiB by 14 bytes.
  const std::vector<Case> cases = {
      {"invalid JSON loads", "{nope", "parse mcp config " + layer},
      {"a missing type loads", R"({"mcpServers":{"x":{"command":"c"}}})", "parse mcp config " + layer},
      {"an unknown type loads", R"({"mcpServers":{"x":{"type":"sse","url":"u"}}})", "parse mcp config " + layer},
      {"a missing url loads", R"({"mcpServers":{"x":{"type":"http"}}})", "parse mcp config " + layer},
      {"a field given twice loads", R"({"mcpServers":{"x":{"type":"stdio","command":"a","command":"b"}}})",
       "parse mcp config " + layer},
      {"a repeated unknown key loads", R"({"zzz":1,"zzz":2})", "parse mcp config " + layer},
      {"a wrong value type loads", R"({"mcpServers":{"x":{"type":"stdio","command":"c","args":"a"}}})",
       "parse mcp config " + layer},
      {"a negative timeout loads", R"({"mcpServers":{"x":{"type":"stdio","command":"c","request_timeout_secs":-1}}})",
       "parse mcp config " + layer},
      {"text that is not UTF-8 loads", "{\"roots\":[\"\xff\"]}", "read mcp config " + layer},
      {"a layer over 1 MiB loads (no bound)", "{\"roots\":[\"" + std::string(1 << 20, 'r') + "\"]}",
       "read mcp config " + layer},
  };
  for (const auto& c : cases) {
    write_layer(work_.path(), c.text);
    // The captured log keeps the lines of earlier cases, so each case compares against the count
    // before its own load.
    const std::size_t before = log.count("skipping mcp config layer: failed to load");
    const McpConfig got = McpConfig::load(home(), work());
    EXPECT_EQ(got.mcp_servers.size(), 1u) << c.fault;  // the good layer still counts
    const auto lines = log.matching("skipping mcp config layer: failed to load");
    // An ASSERT, because the checks below call lines.back(), which needs at least one line.
    ASSERT_EQ(lines.size(), before + 1) << c.fault;
    EXPECT_NE(lines.back().find("velmar_mcp::mcp::config"), std::string::npos);
    // The path and the start of the error are looked for as one piece, which also fixes their
    // order in the line.
    EXPECT_NE(lines.back().find("path=" + layer + " error=" + c.error_start), std::string::npos) << lines.back();
    // Only the layer error's own message: no cause rides along.
    EXPECT_EQ(lines.back().substr(lines.back().size() - c.error_start.size()), c.error_start) << c.fault;
  }
}

TEST_F(ConfigLayers, RepeatedNamesKeepTheLaterValue) {
  // The repeats are names the user chose, a server and an environment variable, and there the
  // later value wins. A repeated field such as "command" within one server makes the layer fail
  // instead.
  write_layer(home_.path(), R"({"mcpServers":{"a":{"type":"stdio","command":"first"},
    "a":{"type":"stdio","command":"second","env":{"K":"1","K":"2"}}}})");
  const McpConfig c = McpConfig::load(home(), std::nullopt);
  EXPECT_EQ(c.mcp_servers.at("a").stdio()->command, "second");
  EXPECT_EQ(c.mcp_servers.at("a").stdio()->env.at("K"), "2");
}

TEST_F(ConfigLayers, ALayerAnotherUserCouldChangeIsRefused) {
  LogLines log;
  const auto path = write_layer(home_.path(), R"({"mcpServers":{"a":{"type":"stdio","command":"c"}}})");
  struct Case {
    const char* fault;
    // What gets the mode under test: the file itself or the directory that holds it.
    std::filesystem::path target;
    mode_t mode;
    bool refused;
  };
  const auto dir = path.parent_path();
  // The modes differ in who may write. 0602 and 0703 give others the write bit and are refused;
  // 0620 gives it to the group only and is accepted. The directory case matters because whoever
  // can write there can replace a private file.
  const Case cases[] = {
      {"a world-writable file read", path, 0602, true},
      {"a world-writable directory trusted", dir, 0703, true},
      {"group write refused (user-private groups)", path, 0620, false},
  };
  // Both modes are set back to private first, so that only the target of this case differs and
  // nothing is left over from the case before.
  for (const auto& c : cases) {
    ::chmod(path.c_str(), 0600);
    ::chmod(dir.c_str(), 0700);
    ::chmod(c.target.c_str(), c.mode);
    // A refused layer is skipped like any other bad layer: load returns normally and the server
    // list is empty.
    const McpConfig got = McpConfig::load(home(), std::nullopt);
    EXPECT_EQ(got.mcp_servers.empty(), c.refused) << c.fault;
  }
  ::chmod(path.c_str(), 0600);
  ::chmod(dir.c_str(), 0700);
  // Two of the three cases are refused. The message names the file even when the directory is at
  // fault, so both give the same line.
  EXPECT_EQ(log.count("error=refusing mcp config " + path.string() + ": not owned by this user, or writable by others"), 2u);
  // Larger than 1 MiB: a read error with its own cause.
  std::string big = R"({"roots":[")" + std::string(1 << 20, 'x') + R"("]})";
  write_layer(home_.path(), big);
  EXPECT_TRUE(McpConfig::load(home(), std::nullopt).roots.empty());
  EXPECT_EQ(log.count("error=read mcp config " + path.string()), 1u);
}

TEST_F(ConfigLayers, OAuthSectionsFailTheWholeLoadAtLoadAndTheAttemptAtResolution) {
  // Unlike the bad layers above, a failing OAuth section is not skipped with a warning: load
  // throws.
  struct Case {
    const char* fault;
    std::string oauth;
    std::string error;  // empty: loads
  };
  // The provider name is compared exactly, so "Anthropic-MCP" counts as a custom provider and must
  // use https. The preset is excused from that rule but not from the discovery allowlist, as the
  // first case shows. The case with the reference has to stay last: the file it writes is loaded
  // again after the loop.
  const std::vector<Case> cases = {
      {"discovery without an allowlist loads", R"({"discovery":true,"provider":"anthropic-mcp"})",
       "mcp server \"s\": oauth.discovery=true requires a non-empty oauth.discovery_allowlist (ADR §6.3)"},
      {"plain http authorize URL loads", R"({"authorize_url":"http://a"})",
       "mcp server \"s\": oauth.authorize_url must use https:// for a custom oauth provider (got \"http://a\")"},
      {"plain http token URL loads", R"({"token_url":"http://t"})",
       "mcp server \"s\": oauth.token_url must use https:// for a custom oauth provider (got \"http://t\")"},
      {"a bad redirect loads", R"({"redirect_uri":"http://evil/"})",
       "mcp server \"s\": oauth.redirect_uri must use https:// or http://localhost (got \"http://evil/\")"},
      {"the preset refused", R"({"provider":"anthropic-mcp","authorize_url":"http://a"})", ""},
      {"the preset matched in any case", R"({"provider":"Anthropic-MCP","authorize_url":"http://a"})",
       "mcp server \"s\": oauth.authorize_url must use https:// for a custom oauth provider (got \"http://a\")"},
      {"a reference checked before resolution", R"({"authorize_url":"${env:AUTH_URL}"})", ""},
  };
  for (const auto& c : cases) {
    // Server "t" is valid and has no OAuth section. It gives the count of 2 when the load
    // succeeds, and it does not save the load when "s" fails.
    write_layer(home_.path(), R"({"mcpServers":{"s":{"type":"http","url":"https://x","oauth":)" + c.oauth +
                                  R"(},"t":{"type":"stdio","command":"c"}}})");
    if (c.error.empty()) {
      EXPECT_EQ(McpConfig::load(home(), std::nullopt).mcp_servers.size(), 2u) << c.fault;
    } else {
      try {
        McpConfig::load(home(), std::nullopt);
        ADD_FAILURE() << c.fault;
      } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), c.error) << c.fault;
      }
    }
  }
  // The reference must resolve to https at connection time.
  const McpConfig c = McpConfig::load(home(), std::nullopt);
  // A reference into c, which must outlive it.
  const auto& s = c.mcp_servers.at("s");
  EXPECT_EQ(s.resolved("s", {{"AUTH_URL", "https://ok"}}).http()->oauth->authorize_url, "https://ok");
  try {
    s.resolved("s", {{"AUTH_URL", "http://plain"}});
    ADD_FAILURE() << "a resolved plain-http URL accepted";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "mcp server \"s\": oauth.authorize_url must use https:// for a custom oauth provider (got \"http://plain\")");
  }
  // Two failing sections: the first by name in byte order is reported.
  write_layer(home_.path(), R"({"mcpServers":{"b":{"type":"http","url":"u","oauth":{"token_url":"http://b"}},
    "a":{"type":"http","url":"u","oauth":{"token_url":"http://a"}}}})");
  // The inner try looks at the message and then throws the error again, so that EXPECT_THROW still
  // sees it. If load did not throw at all, the inner check would be passed over and the macro
  // would report it.
  EXPECT_THROW(
      {
        try {
          McpConfig::load(home(), std::nullopt);
        } catch (const base::Error& e) {
          // "b" stands first in the file, so finding "a" here shows that the order is by name and
          // not by position.
          EXPECT_NE(e.message().find("mcp server \"a\""), std::string::npos);
          throw;
        }
      },
      base::Error);
}

TEST(ServerConfigResolved, WritesTheDeclarationOutAndReadsItBack) {
  // Parsed straight from text, without directories, layers or file permissions.
  const auto c = McpConfig::parse(R"({"mcpServers":{
    "h":{"type":"streamable-http","url":"https://${env:HOST}/mcp","tool_filter":{"include":["${env:T}"]},"ping_interval_secs":30},
    "s":{"type":"stdio","command":"${env:BIN}","args":["--x=${env:A}"],"env":{"${env:K}":"${env:V}"}}}})");
  // K is left out on purpose: if the key "${env:K}" were taken as a reference, resolving "s" would
  // fail on an unset variable.
  const EnvMap env{{"HOST", "h.example"}, {"T", "t*"}, {"BIN", "/bin/srv"}, {"A", "1"}, {"V", "val"}};
  const auto& h = c.mcp_servers.at("h");
  // The written form names the transport "http" even though the declaration said
  // "streamable-http", and spells out what was not given: null for the optional members, an empty
  // exclude list and 60 for request_timeout_secs.
  EXPECT_EQ(boost::json::serialize(h.to_json()),
            R"({"type":"http","url":"https://${env:HOST}/mcp","oauth":null,"tool_filter":{"include":["${env:T}"],"exclude":[]},)"
            R"("request_timeout_secs":60,"log_level":null,"ping_interval_secs":30,"ping_timeout_secs":null})");
  // Gives a new configuration; the replaced values are read from it, not from h.
  const auto rh = h.resolved("h", env);
  EXPECT_EQ(rh.http()->url, "https://h.example/mcp");
  // The patterns of the tool filter are interpolated too, not just the address.
  EXPECT_EQ(rh.tool_filter()->include, std::vector<std::string>{"t*"});
  EXPECT_EQ(h.http()->url, "https://${env:HOST}/mcp");  // the declaration itself is unchanged
  const auto rs = c.mcp_servers.at("s").resolved("s", env);
  EXPECT_EQ(rs.stdio()->command, "/bin/srv");
  EXPECT_EQ(rs.stdio()->args, std::vector<std::string>{"--x=1"});
  EXPECT_EQ(rs.stdio()->env.at("${env:K}"), "val");  // keys are never interpreted
  try {
    // BIN is set but A and V are not. The error names A, so the arguments are resolved before the
    // environment values.
    c.mcp_servers.at("s").resolved("s", {{"BIN", "b"}});
    ADD_FAILURE() << "an unset variable resolved";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "resolve env for mcp server \"s\"");
    // Must hold before front() is called, which is undefined on an empty list. The outer message
    // names the server, the cause names the variable.
    ASSERT_FALSE(e.causes().empty());
    EXPECT_EQ(e.causes().front(), "env var $A not set (referenced by mcp config)");
  }
}

TEST(ProcessEnvironment, LeavesOutWhatIsNotUtf8) {
  test::ScopedEnv good("VELMAR_TEST_GOOD", "ok");
  // The byte 0xFF cannot occur in valid UTF-8. Such a variable is dropped on its own, and the rest
  // of the environment is still returned.
  test::ScopedEnv bad("VELMAR_TEST_BAD", std::string("\xff"));
  // Taken after both variables are set, since the result is a copy of the environment at the time
  // of the call.
  const auto env = process_environment();
  EXPECT_EQ(env.at("VELMAR_TEST_GOOD"), "ok");
  EXPECT_EQ(env.count("VELMAR_TEST_BAD"), 0u);
}

}  // namespace
}  // namespace velmar::mcp::mcp

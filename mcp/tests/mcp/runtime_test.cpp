// The runtime manager without a server: roots, guards, status rows, the
// texts of unknown and unconnected servers, loading, the child environment,
// stored logins, pasted redirect URLs and the facade's session lookup.
#include "mcp/src/mcp/runtime.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "mcp/src/mcp/runtime_state.hpp"
#include "mcp/src/mcp/session_tokens.hpp"
#include "mcp/tests/mcp/mcp_test_support.hpp"

namespace velmar::mcp::mcp {
namespace {

using namespace std::chrono_literals;

// Nothing here is ever connected: the declared commands and URLs are placeholders, and the tests
// look at what the manager answers from its configuration and its own state.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeOptions options() {
    RuntimeOptions o;
    o.executor = rt_.executor();
    // A fixed environment, so the results do not depend on the variables of the process that runs
    // the tests.
    o.env_source = [] { return EnvMap{{"PATH", "/usr/bin:/bin"}}; };
    return o;
  }
  McpRuntimeManager manager(const std::string& json) {
    // Points the stored logins into the temporary directory, so no auth.json of the user running
    // the tests is read or written.
    return McpRuntimeManager::from_config_with_auth_path(McpConfig::parse(json), dir_.path() / "auth.json", options());
  }

  base::async::Runtime rt_{2};
  test::TempDir dir_;
};

TEST_F(RuntimeTest, RootsAreCanonicalDirectoriesEachOnce) {
  // Catches: a root that is a file or missing offered, the working
  // directory or a link to it offered twice, a root without a last path
  // component given an empty name.
  std::filesystem::create_directories(dir_.path() / "work");
  test::write_file(dir_.path() / "file", "x");
  std::filesystem::create_directory_symlink(dir_.path() / "work", dir_.path() / "link");
  // Canonical like the roots that are compared with it; a working directory reached through a link
  // would otherwise not match.
  const auto cwd = std::filesystem::canonical(std::filesystem::current_path());
  // Six roots go in: a directory, a link to it, a plain file, a missing path, the working
  // directory and "/".
  const std::string json = R"({"mcpServers":{},"roots":[")" + (dir_.path() / "work").string() + R"(",")" +
                           (dir_.path() / "link").string() + R"(",")" + (dir_.path() / "file").string() + R"(",")" +
                           (dir_.path() / "absent").string() + R"(",")" + cwd.string() + R"(","/"]})";
  auto m = manager(json);
  const auto work = std::filesystem::canonical(dir_.path() / "work");
  // Three come out. The working directory leads although it was listed fifth, the link collapses
  // into "work", and the file and the missing path are dropped. "/" has no last component to serve
  // as a name, so its URI is used.
  const std::vector<Root> want{
      {"file://" + cwd.string(), cwd.filename().string()},
      {"file://" + work.string(), "work"},
      {"file:///", "file:///"},
  };
  EXPECT_EQ(m.roots(), want);
}

TEST_F(RuntimeTest, GuardsCountCallsAndUnknownServersChangeNothing) {
  // Catches: a guard that does not count, or whose end does not uncount; a
  // guard handed out for a server that is not configured.
  auto m = manager(R"({"mcpServers":{"a":{"type":"stdio","command":"x"}}})");
  // The lambda is kept in a variable because the coroutine reaches its captures through the
  // closure object, which has to live until block_on returns.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto none = co_await m.begin_call("nope");
    EXPECT_FALSE(none.has_value());
    auto one = co_await m.begin_call("a");
    auto two = co_await m.begin_call("a");
    EXPECT_TRUE(one && two);
    // Two guards on one server add up in a single counter, the one that keeps a busy server from
    // being evicted.
    EXPECT_EQ(m.state()->servers.at("a").in_flight->load(), 2u);
    // Resetting the optional destroys the guard, and that is what takes the call off the count.
    one.reset();
    two.reset();
    EXPECT_EQ(m.state()->servers.at("a").in_flight->load(), 0u);
  };
  rt_.block_on(body());
}

TEST_F(RuntimeTest, ServersAreNamedTheSameWayInEveryAnswer) {
  struct Row {
    const char* fault;
    std::string got;
    std::string want;
  };
  // "a" is declared before "B" so that the order of the rows cannot come from the order in the
  // text: in bytes "B" (0x42) sorts before "a" (0x61).
  auto m = manager(R"({"mcpServers":{"a":{"type":"stdio","command":"x","request_timeout_secs":7},"B":{"type":"http","url":"https://h/mcp"}}})");
  // Takes a callable rather than an awaitable, so the operation is also started inside the try. An
  // operation that does not fail gives an empty string, which none of the expected texts equals.
  auto text = [&](auto op) {
    try {
      rt_.block_on(op());
    } catch (const base::Error& e) {
      return e.message();
    }
    return std::string();
  };
  const auto rows = rt_.block_on(m.snapshot());
  // Fatal, because the table below indexes both rows.
  ASSERT_EQ(rows.size(), 2u);
  // The operations run while this array is being built, in the order written; the loop afterwards
  // only compares strings.
  const Row checks[] = {
      {"an unknown server not named as such",
       text([&] { return m.arc_peer("z\"q"); }), R"(no mcp server named "z\"q")"},
      {"a known server without a session not told apart", text([&] { return m.arc_peer("a"); }),
       R"(mcp server "a" is not connected)"},
      {"a connect of an unknown server not refused", text([&] { return m.connect("nope"); }),
       R"(no mcp server named "nope")"},
      {"rows not in byte order (\"B\" first)", rows[0].name + rows[1].name, "Ba"},
      {"a row's transport wrong", std::string(rows[0].transport) + "/" + rows[1].transport, "http/stdio"},
      {"a row's status text wrong", std::string(rows[1].status.text()), "idle"},
      {"the configured request limit not read", std::to_string(rt_.block_on(m.request_timeout("a")).count()), "7"},
      {"an unknown server's request limit not 60 s", std::to_string(rt_.block_on(m.request_timeout("z")).count()),
       "60"},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(c.got, c.want);
  }
  // The name is not configured, yet both calls must give the same lock, since two connects of one
  // name exclude each other only through a shared one.
  EXPECT_EQ(m.connect_lock_for("nope"), m.connect_lock_for("nope")) << "one connect lock per name, kept";
}

TEST_F(RuntimeTest, UnresolvableDeclarationLeavesTheStatusAsItWas) {
  // Catches: a connect that marks the server failed (or counts a breaker
  // failure) for a configuration fault that no retry can mend.
  auto m = manager(R"({"mcpServers":{"a":{"type":"stdio","command":"${env:VELMAR_TEST_UNSET_VARIABLE}"}}})");
  // Stays empty if the connect wrongly succeeds, and the search for the variable's name then
  // fails.
  std::string error;
  try {
    rt_.block_on(m.connect("a"));
  } catch (const base::Error& e) {
    error = e.one_line();
  }
  // The message has to name the variable, as that is what the user must set.
  EXPECT_NE(error.find("VELMAR_TEST_UNSET_VARIABLE"), std::string::npos) << error;
  EXPECT_EQ(rt_.block_on(m.snapshot())[0].status.text(), "idle");
  EXPECT_FALSE(m.breaker().is_tripped("a"));
}

TEST_F(RuntimeTest, CachedToolsOutliveEverything) {
  auto m = manager(R"({"mcpServers":{"a":{"type":"stdio","command":"x"}}})");
  EXPECT_FALSE(m.cached_tools("a").has_value());
  // Put in by hand, so the test needs no server that lists its tools.
  m.store_tools("a", {boost::json::object{{"name", "t"}}});
  // The server was never connected: the disconnect must be accepted all the same and leave the
  // cache alone.
  rt_.block_on(m.disconnect("a"));
  ASSERT_TRUE(m.cached_tools("a").has_value());
  // Dereferenced twice: the optional says whether anything is cached, and what it holds points to
  // the list.
  EXPECT_EQ((*m.cached_tools("a"))->at(0).at("name"), "t");
}

TEST(LoadRuntime, NoServerMeansNoManager) {
  struct Case {
    const char* fault;
    const char* layer;  // nullptr: none
    const char* warning;  // in the one warning line; nullptr: no line
  };
  const Case cases[] = {
      {"a missing configuration logged", nullptr, nullptr},
      {"a configuration with no server given a manager", R"({"mcpServers":{}})", nullptr},
      {"a bad oauth section not turned into the warning",
       R"({"mcpServers":{"docs":{"type":"http","url":"https://h/mcp","oauth":{"redirect_uri":"http://evil.example/cb"}}}})",
       "mcp config failed to load, starting with no servers: mcp server \"docs\": oauth.redirect_uri"},
  };
  base::async::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    test::TempDir home;
    // Without a layer the home stays empty, which is the case of a missing configuration.
    if (c.layer) testing::write_layer(home.path(), c.layer);
    // Has to exist before the load, whose warning it is there to catch.
    testing::LogLines log("velmar=info");
    RuntimeOptions o;
    o.executor = rt.executor();
    auto m = load_runtime_or_warn(home.path(), std::nullopt, o);
    // Holds for all cases: a missing, an empty and a faulty configuration differ in what is
    // logged, not in the result.
    EXPECT_FALSE(m.has_value());
    const auto lines = log.matching("velmar_mcp::mcp:");
    if (c.warning == nullptr) {
      // gtest evaluates the streamed part only when the check fails, and then there is a first
      // line to show.
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
    }
  }
}

TEST(StdioChildEnv, OnlyFourVariablesOfTheBrokerReachTheChild) {
  // Catches: the broker's whole environment (its secrets) handed on, a
  // configured variable not replacing an inherited one.
  const EnvMap broker{{"HOME", "/home/u"}, {"PATH", "/usr/bin"}, {"LANG", "C"}, {"AWS_SECRET_ACCESS_KEY", "s"}};
  // PATH is in both maps, so the result shows which one wins; FOO exists only in the
  // configuration.
  const auto env = stdio_child_env({{"PATH", "/opt/bin"}, {"FOO", "1"}}, broker);
  // LANG is missing as well as the key: variables are passed on by name, and being harmless is not
  // enough.
  const EnvMap want{{"HOME", "/home/u"}, {"PATH", "/opt/bin"}, {"FOO", "1"}};
  EXPECT_EQ(env, want);
}

// The defaults describe a login with both tokens, so a case spells out just the times or the token
// it is about. std::nullopt leaves a time unset, which is different from 0.
protocol::StoredOAuthCredentials creds(std::optional<std::uint64_t> expires_in, std::optional<std::uint64_t> received,
                                       std::string access = "a", std::optional<std::string> refresh = "r") {
  protocol::StoredOAuthCredentials c;
  c.client_id = "c";
  protocol::StoredTokenResponse tr;
  tr.access_token = std::move(access);
  tr.token_type = "bearer";
  tr.expires_in = expires_in;
  tr.refresh_token = std::move(refresh);
  c.token_response = tr;
  c.token_received_at = received;
  return c;
}

TEST(ClassifyStoredCreds, OneRuleForExpiry) {
  const std::uint64_t now = 1'000'000;
  // A fixed present passed to the function, so the cases can sit exactly on the edge of the margin
  // without depending on the real clock.
  const auto at = base::time::SystemTime(std::chrono::seconds(now));
  struct Case {
    const char* fault;
    protocol::StoredOAuthCredentials c;
    bool access, refresh, expiring;
  };
  // A token is expiring once 60 s or less remain: 3600 - 3540 = 60 is, 3600 - 3539 = 61 is not. A
  // receive time 500 s ahead counts as age 0, so all 61 s remain. Without a lifetime a token never
  // counts as expiring. The last case has an age of 1,000,000 s against the largest lifetime,
  // where adding a time to the lifetime would wrap around.
  const Case cases[] = {
      {"the 60 s margin missed (3540 s of 3600 gone)", creds(3600, now - 3540), true, true, true},
      {"the margin off by one (3539 s gone)", creds(3600, now - 3539), true, true, false},
      {"no lifetime taken as expired", creds(std::nullopt, now - 99999), true, true, false},
      {"a lifetime under 60 s taken as usable", creds(59, now), true, true, true},
      {"a receive time in the future not taken as age 0", creds(61, now + 500), true, true, false},
      {"an empty access token taken as one", creds(3600, now, ""), false, true, false},
      {"an empty refresh token taken as one", creds(3600, now, "a", ""), true, false, false},
      {"a huge age overflowing", creds(std::numeric_limits<std::uint64_t>::max(), 0), true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto v = classify_stored_creds(c.c, at);
    EXPECT_EQ(v.has_access_token, c.access);
    EXPECT_EQ(v.has_refresh_token, c.refresh);
    EXPECT_EQ(v.expiring, c.expiring);
  }
}

TEST(ParseRedirectParams, TakesCodeAndStateFromTheQueryOnly) {
  struct Case {
    const char* fault;
    const char* input;
    const char* want;  // "code|state", or the error
  };
  // An error parameter wins even when code and state are present, and code is checked before
  // state, so a URL with neither reports the code. Of repeated keys the last one counts:
  // code=a&code=b gives "b".
  const Case cases[] = {
      {"the plain case", "http://127.0.0.1:8765/cb?code=abc&state=xyz", "abc|xyz"},
      {"a bare query taken as a URL", "code=abc&state=xyz", "invalid redirect URL: relative URL without a base"},
      {"an error from the authorize endpoint ignored", "http://h/cb?code=abc&state=xyz&error=access_denied",
       "authorize endpoint returned error: access_denied"},
      {"a missing code not reported", "http://h/cb?state=xyz", "callback missing code"},
      {"a missing state not reported", "http://h/cb?code=abc", "callback missing state"},
      {"no query at all", "http://h/cb", "callback missing code"},
      {"the first of two codes kept", "http://h/cb?code=a&code=b&state=s", "b|s"},
      {"plus and escapes not decoded", "http://h/cb?code=a+b%2Fc&state=s", "a b/c|s"},
      {"keys compared without case", "http://h/cb?Code=a&state=s", "callback missing code"},
      {"the fragment read", "http://h/cb#code=a&state=s", "callback missing code"},
      {"empty values taken as missing", "http://h/cb?code=&state=", "|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string got;
    try {
      const auto p = parse_redirect_params(c.input);
      // The separator keeps two empty values ("|") distinct from no result at all, and shows which
      // part a value ended up in.
      got = p.code + "|" + p.state;
    } catch (const base::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(SessionCtxFromExtensions, OnlyTheHeadsFirstAuthorizationCounts) {
  SessionTokens tokens;
  // Minted once for all cases, so the token is valid each time and only the way it is presented
  // decides the outcome.
  const auto token = tokens.mint("session-1");
  struct Case {
    const char* fault;
    std::optional<std::vector<base::http::Header>> headers;  // none: no head at all
    bool found;
  };
  // The last case carries the good token in its second header and must still find no session: a
  // wrong first header is not made up for by a later one.
  const Case cases[] = {
      {"a request without a head given a session", std::nullopt, false},
      {"the token not read from the head", std::vector<base::http::Header>{{"authorization", "Bearer " + token}}, true},
      {"a later Authorization header read instead of the first",
       std::vector<base::http::Header>{{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + token}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Lives outside the call because the function is handed a pointer to it; the null pointer
    // stands for a request without a head, which differs from a head without headers.
    std::optional<protocol::RequestHead> head;
    if (c.headers) head = protocol::RequestHead{"POST", "/mcp", *c.headers};
    const auto ctx = session_ctx_from_extensions(head ? &*head : nullptr, tokens);
    EXPECT_EQ(ctx.has_value(), c.found);
    // The check above is not fatal, so the context is read only if there is one.
    if (ctx) {
      EXPECT_EQ(ctx->session_id, "session-1");
    }
  }
}

}  // namespace
}  // namespace velmar::mcp::mcp

/*
 * Checks how the ACP server's settings are read from environment variables, and the rules that
 * decide whether a bind address may be served without a key. The tests that build the whole record
 * start from `CleanEnv`, override single variables with a nested `ScopedEnv`, then call
 * `AcpConfig::from_env`. Where warnings matter, a `Captured` is opened before that call and its
 * lines are searched afterwards. The environment and the log capture are process-wide state, so
 * both are held in scoped objects and declared before the code they affect.
 */
#include "gateway/src/adapters/acp_server/settings.hpp"

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using test::ScopedEnv;

// Captures log lines for the scope of a test.
struct Captured {
  // The logger holds a pointer to this vector, so the object must stay where it was built. The
  // destructor sets the capture to null rather than to an earlier one, so two captures must not
  // overlap.
  std::vector<std::string> lines;
  Captured() { base::log::set_capture(&lines); }
  ~Captured() { base::log::set_capture(nullptr); }
  int count(std::string_view needle) const {
    int n = 0;
    // Counts matching lines, not matches: a line holding the needle twice adds 1.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

// Every variable the record reads, cleared for the test.
struct CleanEnv {
  // The enabling switch is set to "1" rather than cleared, because `from_env` returns nothing
  // without it and the other settings could not be observed.
  ScopedEnv a{"VELMAR_ACP_ENABLED", "1"}, b{"VELMAR_ACP_AUTH_KEY", std::nullopt},
      c{"VELMAR_ACP_CONTROL_KEY", std::nullopt}, d{"VELMAR_ACP_ALLOWED_ORIGINS", std::nullopt},
      e{"VELMAR_RUNTIME_AUTH_FILE", std::nullopt}, f{"VELMAR_RUNTIME_DISK_PATHS", std::nullopt},
      g{"VELMAR_RUNTIME_CONSOLE", std::nullopt};
};

// The switch is compared exactly, with no trimming or case folding, so " 1" and "TRUE" leave the
// server off. Being off is silent: no line is logged.
TEST(AcpSettings, EnabledOnlyForExactlyOneOrTrue) {
  CleanEnv env;
  for (const char* off : {"TRUE", " 1", "yes", "0", ""}) {
    ScopedEnv enabled("VELMAR_ACP_ENABLED", off);
    Captured log;
    EXPECT_FALSE(AcpConfig::from_env("/h")) << off;
    EXPECT_TRUE(log.lines.empty()) << off;
  }
  ScopedEnv unset("VELMAR_ACP_ENABLED", std::nullopt);
  EXPECT_FALSE(AcpConfig::from_env("/h"));
  for (const char* on : {"1", "true"}) {
    ScopedEnv enabled("VELMAR_ACP_ENABLED", on);
    EXPECT_TRUE(AcpConfig::from_env("/h")) << on;
  }
}

TEST(AcpSettings, KeysAreKeptUnchangedAndWarnedAboutWithoutTheirValues) {
  CleanEnv env;
  // 8 + 24 = 32 bytes, just long enough to be accepted. The "/" and the two "=" are the three
  // bytes outside the token set.
  const std::string auth = "ab/cd==x" + std::string(24, 'k');
  {
    ScopedEnv key("VELMAR_ACP_AUTH_KEY", auth);
    Captured log;
    const auto c = AcpConfig::from_env("/h");
    // Stops the test here if there is no record, since the next line dereferences it.
    ASSERT_TRUE(c);
    EXPECT_EQ(c->auth_key, auth);
    EXPECT_EQ(log.count("outside the WebSocket subprotocol token set"), 1);  // once, though three bytes are outside
    EXPECT_EQ(log.count("the `Authorization: Bearer` path is unaffected"), 1);
    EXPECT_EQ(log.count("?token="), 0) << "the warning names a query path that does not exist";
    EXPECT_EQ(log.count("not set"), 0);
    for (const auto& l : log.lines) EXPECT_EQ(l.find(auth), std::string::npos) << l;
  }
  {
    ScopedEnv key("VELMAR_ACP_AUTH_KEY", "");  // empty is unset
    Captured log;
    const auto c = AcpConfig::from_env("/h");
    EXPECT_FALSE(c->auth_key);
    EXPECT_EQ(log.count("VELMAR_ACP_AUTH_KEY not set"), 1);
  }
  {
    // With the console switched on, a missing auth key is no longer worth a warning.
    ScopedEnv console("VELMAR_RUNTIME_CONSOLE", "1");
    Captured log;
    (void)AcpConfig::from_env("/h");
    EXPECT_EQ(log.count("VELMAR_ACP_AUTH_KEY not set"), 0);
  }
  const std::string k32(32, 'k'), k31(31, 'k');
  // An unusable control key is dropped with one warning and the record is still built, unlike a
  // short auth key, which throws. The last row shows that only full equality counts: the auth key
  // merely ends with the control key.
  const struct {
    std::optional<std::string> auth, control;
    bool kept;
  } cases[] = {
      {std::nullopt, k31, false},  // too short
      {k32, k32, false},           // equal to the auth key
      {std::nullopt, k32, true},
      {"other" + k32, k32, true},
  };
  for (const auto& c : cases) {
    ScopedEnv key("VELMAR_ACP_AUTH_KEY", c.auth);
    ScopedEnv control("VELMAR_ACP_CONTROL_KEY", c.control);
    Captured log;
    const auto cfg = AcpConfig::from_env("/h");
    // A failure prints the key's size, which is enough to tell the 31-byte row from the others.
    EXPECT_EQ(cfg->control_key.has_value(), c.kept) << c.control->size();
    EXPECT_EQ(log.count("VELMAR_ACP_CONTROL_KEY ignored"), c.kept ? 0 : 1);
    for (const auto& l : log.lines) EXPECT_EQ(l.find(*c.control), std::string::npos) << l;
  }
}

// Every client may guess the deployment key, so a short one is refused at
// start-up with the exact text and exit status 1 (the program test).
TEST(AcpSettings, ADeploymentKeyShorterThan32BytesIsRefused) {
  CleanEnv env;
  // The euro sign takes 3 bytes in UTF-8, so 11 of them make 33 bytes and pass, while 10 make 30
  // and fail.
  const auto euros = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xE2\x82\xAC";
    return out;
  };
  const struct {
    std::optional<std::string> value;
    std::optional<std::string> key;  // kept; nullopt with `refused` false: none
    bool refused;
    const char* fault;
  } cases[] = {
      {"q7", std::nullopt, true, "a two-character key taken"},
      {std::string(31, 'k'), std::nullopt, true, "31 bytes taken"},
      {std::string(32, 'k'), std::string(32, 'k'), false, "32 bytes refused"},
      {euros(11), euros(11), false, "characters counted instead of bytes (11 of 3 bytes each)"},
      {euros(10), std::nullopt, true, "characters counted instead of bytes (10 of 3 bytes each)"},
      {"", std::nullopt, false, "an empty key not taken as unset"},
      {std::nullopt, std::nullopt, false, "an unset key refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    ScopedEnv key("VELMAR_ACP_AUTH_KEY", c.value);
    // A refusal must come from both the direct reader and `from_env`. The text is checked in the
    // catch block because `EXPECT_THROW` only checks the type.
    if (c.refused) {
      try {
        (void)deployment_key_from_env();
        ADD_FAILURE() << "not refused";
      } catch (const base::Error& e) {
        EXPECT_EQ(e.message(), "VELMAR_ACP_AUTH_KEY must be at least 32 bytes");
      }
      EXPECT_THROW((void)AcpConfig::from_env("/h"), base::Error);
    } else {
      EXPECT_EQ(deployment_key_from_env(), c.key);
      EXPECT_EQ(AcpConfig::from_env("/h")->auth_key, c.key);
    }
  }
}

TEST(AcpSettings, ListsAndTheAuthFile) {
  CleanEnv env;
  // Items are split at commas and trimmed, and the blank one in the middle is dropped. Letter case
  // and the trailing slash survive.
  ScopedEnv origins("VELMAR_ACP_ALLOWED_ORIGINS", " https://a.example , ,https://B.example/ ");
  ScopedEnv disks("VELMAR_RUNTIME_DISK_PATHS", "/data,/tmp");
  ScopedEnv file("VELMAR_RUNTIME_AUTH_FILE", " /x/auth.json");
  auto c = AcpConfig::from_env("/h");
  EXPECT_EQ(c->allowed_origins, (std::vector<std::string>{"https://a.example", "https://B.example/"}));
  EXPECT_EQ(c->disk_paths, (std::vector<std::string>{"/data", "/tmp"}));
  // The path keeps its leading space, yet a value of nothing but whitespace counts as unset, as
  // the last check shows.
  EXPECT_EQ(c->auth_file, " /x/auth.json");
  EXPECT_FALSE(c->credentials);
  EXPECT_TRUE(c->jobs.names().empty());
  ScopedEnv blank("VELMAR_RUNTIME_AUTH_FILE", "  \t");
  EXPECT_FALSE(AcpConfig::from_env("/h")->auth_file);
}

// Cutting at the last colon turns "::1" into ":" and "[::1]" into "[:", neither of which is
// loopback. An address without a colon is taken whole.
TEST(AcpSettings, BindIsLoopbackByTheHostBeforeTheLastColon) {
  const struct {
    const char* listen;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:8080", true},
      {"127.1.2.3:80", true},
      {"127.0.0.1", true},
      {"localhost", true},
      {"LOCALHOST:8080", true},
      {"[::1]:8080", true},
      {"[0:0:0:0:0:0:0:1]:80", true},
      {"0.0.0.0:8080", false},
      {"[::]:8080", false},
      {"10.0.0.1:80", false},
      {"[::ffff:127.0.0.1]:80", false},
      {"localhost.:80", false},
      {"::1", false},  // the host part is cut at the last ":"
      {"[::1]", false},
      {"127.1:80", false},  // not a dotted quad
      {"example.com:80", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bind_is_loopback(c.listen), c.loopback) << c.listen;

  // The result is the refusal text, or nullopt when serving is allowed. A key, the flag or a
  // loopback address is each enough alone.
  EXPECT_EQ(acp_auth_ok_for_bind(std::nullopt, false, "0.0.0.0:8080"),
            "VELMAR_ACP_AUTH_KEY is required to serve /acp on a non-loopback address (0.0.0.0:8080); refusing to "
            "expose an unauthenticated agent endpoint");
  // An empty key counts as no key.
  EXPECT_EQ(acp_auth_ok_for_bind(std::string(), false, "0.0.0.0:8080").has_value(), true);
  // One character is enough here; the 32-byte minimum is applied where the key is read.
  EXPECT_EQ(acp_auth_ok_for_bind(std::string("k"), false, "0.0.0.0:8080"), std::nullopt);
  EXPECT_EQ(acp_auth_ok_for_bind(std::nullopt, true, "0.0.0.0:8080"), std::nullopt);
  EXPECT_EQ(acp_auth_ok_for_bind(std::nullopt, false, "127.0.0.1:8080"), std::nullopt);
}

// Values under 30 fall back to the default of 180 instead of being raised to the minimum, so "29"
// gives 180 and "30" gives 30. Surrounding spaces and a plus sign are accepted.
TEST(AcpSettings, PromptIdleTimeoutReading) {
  const struct {
    std::optional<std::string_view> value;
    std::uint64_t want;
  } cases[] = {
      {std::nullopt, 180}, {"29", 180}, {"30", 30},   {" 45 ", 45}, {"+60", 60},
      {"-45", 180},        {"abc", 180}, {"", 180},   {"4.5e1", 180},
  };
  for (const auto& c : cases) EXPECT_EQ(read_prompt_idle_timeout_secs(c.value), c.want) << c.value.value_or("(unset)");
}

TEST(AcpSettings, SwitchesAreReadAtEveryCall) {
  for (const auto& [name, read] : {std::pair{"VELMAR_ACP_TRACE", &acp_trace_enabled},
                                   std::pair{"VELMAR_ACP_MCP_SERVERS", &acp_mcp_servers_enabled}}) {
    {
      ScopedEnv on(name, "true");
      EXPECT_TRUE(read()) << name;
    }
    // The same process has just read "true", so a value cached at the first call would fail here.
    // "True" is off because case matters.
    ScopedEnv off(name, "True");
    EXPECT_FALSE(read()) << name;
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

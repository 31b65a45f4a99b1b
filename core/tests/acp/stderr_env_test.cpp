#pragma GCC diagnostic ignored "-Warray-bounds"  // g++ 12 false positive on string concatenation
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <string>
#include <chrono>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/src/acp/activity.hpp"
#include "core/src/acp/agent_env.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/acp/stderr_filter.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::acp {
namespace {

namespace json = boost::json;

TEST(StderrPatterns, ErrorAndCredentialLines) {
  struct Case {
    const char* line;
    bool error_like;
    bool credential_like;
  };
  const Case cases[] = {
      {"Error: connection refused", true, false},
      {"request timed out after 3s", true, false},
      {"EACCES opening file", true, false},
      {"eacces opening file", false, false},
      {"    at Object.<anonymous> (/app/x.js:10:5)", true, false},
      {"panicked at src/main.rs:12", true, false},
      {"all good here", false, false},
      {"errors counted: 0", false, false},
      {"ERRORS counted: 0", true, false},  // reads as an errno-style name
      {"token = abc", false, true},
      {"API_KEY missing", false, true},
      {"my password is", false, true},
      {"Authorization: Bearer xyz", false, true},
      {"-----BEGIN PRIVATE KEY-----", false, true},
      {"use sk-ant-abc123", false, true},
      {"ghp_abcdefghijkl", false, true},
      {"xoxb-123-456", false, true},
      {"AKIAIOSFODNN7EXAMPLE", false, true},
      {"eyJhbGciOi.eyJzdWIiOi.sig", false, true},
      {"https://user:pw@example.com/x", false, true},
      {"npm_abcdefghijklmnopqrstu", false, true},
      {"keyboard layout loaded", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_like(c.line), c.error_like) << c.line;
    EXPECT_EQ(credential_like(c.line), c.credential_like) << c.line;
  }
}

TEST(StderrTail, EntriesAreScrubbedAndBounded) {
  SessionActivity a;
  a.note_stderr("error: bad token=abc");
  EXPECT_EQ(a.stderr_tail(), std::string(kWithheldNotice));

  SessionActivity b;
  std::string mixed = "error run " + std::string(20, 'a') + std::string(20, '1');
  b.note_stderr(mixed);
  b.note_stderr("error run " + std::string(40, 'a'));
  b.note_stderr("nothing to see");
  b.note_stderr("failed ``` for sess_abc");
  EXPECT_EQ(b.stderr_tail(), "error run [redacted]\nerror run " + std::string(40, 'a') + "\nfailed ''' for " + hash_tag("abc"));

  SessionActivity c;
  c.note_stderr("error " + std::string(600, 'x'));
  auto tail = c.stderr_tail();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->ends_with("\u2026"));
  for (int i = 0; i < 21; ++i) c.note_stderr("error " + std::to_string(i));
  EXPECT_EQ(c.stderr_tail()->substr(0, 7), "error 1") << "the 21st entry evicts the oldest";
  // Entries are capped before they are kept, so the byte budget holds one
  // long entry of four-byte characters at a time.
  std::string wide = "error ";
  for (int i = 0; i < 600; ++i) wide += "\xf0\x9f\x98\x80";
  c.note_stderr(wide);
  c.note_stderr(wide);
  auto kept = c.stderr_tail();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->find('\n'), std::string::npos) << "two wide entries exceed 2000 bytes";

  // A death report is scrubbed before anyone can show it.
  SessionActivity d;
  d.note_stderr(std::string(kProcessDeathPrefix) + "killed by signal 9");
  EXPECT_EQ(d.process_death(), "killed by signal 9");
  EXPECT_EQ(d.stderr_tail(), std::string(kProcessDeathPrefix) + "killed by signal 9");
  d.note_stderr(std::string(kProcessDeathPrefix) + "crashed with password hunter2");
  EXPECT_EQ(d.process_death(), std::string(kWithheldNotice));

  EXPECT_EQ(clean_stderr_line("  \x01\x1b[31mred\x7f\tend \n"), "[31mred\tend");
  EXPECT_EQ(clean_stderr_line("\x01\x02"), "");
}

// Noting a read's lines together must leave what noting them one by one
// leaves: the same tail and the same death reason.
TEST(StderrTail, ABatchOfLinesEndsAsLineByLine) {
  auto errors = [](int n, int from, std::size_t width) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("error " + std::to_string(from + i) + " " + std::string(width, 'x'));
    return v;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Entries are capped at 500 characters: four-byte ones make an entry
  // bigger than the whole tail.
  std::string huge = "error ";
  for (int i = 0; i < 600; ++i) huge += "\xf0\x9f\x98\x80";
  struct Case {
    const char* fault;  // what a batch that differs from line-by-line gets wrong
    std::vector<std::string> before;  // noted one by one first
    std::vector<std::string> batch;
  };
  const std::vector<Case> cases = {
      {"a burst keeps its oldest lines instead of its newest", {}, errors(500, 0, 200)},
      {"a burst stops at 20 entries by bytes or count wrongly", {}, errors(40, 0, 10)},
      {"a short batch drops the older tail it should join", errors(5, 0, 10), errors(3, 100, 10)},
      {"a batch that fills the tail by count keeps older tail entries", errors(5, 0, 10), errors(25, 100, 10)},
      {"a batch that fills the tail by bytes keeps older tail entries", errors(5, 0, 10), errors(10, 100, 300)},
      {"an entry too big for the tail does not empty what came before it", errors(5, 0, 10),
       join(join(errors(3, 100, 10), {huge}), errors(2, 200, 10))},
      {"a newest entry too big for the tail leaves older ones in it", errors(5, 0, 10), join(errors(3, 100, 10), {huge})},
      {"lines that are not kept evict entries", errors(5, 0, 10), {"plain progress", "more progress"}},
      {"an older death report wins over a newer one",
       {},
       {std::string(kProcessDeathPrefix) + "first", "plain", std::string(kProcessDeathPrefix) + "second"}},
      {"credential lines are kept in the wrong place", {}, join(errors(3, 0, 10), {"error: token=abc", "error 9"})},
  };
  for (const auto& c : cases) {
    SessionActivity one_by_one, together;
    for (const auto& l : c.before) {
      one_by_one.note_stderr(l);
      together.note_stderr(l);
    }
    for (const auto& l : c.batch) one_by_one.note_stderr(l);
    together.note_stderr_lines(c.batch);
    EXPECT_EQ(together.stderr_tail(), one_by_one.stderr_tail()) << c.fault;
    EXPECT_EQ(together.process_death(), one_by_one.process_death()) << c.fault;
  }
}

// A flood costs the examination of the few lines the tail can keep, not of
// every line: the reader then drains the pipe as fast as the agent writes.
TEST(StderrTail, ABurstIsExaminedFromItsNewestEnd) {
  std::vector<std::string> burst;
  for (int i = 0; i < 300; ++i) burst.push_back("error " + std::to_string(i) + " " + std::string(200, 'x'));
  using clock = std::chrono::steady_clock;
  SessionActivity together, one_by_one;
  auto started = clock::now();
  for (int round = 0; round < 50; ++round) together.note_stderr_lines(burst);
  const auto batch_time = clock::now() - started;
  started = clock::now();
  for (int round = 0; round < 50; ++round)
    for (const auto& l : burst) one_by_one.note_stderr(l);
  const auto line_time = clock::now() - started;
  EXPECT_EQ(together.stderr_tail(), one_by_one.stderr_tail());
  // About 10 of 300 lines are examined; a margin of 3 leaves room for noise.
  EXPECT_LT(batch_time * 3, line_time) << "every line of a burst is examined";
}

TEST(WithRecentStderr, FillsOnlyDetaillessInternalErrors) {
  SessionActivity act;
  act.note_stderr("fatal: disk full");
  auto msg = [](const char* err) {
    JsonRpcMessage m;
    m.id = json::value(1);
    auto e = json::parse(err).as_object();
    m.error = JsonRpcError{e.at("code").as_int64(), "Internal error",
                           e.contains("data") ? std::optional<json::value>(e.at("data")) : std::nullopt};
    return m;
  };
  const std::string filled = "The agent gave no error details. Its last output on stderr:\n```\nfatal: disk full\n```";
  auto a = with_recent_stderr(msg(R"({"code":-32603,"data":{"message":" ","x":1}})"), act);
  EXPECT_EQ(a.error->data->at("message").as_string(), filled);
  EXPECT_EQ(a.error->data->at("x"), 1);
  auto b = with_recent_stderr(msg(R"({"code":-32603,"data":{"details":"why"}})"), act);
  EXPECT_FALSE(b.error->data->as_object().contains("message"));
  auto c = with_recent_stderr(msg(R"({"code":-32603,"data":"  "})"), act);
  EXPECT_EQ(json::serialize(*c.error->data), json::serialize(json::value{{"message", filled}}));
  auto d = with_recent_stderr(msg(R"({"code":-32602})"), act);
  EXPECT_FALSE(d.error->data);
  SessionActivity empty;
  EXPECT_FALSE(with_recent_stderr(msg(R"({"code":-32603})"), empty).error->data);
}

TEST(AgentEnv, ExpansionPrecedenceAndStableEnv) {
  ::setenv("VELMAR_ACP_TEST_A", "from-broker", 1);
  ::unsetenv("VELMAR_ACP_TEST_UNSET");
  EXPECT_EQ(expand_env("${VELMAR_ACP_TEST_A}"), "from-broker");
  EXPECT_EQ(expand_env("${VELMAR_ACP_TEST_A}/bin"), "${VELMAR_ACP_TEST_A}/bin");
  EXPECT_EQ(expand_env("${VELMAR_ACP_TEST_UNSET}"), "");
  EXPECT_EQ(expand_env("${}"), "");
  EXPECT_EQ(expand_env("$HOME"), "$HOME");

  auto env = build_agent_env({{"VELMAR_ACP_TEST_A", "configured"}},
                             {"VELMAR_ACP_TEST_A", "VELMAR_ACP_TEST_UNSET", "HOME", "HOME"});
  EXPECT_EQ(env.vars.at("VELMAR_ACP_TEST_A"), "configured");
  EXPECT_EQ(env.inherited, std::vector<std::string>{"HOME"});

  auto stable = [](const char* meta) {
    auto r = meta_stable_env(json::parse(meta));
    return r ? json::serialize(*r) : std::string("absent");
  };
  EXPECT_EQ(stable(R"({"claudeCode":{"options":{"env":"x"}},"tarkel-ext/session":{"env":{"A":"1"}}})"), "absent");
  EXPECT_EQ(stable(R"({"tarkel-ext/session":{"env":{"TOKEN":"t","B":"2","A":"1"}},"velmar-ext/credentials":{"TOKEN":"t"}})"),
            R"({"A":"1","B":"2"})");
  EXPECT_EQ(stable(R"({"tarkel-ext/dever":{"env":{}}})"), "{}");
  EXPECT_EQ(stable(R"({"other":1})"), "absent");
  EXPECT_FALSE(meta_stable_env(std::nullopt));
}

// A command that names a file must name an agent program that is there; a
// bare name is left to the PATH lookup of each start.
TEST(AgentEnv, AMissingAgentProgramIsRefusedAtStartUp) {
  test::TempDir dir;
  test::write_file(dir / "agent.mjs", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "agent.mjs", std::filesystem::perms::owner_all);
  test::write_file(dir / "plain.txt", "");
  std::filesystem::create_directories(dir / "sub");
  const std::string d = dir.path().string();
  const struct {
    const char* fault;
    std::string command;
    std::string working_dir;
    bool refused;
  } cases[] = {
      {"an existing program is refused", d + "/agent.mjs", "/", false},
      {"a missing file is let through", d + "/missing.mjs", "/", true},
      {"a file without the execute bit is let through", d + "/plain.txt", "/", true},
      {"a directory is taken for a program", d + "/sub", "/", true},
      {"a relative path is not taken from the working directory", "./agent.mjs", d, false},
      {"a bare name is looked up at start-up", "no-such-agent-program", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto got = missing_agent_program(c.command, c.working_dir);
    EXPECT_EQ(got.has_value(), c.refused) << got.value_or("-");
  }
  EXPECT_EQ(missing_agent_program(d + "/missing.mjs", "/").value_or(""),
            "agent program " + d + "/missing.mjs does not exist or is not executable (set [agent] command to an agent "
            "program)");
}

}  // namespace
}  // namespace velmar::core::acp

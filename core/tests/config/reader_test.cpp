// The reading rules shared by every record: written forms, undefined and
// repeated keys, missing keys, wrong types, document order and key paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/config/records.hpp"
#include "core/tests/config/config_test_support.hpp"

namespace velmar::core::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::parse;
using testing::parse_error;

TEST(RecordReader, EmptyDocumentGivesDefaults) {
  const Config c = parse("");
  EXPECT_FALSE(c.discord || c.slack || c.gateway || c.telegram || c.line || c.lineworks || c.wecom || c.googlechat ||
               c.teams || c.feishu || c.agentcore || c.mcp || c.filestore);
  EXPECT_EQ(c.pool, PoolConfig{});
  EXPECT_EQ(c.reactions, ReactionsConfig{});
  EXPECT_EQ(c.stt, SttConfig{});
  EXPECT_EQ(c.markdown.tables, TableMode::Code);
  EXPECT_EQ(c.cron, CronConfig{});
  EXPECT_EQ(c.hooks, HooksConfig{});
  EXPECT_TRUE(c.workspace.aliases.empty());
  EXPECT_EQ(c.secrets.exec.timeout_seconds, 10u);
  EXPECT_EQ(c.ambient, AmbientConfig{});
  EXPECT_EQ(c.agent, default_agent_config());
}

TEST(RecordReader, ThreeWrittenFormsReadAlike) {
  const Config table = parse("[pool]\nmax_sessions = 7\nprewarm = true\n");
  const Config dotted = parse("pool.max_sessions = 7\npool.prewarm = true\n");
  const Config inline_table = parse("pool = { prewarm = true, max_sessions = 7 }\n");
  const Config array = parse("pool = [7, 4, 1800, 30, 120, {}, true]\n");
  EXPECT_EQ(table.pool.max_sessions, 7u);
  EXPECT_TRUE(table.pool.prewarm);
  EXPECT_EQ(table.pool, dotted.pool);
  EXPECT_EQ(table.pool, inline_table.pool);
  EXPECT_EQ(table.pool, array.pool);
}

TEST(RecordReader, PresentEmptySectionIsNotAbsent) {
  EXPECT_TRUE(parse("[telegram]\n").telegram.has_value());
  EXPECT_TRUE(parse("feishu = {}\n").feishu.has_value());
  EXPECT_TRUE(parse("[mcp]\n").mcp.has_value());
  EXPECT_FALSE(parse("[Discord]\nmax_buffered_messages = 0\n").discord.has_value());
}

TEST(RecordReader, UndefinedKeysAreSkippedExceptInMcp) {
  const Config c = parse("unknown = 1\n[pool]\nmax_session = 3\nextra = { a = [1] }\n[ambient.pool]\nflush = 'x'\n");
  EXPECT_EQ(c.pool.max_sessions, 100000u);
  EXPECT_EQ(parse_error("[mcp]\nlisten = '127.0.0.1:1'\nport = 3\n"),
            "failed to parse config from config.toml: `mcp.port`, line 3, column 8: unknown field `port`, expected "
            "one of `listen`, `tunnel_timeout_seconds`");
}

// Each row is a fault a reader could have: the wrong kind of error, a lost key
// path, or a value that should not have been accepted.
struct ErrorCase {
  const char* doc;
  const char* expected;  // the whole message after "failed to parse config from config.toml: "
};

class ReaderErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderErrors, ExactText) {
  EXPECT_EQ(parse_error(GetParam().doc), std::string("failed to parse config from config.toml: ") + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderErrors,
    ::testing::Values(
        ErrorCase{"discord = \"x\"\n", "`discord`, line 1, column 11: invalid type: string, expected struct DiscordConfig"},
        ErrorCase{"[pool]\nmax_sessions = -1\n",
                  "`pool.max_sessions`, line 2, column 16: invalid value: integer `-1`, expected u64"},
        ErrorCase{"[pool]\nmax_sessions = 1.0\n",
                  "`pool.max_sessions`, line 2, column 16: invalid type: float, expected u64"},
        ErrorCase{"[pool]\nmax_sessions = \"60\"\n",
                  "`pool.max_sessions`, line 2, column 16: invalid type: string, expected u64"},
        ErrorCase{"[reactions]\nenabled = \"true\"\n",
                  "`reactions.enabled`, line 2, column 11: invalid type: string, expected a boolean"},
        // [[pool]] twice: the array form, whose first element is a table.
        ErrorCase{"[[pool]]\n[[pool]]\n", "`pool.max_sessions`, line 1, column 1: invalid type: table, expected u64"},
        ErrorCase{"[agentcore]\n", "`agentcore`, line 1, column 1: missing field `runtime_arn`"},
        ErrorCase{"agentcore = []\n",
                  "`agentcore`, line 1, column 13: invalid length 0, expected struct AgentCoreConfig with 3 elements"},
        ErrorCase{"[cron]\njobs = [{ schedule = '* * * * *', channel = 1, message = 'm' }]\n",
                  "`cron.jobs[0].channel`, line 2, column 45: invalid type: integer, expected a string"},
        ErrorCase{"[cron.jobs]\nschedule = 'x'\n", "`cron.jobs`, line 1, column 1: invalid type: table, expected a sequence"},
        ErrorCase{"[slack]\n[slack]\n",
                  "line 2, column 1: TOML syntax error: Error while parsing table header: cannot redefine existing "
                  "table 'slack'"},
        ErrorCase{"[workspace.aliases]\nhome = 3\n",
                  "`workspace.aliases.home`, line 2, column 8: invalid type: integer, expected a string"}));

TEST(RecordReader, FirstErrorInDocumentOrderWins) {
  // toml++ sorts keys by name; "stt" sorts after "pool" but comes first here.
  EXPECT_THAT(parse_error("[stt]\nenabled = 1\n[pool]\nmax_sessions = -1\n"), HasSubstr("`stt.enabled`"));
  EXPECT_THAT(parse_error("[pool]\nprewarm = 1\nmax_sessions = -1\n"), HasSubstr("`pool.prewarm`"));
  EXPECT_THAT(parse_error("[pool]\nmax_sessions = -1\nprewarm = 1\n"), HasSubstr("`pool.max_sessions`"));
}

TEST(RecordReader, RequiredKeysFailInDeclarationOrder) {
  EXPECT_THAT(parse_error("[[cron.jobs]]\nmessage = 'm'\n"), HasSubstr("missing field `schedule`"));
  EXPECT_THAT(parse_error("[[cron.jobs]]\nschedule = 's'\n"), HasSubstr("missing field `channel`"));
  EXPECT_THAT(parse_error("[filestore]\n"), HasSubstr("missing field `bucket`"));
  EXPECT_THAT(parse_error("[filestore]\nbucket = 'b'\n"), HasSubstr("missing field `region`"));
}

TEST(RecordReader, ArrayFormLengthRules) {
  // Defaulted keys may be left off; optional keys without a default may not.
  EXPECT_TRUE(parse("ambient = [true]\n").ambient.enabled);
  EXPECT_EQ(parse("ambient = [true, 5, 1, 2, 3, 4, 6, 'f', [], [], true, 'surplus']\n").ambient.flush_interval_seconds, 5u);
  EXPECT_THAT(parse_error("cron = [true]\n"), HasSubstr("invalid length 1, expected struct CronConfig with 3 elements"));
  EXPECT_TRUE(parse("cron = [true, 'p']\n").cron.jobs.empty());
  EXPECT_THAT(parse_error("[cron]\njobs = [[ 'id', true, 's', 'c', 'm' ]]\n"),
              HasSubstr("invalid length 7, expected struct CronJobConfig with 13 elements"));
  EXPECT_THAT(parse_error("[hooks]\npre_boot = ['/x', 'i', 'u']\n"),
              HasSubstr("invalid length 3, expected struct HookConfig with 6 elements"));
  EXPECT_EQ(parse("[hooks]\npre_boot = ['/x', 'i', 'u', 'h']\n").hooks.pre_boot->timeout_seconds, 60u);
  EXPECT_THAT(parse_error("hooks = [[], [], []]\n"), HasSubstr("invalid length 1, expected struct PreSeedConfig with 7 elements"));
  EXPECT_TRUE(parse("[agent]\n").agent == parse("agent = []\n").agent);
  EXPECT_EQ(parse("secrets = []\n").secrets, SecretsConfig{});
  EXPECT_THAT(parse_error("secrets = [['eu-west-1']]\n"), HasSubstr("invalid length 1, expected struct AwsSecretsConfig"));
  EXPECT_EQ(parse("workspace = [{ a = '/x' }]\n").workspace.aliases.at("a"), "/x");
  EXPECT_TRUE(parse("workspace = [{}]\n").workspace.aliases.empty());
}

TEST(RecordReader, ErrorsNeverQuoteStringValues) {
  const std::string token = "xoxb-very-secret-token";
  for (const std::string& doc : std::vector<std::string>{
           "[pool]\nmax_sessions = \"" + token + "\"\n",
           "[reactions]\ntool_display = 3\nx = \"" + token + "\"\n",
           "token = \"" + token + "\" trailing\n",
           "token = " + token + "\n",
       }) {
    EXPECT_THAT(parse_error(doc), ::testing::Not(HasSubstr("secret"))) << doc;
  }
}

TEST(RecordReader, NestingBeyondTheParserLimitIsAnErrorNotACrash) {
  const std::string doc = "x = " + std::string(10000, '[') + std::string(10000, ']') + "\n";
  EXPECT_THAT(parse_error(doc), HasSubstr("TOML syntax error"));
}

TEST(RecordReader, UserCronFileReusesTheJobReader) {
  const auto doc = parse_toml("[[jobs]]\nschedule = '0 9 * * *'\nchannel = '42'\nmessage = 'hi'\nthread_id = '7'\n");
  KeyPath path;
  const auto jobs = list_of<CronJobConfig>(cron_job_record().reader())(*doc.get("jobs"), path);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].thread_id, "7");
  EXPECT_EQ(jobs[0].timezone, "UTC");
}

}  // namespace
}  // namespace velmar::core::config

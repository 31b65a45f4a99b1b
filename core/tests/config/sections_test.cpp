// The section records: their defaults, the values a document gives them and
// the errors of their own readers (enumerations, nested records).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/tests/config/config_test_support.hpp"

namespace velmar::core::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::parse;
using testing::parse_error;
using testing::ScopedEnv;

// Parses small TOML documents and compares the resulting section records with expected values, or
// the error text with an expected fragment. Each test takes one section, or the enumerations as a
// group, and covers what an absent or partly written table leaves at its default, which forms of a
// value are accepted, and the path an error names. Tests whose result depends on an environment
// variable set it through a scoped guard before parsing, since the defaults are worked out during
// the parse.
TEST(AgentSection, CommandAndArgsFromEnvironment) {
  struct Row {
    std::optional<std::string> env;
    const char* doc;
    std::string command;
    std::vector<std::string> args;
    // True only when the document itself writes the command; one taken from the environment or the
    // built-in default leaves it false.
    bool explicit_command;
  };
  // The variable is split at whitespace, Unicode spaces such as U+3000 and U+00A0 included, and
  // quotes have no meaning: run "two words" gives two arguments, each keeping one quote mark. The
  // first word is the command and the rest are arguments. A blank value counts as unset. Arguments
  // written in the document replace those of the variable, yet the command still comes from it.
  const std::vector<Row> rows = {
      {"  kiro  acp\t\t--trust   ", "", "kiro", {"acp", "--trust"}, false},
      {std::nullopt, "", "velmar-agent", {}, false},
      {"", "", "velmar-agent", {}, false},
      {" \t\u3000", "", "velmar-agent", {}, false},
      {"a\u3000b\u00a0c", "", "a", {"b", "c"}, false},
      {"run \"two words\"", "", "run", {"\"two", "words\""}, false},
      // A written command never takes the environment's arguments.
      {"kiro acp --x", "[agent]\ncommand = 'claude'\n", "claude", {}, true},
      {"kiro acp", "[agent]\nargs = ['--y']\n", "kiro", {"--y"}, false},
      {"kiro acp", "[agent]\n", "kiro", {"acp"}, false},
      {std::string("x\xff"), "", "velmar-agent", {}, false},  // not UTF-8: unset
  };
  for (const auto& row : rows) {
    // The guard lives for one row, so no value leaks into the next; nullopt removes the variable.
    ScopedEnv env("VELMAR_AGENT_COMMAND", row.env);
    const AgentConfig a = parse(row.doc).agent;
    EXPECT_EQ(a.command, row.command) << row.doc << " env=" << row.env.value_or("<unset>");
    EXPECT_EQ(a.args, row.args) << row.doc;
    EXPECT_EQ(a.command_explicit, row.explicit_command) << row.doc;
  }
}

TEST(AgentSection, WorkingDirFromHome) {
  {
    ScopedEnv home("HOME", "/home/agent");
    EXPECT_EQ(parse("").agent.working_dir, "/home/agent");
    EXPECT_EQ(parse("[agent]\nworking_dir = '/w'\n").agent.working_dir, "/w");
  }
  {
    // Only a missing HOME falls back to /tmp. An empty one, as in the next block, is taken as it
    // stands.
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(parse("").agent.working_dir, "/tmp");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(parse("[agent]\n").agent.working_dir, "");
  }
}

TEST(AgentSection, EnvAndInherit) {
  const AgentConfig a = parse("[agent]\ncommand = 'c'\nenv = { A = '1', B = '2' }\ninherit_env = ['PATH']\n").agent;
  EXPECT_EQ(a.env, (StringMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_THAT(a.inherit_env, ElementsAre("PATH"));
  // Errors carry the full path to the value: a map entry adds its key, an array element its
  // zero-based index, so the second argument is args[1].
  EXPECT_THAT(parse_error("[agent]\nenv = { A = 1 }\n"), HasSubstr("`agent.env.A`"));
  EXPECT_THAT(parse_error("[agent]\nargs = ['a', 2]\n"), HasSubstr("`agent.args[1]`"));
}

TEST(PoolSection, DefaultsAndRange) {
  // The list fills the leading fields only. The text limit checked below is not among them and
  // comes from the record's own initializer.
  const PoolConfig defaults{100000, 4, 1800, 30, 120, {}, false};
  EXPECT_EQ(parse("").pool, defaults);
  EXPECT_EQ(parse("[pool]\n").pool, defaults);
  // An undefined key does not fail the parse and leaves the defaults untouched.
  EXPECT_EQ(parse("[pool]\nmisspelt = 1\n").pool, defaults);
  // This is the largest signed 64-bit integer, the top of TOML's integer range; it must survive
  // the change to an unsigned field.
  EXPECT_EQ(parse("[pool]\nprompt_hard_timeout_secs = 9223372036854775807\n").pool.prompt_hard_timeout_secs,
            9223372036854775807u);
  EXPECT_EQ(parse("[pool]\ndefault_config_options = { mode = 'fast' }\n").pool.default_config_options.at("mode"), "fast");
  EXPECT_EQ(defaults.max_turn_text_mib, 32u);
  EXPECT_EQ(parse("[pool]\nmax_turn_text_mib = 64\n").pool.max_turn_text_mib, 64u);
  // Zero has the right type but is refused by a range check, whose message names the field without
  // backquotes.
  EXPECT_THAT(parse_error("[pool]\nmax_turn_text_mib = 0\n"), HasSubstr("pool.max_turn_text_mib must be > 0"));
}

TEST(AgentCoreSection, DefaultsRegionAndCancelStrategy) {
  const char* arn = "arn:aws:bedrock-agentcore:eu-west-1:123:runtime/abc";
  const Config c = parse(std::string("[agent]\ncommand = 'x'\n[agentcore]\nruntime_arn = '") + arn + "'\n");
  EXPECT_EQ(c.agentcore->shell_command, "kiro-cli acp --trust-all-tools");
  EXPECT_EQ(c.agentcore->cancel_strategy, AgentCoreCancelStrategy::Stop);
  EXPECT_EQ(c.agentcore->region(), "eu-west-1");
  // The region is the fourth field between colons. With a:b:c there is no fourth field and with
  // a:b:c::e it is empty, so both give us-east-1; a:b:c:r gives r without any check that the text
  // is a real ARN.
  for (const auto& [text, region] : std::vector<std::pair<std::string, std::string>>{
           {"a:b:c", "us-east-1"}, {"a:b:c::e", "us-east-1"}, {"a:b:c:r", "r"}, {"", "us-east-1"}}) {
    EXPECT_EQ(AgentCoreConfig{text}.region(), region) << text;
  }
  // The value is pasted in as TOML source, so callers bring their own quotes: 'Stop' in quotes is
  // a string, while a bare 1 would be an integer.
  const auto strategy = [&](const std::string& v) {
    return parse(std::string("[agent]\ncommand = 'x'\n[agentcore]\nruntime_arn = '") + arn + "'\ncancel_strategy = " + v +
                 "\n")
        .agentcore->cancel_strategy;
  };
  EXPECT_EQ(strategy("'Stop'"), AgentCoreCancelStrategy::Stop);
  // Letter case is ignored for this enumeration.
  EXPECT_EQ(strategy("'NOOP'"), AgentCoreCancelStrategy::Noop);
  EXPECT_THAT(parse_error(std::string("[agentcore]\nruntime_arn = '") + arn + "'\ncancel_strategy = 'kill'\n"),
              HasSubstr("unknown variant `kill`, expected one of `stop`, `noop`"));
  EXPECT_THAT(parse_error(std::string("[agentcore]\nruntime_arn = '") + arn + "'\ncancel_strategy = 1\n"),
              HasSubstr("invalid type: integer, expected a string"));
}

TEST(McpSection, Defaults) {
  EXPECT_EQ(parse("[mcp]\n").mcp, (McpFacadeConfig{"127.0.0.1:8848", 170}));
  // A record may also be written as an array whose elements fill the fields in order; here the
  // single element lands in listen.
  EXPECT_EQ(parse("mcp = ['[::1]:9']\n").mcp->listen, "[::1]:9");
}

// One row per enumeration text: the folding rules differ per enumeration
// (full lower-casing, hyphen/underscore, or exact), which is what each row pins.
TEST(Enumerations, Texts) {
  struct Row {
    std::string doc;
    std::optional<std::string> error;  // substring; nullopt: must load
  };
  // The processing mode is lower-cased and its hyphens become underscores, so Per-Thread with a
  // trailing blank is reported as per_thread with the blank kept: nothing is trimmed. PerThread
  // folds to perthread, which matches no variant. The table mode compares exactly, hence Bullets
  // fails. It may also be written as a table with exactly one key, the variant, whose value must
  // be an empty table or array; zero or two keys are an error.
  const std::vector<Row> rows = {
      {"[discord]\nbot_token = 't'\nmessage_processing_mode = 'PER-THREAD'\n", std::nullopt},
      {"[discord]\nbot_token = 't'\nmessage_processing_mode = 'per_lane'\n", std::nullopt},
      {"[discord]\nbot_token = 't'\nmessage_processing_mode = 'PerThread'\n",
       "unknown variant `perthread`, expected one of `per-message`, `per-thread`, `per-lane`"},
      {"[discord]\nbot_token = 't'\nmessage_processing_mode = 'Per-Thread '\n", "unknown variant `per_thread `"},
      {"[discord]\nbot_token = 't'\nmessage_processing_mode = 1\n", "invalid type: integer, expected a string"},
      {"[reactions]\ntool_display = 'Compact'\n", std::nullopt},
      {"[reactions]\ntool_display = 'summary'\n", "unknown variant `summary`, expected one of `full`, `compact`, `none`"},
      {"[reactions]\ntool_display = true\n", "invalid type: boolean, expected a string"},
      // Full-width "OFF" does not fold to the ASCII word.
      {"[reactions]\ntool_display = '\xEF\xBC\xAF\xEF\xBC\xA6\xEF\xBC\xA6'\n", "unknown variant"},
      {"[hooks.pre_boot]\non_failure = 'Warn'\n", std::nullopt},
      {"[hooks.pre_boot]\non_failure = 'abort '\n", "unknown variant `abort `, expected one of `abort`, `warn`"},
      {"[markdown]\ntables = 'bullets'\n", std::nullopt},
      {"[markdown]\ntables = 'Bullets'\n", "unknown variant `Bullets`, expected one of `code`, `bullets`, `off`"},
      {"[markdown]\ntables = { bullets = [] }\n", std::nullopt},
      {"[markdown]\ntables = { off = {} }\n", std::nullopt},
      {"[markdown]\ntables = { bullets = [1] }\n", "invalid type: array, expected an empty table or an empty array"},
      {"[markdown]\ntables = { code = {}, off = {} }\n", "invalid type: table, expected enum TableMode"},
      {"[markdown]\ntables = {}\n", "invalid type: table, expected enum TableMode"},
      {"[markdown]\ntables = { fancy = {} }\n", "unknown variant `fancy`"},
      {"[markdown]\ntables = 1\n", "invalid type: integer, expected enum TableMode"},
  };
  for (const auto& row : rows) {
    // A row without an error only proves that the document loads; the checks after the loop pin
    // which variant some of the spellings select.
    if (row.error) {
      EXPECT_THAT(parse_error(row.doc), HasSubstr(*row.error)) << row.doc;
    } else {
      EXPECT_NO_THROW(parse(row.doc)) << row.doc;
    }
  }
  EXPECT_EQ(parse("[discord]\nbot_token = 't'\nmessage_processing_mode = 'PER-THREAD'\n").discord->message_processing_mode,
            MessageProcessingMode::PerThread);
  // Hidden and OFF are accepted spellings of none, although the error text lists only full,
  // compact and none.
  EXPECT_EQ(parse("[reactions]\ntool_display = 'Hidden'\n").reactions.tool_display, ToolDisplay::None);
  EXPECT_EQ(parse("[reactions]\ntool_display = 'OFF'\n").reactions.tool_display, ToolDisplay::None);
  EXPECT_EQ(parse("[markdown]\ntables = { off = {} }\n").markdown.tables, TableMode::Off);
  EXPECT_EQ(parse("[hooks.pre_boot]\non_failure = 'Warn'\n").hooks.pre_boot->on_failure, OnFailure::Warn);
}

TEST(ReactionsSection, DefaultsAndPartialTables) {
  const ReactionsConfig d = parse("").reactions;
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.emojis.coding, "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB");
  // One visible emoji made of three code points: 4 bytes, a 3-byte joiner and 4 bytes more make
  // 11. Dropping the joiner would show two pictures.
  EXPECT_EQ(d.emojis.coding.size(), 11u);
  EXPECT_EQ(d.emojis.web, "\xE2\x9A\xA1");
  EXPECT_EQ(d.timing, (ReactionTiming{700, 10000, 30000, 1500, 2500}));

  // Writing one key of a nested table must not reset its neighbours: queued and stall_hard_ms keep
  // their defaults.
  const ReactionsConfig r = parse("[reactions]\nenabled = false\n[reactions.emojis]\ndone = 'ok'\n"
                                  "[reactions.timing]\ndebounce_ms = 0\n")
                                .reactions;
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.emojis.done, "ok");
  EXPECT_EQ(r.emojis.queued, emoji_queued());
  // Zero is a valid delay and must not be mistaken for an unset value; the negative one below is
  // refused.
  EXPECT_EQ(r.timing.debounce_ms, 0u);
  EXPECT_EQ(r.timing.stall_hard_ms, 30000u);
  EXPECT_THAT(parse_error("[reactions.timing]\ndebounce_ms = -1\n"), HasSubstr("`reactions.timing.debounce_ms`"));
}

TEST(ReactionsSection, ShortcodeKeysBecomeEmojis) {
  const StringMap m =
      parse("[reactions.mapping]\n':fire:' = 'burn'\n':nosuchname:' = 'a'\n'::' = 'b'\n':fire' = 'c'\n'\xF0\x9F\x91\x8D' = 'd'\n")
          .reactions.mapping;
  // A key is replaced only when it has a colon at both ends and a known name between them. An
  // unknown name, a bare pair of colons and a key without its closing colon stay as written, and
  // so does a literal emoji.
  EXPECT_EQ(m, (StringMap{{"\xF0\x9F\x94\xA5", "burn"},
                          {":nosuchname:", "a"},
                          {"::", "b"},
                          {":fire", "c"},
                          {"\xF0\x9F\x91\x8D", "d"}}));
  // The shortcode ends up under the same key as the literal emoji, so a lookup by emoji finds
  // either spelling.
  EXPECT_EQ(parse("[reactions.mapping]\n':thumbsup:' = 'yes'\n").reactions.mapping.count("\xF0\x9F\x91\x8D"), 1u);
}

TEST(AmbientSection, DefaultsAndNested) {
  const AmbientConfig d = parse("").ambient;
  // A missing section and an empty one must give the same record.
  EXPECT_EQ(d, parse("[ambient]\n").ambient);
  EXPECT_EQ(d.instructions_file, "~/.velmar/config/ambient.md");
  EXPECT_EQ(d.pool, (AmbientPoolConfig{5, 60, 3}));
  EXPECT_TRUE(d.discord.allow_bot_messages);

  const AmbientConfig a = parse("[ambient]\nenabled = true\nflush_timeout_seconds = 1\npool = { max_sessions = 2 }\n"
                                "[ambient.discord]\nchannels = ['123', 'general', '123']\n")
                              .ambient;
  EXPECT_EQ(a.flush_timeout_seconds, 1u);
  // Only the first field changes, from 5 to 2; an inline table is merged over the defaults just
  // like a table with a header.
  EXPECT_EQ(a.pool, (AmbientPoolConfig{2, 60, 3}));
  // Channels stay in document order, duplicates and names that are not numbers included.
  EXPECT_THAT(a.discord.channels, ElementsAre("123", "general", "123"));
  EXPECT_THAT(parse_error("[ambient.discord]\nchannels = [1]\n"), HasSubstr("`ambient.discord.channels[0]`"));
  // A single string is not promoted to a list of one.
  EXPECT_THAT(parse_error("[ambient.discord]\nchannels = '1'\n"), HasSubstr("expected a sequence"));
  EXPECT_THAT(parse_error("[ambient]\npool = 3\n"), HasSubstr("expected struct AmbientPoolConfig"));
  EXPECT_THAT(parse_error("[ambient]\nflush_interval_seconds = -5\n"), HasSubstr("invalid value: integer `-5`"));
}

TEST(CronSection, JobsAndDefaults) {
  const CronConfig c = parse("[cron]\nusercron_enabled = true\nusercron_path = 'crons/jobs.toml'\n"
                             "[[cron.jobs]]\nschedule = '0 9 * * *'\nchannel = '1'\nmessage = 'm'\n"
                             "[[cron.jobs]]\nid = 'b'\nenabled = false\nschedule = 'bad'\nchannel = '2'\nmessage = 'n'\n"
                             "thread_id = '99'\ndisable_on_success = 'true'\ntime_zone = 'Asia/Tokyo'\n")
                           .cron;
  // Stops the test here on a wrong count, since the checks below index both jobs.
  ASSERT_EQ(c.jobs.size(), 2u);
  // Setting just the written fields and comparing whole records pins the defaults of the remaining
  // ones too.
  CronJobConfig first;
  first.schedule = "0 9 * * *";
  first.channel = "1";
  first.message = "m";
  EXPECT_EQ(c.jobs[0], first);
  EXPECT_EQ(c.jobs[1].id, "b");
  EXPECT_FALSE(c.jobs[1].enabled);
  EXPECT_EQ(c.jobs[1].thread_id, "99");
  // The document writes time_zone, which is not the field's name, so the key is skipped and UTC
  // remains.
  EXPECT_EQ(c.jobs[1].timezone, "UTC");
  // This field holds text, not a boolean. The schedule of the same job, 'bad', also passes,
  // because reading the record does not check cron syntax.
  EXPECT_EQ(c.jobs[1].disable_on_success, "true");
  EXPECT_EQ(c.usercron_path, "crons/jobs.toml");
  EXPECT_THAT(parse_error("[[cron.jobs]]\nschedule = 's'\nchannel = 'c'\nmessage = 'm'\nthread_id = 5\n"),
              HasSubstr("`cron.jobs[0].thread_id`"));
  EXPECT_THAT(parse_error("[[cron.jobs]]\nschedule = 's'\nchannel = 'c'\nmessage = 'm'\nenabled = 'yes'\n"),
              HasSubstr("expected a boolean"));
}

TEST(HooksSection, PreSeedAndHooks) {
  EXPECT_EQ(parse("[hooks.pre_seed]\n").hooks.pre_seed, PreSeedConfig{});
  const HooksConfig h = parse("[hooks.pre_boot]\nscript = '/a'\ninline = 'echo'\nbogus = 1\n"
                              "[hooks.pre_seed]\nsources = ['s3://a/1','s3://a/2','s3://a/3','s3://a/4','s3://a/5','s3://a/6']\n")
                            .hooks;
  // Both script and inline may be given at this stage; reading keeps the two and does not choose
  // between them.
  EXPECT_EQ(h.pre_boot->script, "/a");
  EXPECT_EQ(h.pre_boot->inline_script, "echo");
  // A hook whose table is absent stays empty instead of becoming a record of defaults.
  EXPECT_FALSE(h.pre_shutdown);
  EXPECT_EQ(h.pre_seed->sources.size(), 6u);
  EXPECT_THAT(parse_error("[hooks.pre_boot]\ntimeout_seconds = -5\n"), HasSubstr("`hooks.pre_boot.timeout_seconds`"));
  EXPECT_THAT(parse_error("[hooks.pre_seed]\nsources = 's3://a/b'\n"), HasSubstr("expected a sequence"));
}

TEST(SecretsSection, Defaults) {
  EXPECT_EQ(parse("[secrets.exec]\n").secrets.exec.timeout_seconds, 10u);
  // References are stored as plain text: 'whatever' has no scheme and is still accepted here.
  const SecretsConfig s = parse("[secrets]\nrefs = { TOKEN = 'exec:///bin/tok', K = 'whatever' }\n"
                                "[secrets.aws]\nregion = 'eu-west-1'\n")
                              .secrets;
  EXPECT_EQ(s.refs.size(), 2u);
  EXPECT_EQ(s.aws.region, "eu-west-1");
  EXPECT_FALSE(s.aws.endpoint_url);
  EXPECT_THAT(parse_error("[secrets]\nrefs = { A = 1 }\n"), HasSubstr("`secrets.refs.A`"));
  EXPECT_THAT(parse_error("[secrets]\naws = 'x'\n"), HasSubstr("expected struct AwsSecretsConfig"));
}

TEST(SttSection, Defaults) {
  const SttConfig s = parse("").stt;
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.api_key.empty());
  EXPECT_EQ(s.model, "whisper-large-v3-turbo");
  EXPECT_EQ(s.base_url, kDefaultSttBaseUrl);
  EXPECT_EQ(parse("[stt]\napi_key = 'k'\n").stt.api_key.expose(), "k");
  // Formatting the key prints a placeholder, so a config written to a log does not show it;
  // expose() is the explicit way to the real text.
  EXPECT_EQ(fmt::format("{}", parse("[stt]\napi_key = 'k'\n").stt.api_key), "[redacted]");
}

TEST(FilestoreSection, DefaultsAndCredentials) {
  const FilestoreConfig f = *parse("[filestore]\nbucket = 'b'\nregion = 'r'\nendpoint_url = 'http://x'\n").filestore;
  // The document wrote endpoint_url, which this record does not know, so endpoint stays empty.
  EXPECT_FALSE(f.endpoint);
  EXPECT_EQ(f.prefix, "incoming/");
  EXPECT_EQ(f.presigned_ttl, 3600u);
  EXPECT_EQ(f.max_file_size_mb, 250u);
  EXPECT_FALSE(f.secret_access_key);
  EXPECT_EQ(parse("[filestore]\nbucket = 'b'\nregion = 'r'\nsecret_access_key = 's'\n").filestore->secret_access_key->expose(),
            "s");
  // In array form the count is checked as well: seven elements are one short of the eight fields.
  EXPECT_THAT(parse_error("filestore = ['b', 'r', 'e', 'p', 1, 2, 'a']\n"),
              HasSubstr("invalid length 7, expected struct FilestoreConfig with 8 elements"));
}

TEST(WorkspaceSection, Aliases) {
  // The tilde is kept as written; parsing does not expand it to the home directory.
  EXPECT_EQ(parse("[workspace.aliases]\nproj = '/srv/p'\nhome = '~/h'\n").workspace.aliases,
            (StringMap{{"proj", "/srv/p"}, {"home", "~/h"}}));
  EXPECT_EQ(parse("[workspace]\naliases = { a = '/x' }\nother = 1\n").workspace.aliases.size(), 1u);
}

}  // namespace
}  // namespace velmar::core::config

// Keys a record does not define are ignored, as before, and each one is
// noted with its record and the nearest known key, so that start-up can
// warn about a typo instead of running on the defaults without a word.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/src/config/loader.hpp"
#include "core/tests/config/config_test_support.hpp"
#include "test/support/peers.hpp"

namespace velmar::core::config {
namespace {

using ::testing::HasSubstr;

// Parses documents with misspelt or foreign keys and checks the list the parser collects through
// its optional output argument: the section, the key and a suggested spelling if one is near
// enough. The list is compared as flat text, so a mismatch prints readably, and one test passes it
// on to the warning function and inspects the captured log lines. Other cases cover a section that
// refuses unknown keys, a reader that collects nothing, and the bundled example files.
std::vector<UnknownKey> skipped_in(const std::string& doc) {
  std::vector<UnknownKey> skipped;
  (void)parse_config_str(doc, "config.toml", {}, &skipped);
  return skipped;
}

// Gives one group per key, such as {pool max_sesions max_sessions}, with a dash for a missing
// suggestion. An empty list gives an empty string.
std::string shown(const std::vector<UnknownKey>& keys) {
  std::string out;
  for (const auto& k : keys) out += "{" + k.section + " " + k.key + " " + k.suggestion.value_or("-") + "}";
  return out;
}

TEST(UnknownKeys, EachSkippedKeyWithItsRecordAndNearestKnownKey) {
  // Ends inside the job's table, so a line appended to it becomes a key of that job.
  const std::string job = "[[cron.jobs]]\nschedule = \"0 9 * * *\"\nchannel = \"1\"\nmessage = \"m\"\n";
  const struct {
    // Names the mistake the case would expose, so it states the opposite of the expected
    // behaviour.
    const char* fault;
    std::string doc;
    // A suggestion needs at most two edits, and swapping two neighbours counts as one: ocmmnad is
    // two swaps from command. The nearest key wins, so tone gives done at one edit, not tool at
    // two. For doo both are two edits away, and the earlier known key, tool, is taken.
    std::vector<UnknownKey> want;
  } cases[] = {
      {"a dropped letter is not noted", "[pool]\nmax_sesions = 3\n", {{"pool", "max_sesions", "max_sessions"}}},
      {"the agent section is not looked at", "[agent]\ncomand = \"node\"\n", {{"agent", "comand", "command"}}},
      {"two swapped neighbours count as more than one edit each", "[agent]\nocmmnad = \"node\"\n",
       {{"agent", "ocmmnad", "command"}}},
      {"two edits are thought too far", "[pool]\nmax_sessionsxy = 3\n", {{"pool", "max_sessionsxy", "max_sessions"}}},
      {"three edits are thought near", "[pool]\nmax_sessionsxyz = 3\n", {{"pool", "max_sessionsxyz", std::nullopt}}},
      {"the first key within two edits wins over the nearest", "[reactions.emojis]\ntone = \"x\"\n",
       {{"reactions.emojis", "tone", "done"}}},
      {"a tie is not broken by the order of the keys", "[reactions.emojis]\ndoo = \"x\"\n",
       {{"reactions.emojis", "doo", "tool"}}},
      {"a section name itself is not checked", "[agnet]\ncommand = \"node\"\n", {{"", "agnet", "agent"}}},
      {"a table of an array is not checked", job + "timezon = \"UTC\"\n", {{"cron.jobs[0]", "timezon", "timezone"}}},
      {"a platform section is not checked", "[discord]\nbot_token = \"t\"\nallowed_user = []\n",
       {{"discord", "allowed_user", "allowed_users"}}},
      {"keys are not kept in document order", "[pool]\nbanana = 1\n[agent]\ncomand = \"x\"\nzz = 2\n",
       {{"pool", "banana", std::nullopt}, {"agent", "comand", "command"}, {"agent", "zz", std::nullopt}}},
      {"variable names of a map are taken for keys", "[agent.env]\nFOO = \"1\"\n[reactions.mapping]\n\"x\" = \"y\"\n", {}},
      {"a known key is noted", "[pool]\nmax_sessions = 3\n[agent]\ncommand = \"node\"\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(shown(skipped_in(c.doc)), shown(c.want)) << c.doc;
  }
}

TEST(UnknownKeys, McpKeepsRefusingUnknownKeysAndTheUserCronReaderNotesNothing) {
  EXPECT_THAT(testing::parse_error("[mcp]\nlisen = \"127.0.0.1:1\"\n"), HasSubstr("unknown field `lisen`"));
  // A path without a list (every other reader of these records) notes nothing and still reads.
  KeyPath path;
  const auto doc = parse_toml("schedule = \"0 9 * * *\"\nchannel = \"1\"\nmessage = \"m\"\nchanel = \"2\"\n");
  // The misspelt chanel neither fails the read nor overrides the real channel.
  EXPECT_EQ(cron_job_record().read(doc, path).channel, "1");
}

// Every key the bundled examples write is one the records know.
TEST(UnknownKeys, TheBundledExamplesWriteOnlyKnownKeys) {
  for (const char* example : {"examples/unified.toml", "examples/config.toml"}) {
    const std::string path = test::source_dir() + "/" + example;
    std::vector<UnknownKey> skipped;
    (void)parse_config_str(load_config_raw(path), path, {}, &skipped);
    // Comparing the text instead of testing for emptiness makes a failure name the offending keys.
    EXPECT_EQ(shown(skipped), "") << example;
  }
}

TEST(UnknownKeys, OneWarningPerKeyWithTheHintAndEscapedControlCharacters) {
  std::vector<std::string> lines;
  // Colour is off because the checks below match the exact end of a line.
  base::log::init(base::log::Options{.colour = false, .filter = std::string("velmar_core=info")});
  base::log::set_capture(&lines);
  // The last key reaches TOML as an escaped newline inside quotes, so the parsed key holds a real
  // line break; it must be logged as \x0A, or one warning would spread over two lines.
  warn_unknown_keys(skipped_in("[pool]\nmax_sesions = 3\nbanana = 1\n[agnet]\n[agent]\n\"a\\nb\" = 1\n"));
  // The log holds a pointer to the local vector, so it has to be detached before the vector goes
  // away.
  base::log::set_capture(nullptr);
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_THAT(l, HasSubstr(" WARN velmar_core::config: "));
  EXPECT_THAT(lines[0], HasSubstr("config: unknown key ignored section=pool key=max_sesions, did you mean `max_sessions`?"));
  // Matching the end proves that no hint follows when no known key is near.
  EXPECT_TRUE(lines[1].ends_with("config: unknown key ignored section=pool key=banana")) << lines[1];
  // An empty section name, meaning the root of the document, is printed as (top level).
  EXPECT_TRUE(lines[2].ends_with("config: unknown key ignored section=(top level) key=agnet, did you mean `agent`?"))
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with("config: unknown key ignored section=agent key=a\\x0Ab")) << lines[3];
}

}  // namespace
}  // namespace velmar::core::config

// The starter configuration file: its exact layout, masking, and a round trip
// through the real configuration loader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/config/loader.hpp"
#include "core/src/setup/config.hpp"

namespace velmar::core::setup {
namespace {

// Compares the whole text, so order, blank lines and indentation are all fixed. The agent name
// "kiro" selects both the command "kiro-cli" and its two arguments, and a list of two items is
// written one per line with a trailing comma.
TEST(GenerateConfig, TheDocumentedLayout) {
  const std::string expected =
      "[discord]\n"
      "bot_token = \"T0k.en\"\n"
      "allowed_channels = [\n"
      "    \"111\",\n"
      "    \"222\",\n"
      "]\n"
      "\n"
      "[agent]\n"
      "command = \"kiro-cli\"\n"
      "args = [\n"
      "    \"acp\",\n"
      "    \"--trust-all-tools\",\n"
      "]\n"
      "working_dir = \"/home/agent\"\n"
      "\n"
      "[pool]\n"
      "max_sessions = 100000\n"
      "session_ttl_hours = 4\n"
      "\n"
      "[reactions]\n"
      "enabled = true\n"
      "remove_after_reply = false\n"
      "\n"
      "[reactions.emojis]\n"
      "queued = \"\xF0\x9F\x91\x80\"\n"
      "thinking = \"\xF0\x9F\xA4\x94\"\n"
      "tool = \"\xF0\x9F\x94\xA5\"\n"
      "coding = \"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB\"\n"
      "web = \"\xE2\x9A\xA1\"\n"
      "done = \"\xF0\x9F\x86\x97\"\n"
      "error = \"\xF0\x9F\x98\xB1\"\n"
      "\n"
      "[reactions.timing]\n"
      "debounce_ms = 700\n"
      "stall_soft_ms = 10000\n"
      "stall_hard_ms = 30000\n"
      "done_hold_ms = 1500\n"
      "error_hold_ms = 2500\n";
  EXPECT_EQ(generate_config("T0k.en", {"111", "222"}, "kiro", "/home/agent", 100000, 4), expected);
}

TEST(GenerateConfig, ListFormsAndAgents) {
  // Returns the text from the first "key = " up to the line end, so it suits values written on one
  // line. An absent key makes substr throw, which fails the test.
  auto line_of = [](const std::string& text, std::string_view key) {
    const auto at = text.find(std::string(key) + " = ");
    return text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(line_of(generate_config("t", {}, "claude", ".", 1, 1), "allowed_channels"), "allowed_channels = []");
  EXPECT_EQ(line_of(generate_config("t", {"123"}, "claude", ".", 1, 1), "allowed_channels"),
            "allowed_channels = [\"123\"]");
  EXPECT_EQ(line_of(generate_config("t", {}, "gemini", ".", 1, 1), "args"), "args = [\"--acp\"]");
  // An agent name without an entry of its own gets no arguments and is used as the command
  // unchanged, as "other" shows below.
  for (const char* agent : {"claude", "dever", "other"})
    EXPECT_EQ(line_of(generate_config("t", {}, agent, ".", 1, 1), "args"), "args = []") << agent;
  EXPECT_EQ(line_of(generate_config("t", {}, "dever", ".", 1, 1), "command"), "command = \"dever-acp\"");
  EXPECT_EQ(line_of(generate_config("t", {}, "other", ".", 1, 1), "command"), "command = \"other\"");
}

TEST(GenerateConfig, LoadsBackThroughTheLoader) {
  // Backslashes and quotes have special meaning in a TOML string, so this path loads back
  // unchanged only if the generator escapes it.
  const std::string wd = "C:\\work \"quoted\" dir";
  // The repeated "111" and the session count 0 must come back as given: the generator neither
  // removes duplicates nor corrects numbers.
  const auto text = generate_config("T0k.en", {"111", "222", "111"}, "gemini", wd, 0, 12);
  const auto cfg = config::parse_config_str(text, "config.toml");
  ASSERT_TRUE(cfg.discord.has_value());
  EXPECT_EQ(cfg.discord->bot_token.expose(), "T0k.en");
  EXPECT_EQ(cfg.discord->allowed_channels, (std::vector<std::string>{"111", "222", "111"}));
  EXPECT_EQ(cfg.agent.command, "gemini");
  EXPECT_EQ(cfg.agent.args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(cfg.agent.working_dir, wd);
  EXPECT_EQ(cfg.pool.max_sessions, 0u);
  EXPECT_EQ(cfg.pool.session_ttl_hours, 12u);
  EXPECT_TRUE(cfg.reactions.enabled);
  EXPECT_FALSE(cfg.reactions.remove_after_reply);
  EXPECT_EQ(cfg.reactions.emojis.coding, "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x92\xBB");
  // The file spells out the emojis and timings that the structs have by default. Changing a
  // default in just one of the two places fails here.
  EXPECT_EQ(cfg.reactions.emojis, config::ReactionEmojis{});
  EXPECT_EQ(cfg.reactions.timing, config::ReactionTiming{});
}

TEST(MaskBotToken, Lines) {
  // A line that starts with bot_token after any blanks is replaced whole, so its indentation and
  // comment go too. The match is by prefix, which is why bot_tokens is masked as well, whereas the
  // name inside a value is left alone. Lines are joined again with "\n" and without the final one:
  // "a = 1\n\n" becomes "a = 1\n".
  const std::pair<std::string, std::string> cases[] = {
      {"[discord]\nbot_token = \"secret\"\nx = 1\n", "[discord]\nbot_token = \"***\"\nx = 1"},
      {"  \tbot_token=\"s\" # c\r\nother\r\n", "bot_token = \"***\"\nother"},
      {"bot_tokens = 1\n", "bot_token = \"***\""},
      {"a = 1\nb = 2\n", "a = 1\nb = 2"},
      {"a = 1\n\n", "a = 1\n"},
      {"x = \"bot_token\"", "x = \"bot_token\""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_bot_token(in), out) << in;
}

}  // namespace
}  // namespace velmar::core::setup

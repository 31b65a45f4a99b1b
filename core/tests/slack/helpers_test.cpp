// The pure helpers of the Slack adapter, as tables of cases.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/error/error.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/intake.hpp"
#include "core/src/slack/mrkdwn.hpp"
#include "core/src/slack/socket_mode.hpp"

namespace velmar::core::slack {
namespace {

struct TextCase {
  std::string in;
  std::string out;
};

TEST(Mrkdwn, ConvertsTheCommonForms) {
  const std::vector<TextCase> cases = {
      {"**done** and *maybe*", "*done* and _maybe_"},
      {"see [docs](/guide)", "see </guide|docs>"},
      {"## Result", "*Result*"},
      {"#Result", "#Result"},
      {"####### seven", "####### seven"},
      {"```json\n{}\n```", "```\n{}\n```"},
      {"```\ncode\n```", "```\ncode\n```"},
      {"```json \ncode\n```", "```json \ncode\n```"},
      {"* one\n* two", "_ one\n_ two"},
      {"# **Title**", "**Title**"},
      {"a\x01" "b\x02", "a*b*"},
      {"line one\n### Three\nend", "line one\n*Three*\nend"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_to_mrkdwn(c.in), c.out) << c.in;
}

TEST(Mrkdwn, BlocksSplitOnlyAboveTheLimit) {
  EXPECT_EQ(boost::json::serialize(build_markdown_blocks("")), R"([{"type":"markdown","text":""}])");
  EXPECT_EQ(build_markdown_blocks(std::string(11900, 'a')).size(), 1u);
  std::string big(6000, 'a');  // 11901 bytes in all
  big += '\n';
  big.append(5900, 'b');
  const auto blocks = build_markdown_blocks(big);
  ASSERT_GT(blocks.size(), 1u);
  std::string joined;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.at("type").as_string(), "markdown");
    EXPECT_LE(b.at("text").as_string().size(), 11900u);
    joined += b.at("text").as_string();
  }
  EXPECT_NE(joined.find('a'), std::string::npos);
  EXPECT_NE(joined.find('b'), std::string::npos);
}

TEST(Mrkdwn, BlockRejections) {
  struct Case {
    std::string message;
    bool rejected;
  };
  for (const auto& c : std::vector<Case>{{"Slack API chat.postMessage: invalid_blocks", true},
                                         {"Slack API chat.update: msg_blocks_too_long", true},
                                         {"Slack API chat.update: invalid_blocks ", true},
                                         {"invalid_blocks", true},
                                         {"Slack API chat.update: invalid_blocks_extra", false},
                                         {"invalid_blocks: Slack API chat.update: ratelimited", false},
                                         {"Slack API chat.update: not_in_channel", false}}) {
    EXPECT_EQ(is_block_payload_rejected(c.message), c.rejected) << c.message;
  }
  // Only the top-level text counts, not the causes.
  base::Error with_cause("Slack API chat.update: ratelimited", {"invalid_blocks"});
  EXPECT_FALSE(is_block_payload_rejected(with_cause));
}

TEST(Mrkdwn, EmojiNames) {
  const std::vector<TextCase> cases = {
      {"\u26A1", "zap"},           {"\U0001F440", "eyes"},        {"\U0001F6AB", "no_entry_sign"},
      {"\u270C\uFE0F", "v"},       {"\u270C", "grey_question"},   {"\U0001F468\u200D\U0001F4BB", "technologist"},
      {"\U0001F4BB", "grey_question"}, {"\U0001F3A4", "microphone"}, {"", "grey_question"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_to_slack_emoji(c.in), c.out);
}

TEST(Intake, MentionsAndDirectMessages) {
  EXPECT_TRUE(is_dm_channel("D123"));
  EXPECT_FALSE(is_dm_channel("C123"));
  EXPECT_FALSE(is_dm_channel("G123"));
  EXPECT_FALSE(is_dm_channel(""));

  struct Case {
    std::string text;
    bool mentions;
  };
  for (const auto& c : std::vector<Case>{{"hi <@U1>", true},
                                         {"<@U1|bot> hi", true},
                                         {"<@U12> hi", false},
                                         {"hi <@U1", false},
                                         {"<@U12> and <@U1>", true},
                                         {"", false}}) {
    EXPECT_EQ(text_mentions_uid(c.text, "U1"), c.mentions) << c.text;
  }

  const std::optional<std::string> bot = "UBOT";
  const std::vector<TextCase> rewrites = {
      {"<@UBOT> hello", "hello"},
      {"  <@UBOT|velmar> hello  ", "hello"},
      {"<@UBOT>", ""},
      {"<@UBOTX> hi", "<@UBOTX> hi"},
      {"<@UBOT|label without close", "<@UBOT|label without close"},
      {"a <@UBOT> b <@U2> c", "a  b <@U2> c"},
  };
  for (const auto& c : rewrites) EXPECT_EQ(resolve_slack_mentions(c.in, bot), c.out) << c.in;
  EXPECT_EQ(resolve_slack_mentions("  <@UBOT> hi ", std::nullopt), "<@UBOT> hi");
}

TEST(Intake, FileHelpers) {
  EXPECT_EQ(strip_mime_params("text/plain; charset=utf-8"), "text/plain");
  EXPECT_EQ(strip_mime_params(" audio/webm ;codecs=opus"), "audio/webm");
  EXPECT_EQ(strip_mime_params("image/png"), "image/png");

  auto file = [](std::string_view j) { return boost::json::parse(j).as_object(); };
  EXPECT_EQ(slack_file_download_url(file(R"({"url_private_download":"d","url_private":"p"})")), "d");
  EXPECT_EQ(slack_file_download_url(file(R"({"url_private_download":5,"url_private":"p"})")), "p");
  EXPECT_EQ(slack_file_download_url(file(R"({})")), "");

  EXPECT_EQ(sanitize_slack_filename("a`b<c>&d.png"), "a'b(c)&amp;d.png");

  struct Case {
    std::string url;
    bool downloadable;
    bool token;
  };
  for (const auto& c : std::vector<Case>{{"https://files.slack.com/x/y.png", true, true},
                                         {"HTTPS://Files.Slack.COM/x", true, true},
                                         {"https://slack.com/x", true, true},
                                         {"http://files.slack.com/x", true, false},
                                         {"https://evilslack.com/x", true, false},
                                         {"https://slack.com.evil.org/x", true, false},
                                         {"https://127.0.0.1/x", true, false},
                                         {"https://[::1]/x", true, false},
                                         {"ftp://files.slack.com/x", false, false},
                                         {"/relative/path", false, false},
                                         {"not a url", false, false}}) {
    EXPECT_EQ(is_downloadable_file_url(c.url), c.downloadable) << c.url;
    EXPECT_EQ(slack_file_url_gets_token(c.url), c.token) << c.url;
  }
}

TEST(Caches, BoundsKeepTheNewestHalf) {
  using namespace std::chrono_literals;
  const base::time::SteadyTime now{std::chrono::hours(10)};
  InstantMap fresh;
  for (int i = 0; i < 1001; ++i) fresh["t" + std::to_string(i)] = now - std::chrono::seconds(1001 - i);
  enforce_cache_bounds(fresh, 4h, now);
  EXPECT_EQ(fresh.size(), 501u);
  EXPECT_FALSE(fresh.contains("t0"));
  EXPECT_FALSE(fresh.contains("t499"));
  EXPECT_TRUE(fresh.contains("t500"));
  EXPECT_TRUE(fresh.contains("t1000"));

  InstantMap two_expired;
  for (int i = 0; i < 1001; ++i) two_expired["t" + std::to_string(i)] = now;
  two_expired["t3"] = now - 5h;
  two_expired["t7"] = now - 4h;  // an age equal to the TTL is expired
  enforce_cache_bounds(two_expired, 4h, now);
  EXPECT_EQ(two_expired.size(), 999u);
  EXPECT_FALSE(two_expired.contains("t3"));
  EXPECT_FALSE(two_expired.contains("t7"));

  InstantMap small{{"a", now - 10h}};
  enforce_cache_bounds(small, 1h, now);
  EXPECT_EQ(small.size(), 1u);  // at or under 1000 nothing is touched
}

TEST(Caches, StreamMapDropsOnlyPostAndEditEntries) {
  StreamMap m;
  for (int i = 0; i < 1014; ++i) m["n" + std::to_string(i)] = StreamEntry{{}, true};
  for (int i = 0; i < 10; ++i) m["p" + std::to_string(i)] = StreamEntry{"x", false};
  insert_stream(m, "new", StreamEntry{{}, false});
  EXPECT_EQ(m.size(), 1015u);
  EXPECT_TRUE(m.contains("new"));
  EXPECT_FALSE(m.contains("p0"));

  StreamMap natives;
  for (int i = 0; i < 1024; ++i) natives["n" + std::to_string(i)] = StreamEntry{{}, true};
  insert_stream(natives, "more", StreamEntry{{}, true});
  EXPECT_EQ(natives.size(), 1025u);
}

TEST(Identity, TrustedBotMatching) {
  const std::set<std::string> set{"B1", "U9"};
  EXPECT_FALSE(bot_id_matches_trusted(set, "", std::string("U9")));
  EXPECT_FALSE(bot_id_matches_trusted({}, "B1", std::nullopt));
  EXPECT_TRUE(bot_id_matches_trusted(set, "B1", std::nullopt));
  EXPECT_TRUE(bot_id_matches_trusted(set, "B2", std::string("U9")));
  EXPECT_FALSE(bot_id_matches_trusted(set, "B2", std::string("U8")));
  EXPECT_FALSE(bot_id_matches_trusted(set, "B2", std::nullopt));
}

// The back-off's waits are socket_mode_test's (BackOffDoublesUpToItsSetting).
TEST(SocketMode, FramesAndLoggedUrl) {
  EXPECT_EQ(ack_frame("abc"), R"({"envelope_id":"abc"})");
  EXPECT_EQ(ack_frame("a\"b\\c"), R"({"envelope_id":"a\"b\\c"})");
  EXPECT_EQ(socket_url_for_log("wss://user:pw@wss-primary.slack.com:443/link/?ticket=SECRET&app_id=A#frag"),
            "wss://wss-primary.slack.com/link/");
  EXPECT_EQ(socket_url_for_log("ws://127.0.0.1:5000/socket?ticket=SECRET"), "ws://127.0.0.1/socket");
}

}  // namespace
}  // namespace velmar::core::slack

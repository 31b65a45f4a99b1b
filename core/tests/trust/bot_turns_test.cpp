#include "core/src/trust/bot_turns.hpp"

#include <gtest/gtest.h>

namespace velmar::core::trust {
namespace {

using Kind = BotTurnOutcome::Kind;

const std::string kSoft3 =
    "⚠️ Bot turn limit reached (3/3). A human must reply in this thread to continue bot-to-bot conversation.";
const std::string kHard = "🛑 Hard bot turn limit reached (1000). A human must reply to continue.";

// Outcome kinds for bot messages 1..n in one thread, with the announcements kept.
std::vector<BotTurnOutcome> run(BotTurnTracker& t, const std::string& key, int n) {
  std::vector<BotTurnOutcome> out;
  for (int i = 0; i < n; ++i) out.push_back(t.classify_bot_message(key));
  return out;
}

TEST(BotTurnTracker, SoftThenHardLimitWithThree) {
  BotTurnTracker t(3);
  auto out = run(t, "th", 1001);
  EXPECT_EQ(out[0].kind, Kind::Continue);
  EXPECT_EQ(out[1].kind, Kind::Continue);
  EXPECT_EQ(out[2], (BotTurnOutcome{Kind::Announce, kSoft3, 3, false}));
  for (int i = 3; i < 999; ++i) ASSERT_EQ(out[i].kind, Kind::Ignore) << "message " << i + 1;
  EXPECT_EQ(out[999], (BotTurnOutcome{Kind::Announce, kHard, 1000, true}));
  EXPECT_EQ(out[1000].kind, Kind::Ignore);

  t.on_human_message("th");
  EXPECT_EQ(t.classify_bot_message("th").kind, Kind::Continue);
}

TEST(BotTurnTracker, SoftLimitEdges) {
  struct Row {
    std::uint32_t max;
    int first_announce;  // 1-based message number of the first announcement
    bool hard;
  };
  for (const Row r : {Row{0, 1000, true}, Row{1, 1, false}, Row{5000, 1000, true}, Row{1000, 1000, true}}) {
    BotTurnTracker t(r.max);
    auto out = run(t, "k", 1001);
    for (int i = 0; i < r.first_announce - 1; ++i)
      ASSERT_NE(out[i].kind, Kind::Announce) << "max " << r.max << " message " << i + 1;
    const auto& a = out[r.first_announce - 1];
    EXPECT_EQ(a.kind, Kind::Announce) << "max " << r.max;
    EXPECT_EQ(a.hard, r.hard) << "max " << r.max;
    EXPECT_EQ(out[1000].kind, Kind::Ignore) << "max " << r.max;
  }
  // 0: silent from the first message; 5000: everything before the hard limit goes on.
  BotTurnTracker zero(0);
  EXPECT_EQ(zero.classify_bot_message("k").kind, Kind::Ignore);
  BotTurnTracker big(5000);
  auto out = run(big, "k", 999);
  for (const auto& o : out) ASSERT_EQ(o.kind, Kind::Continue);
  BotTurnTracker one(1);
  EXPECT_EQ(one.classify_bot_message("k").text,
            "⚠️ Bot turn limit reached (1/1). A human must reply in this thread to continue bot-to-bot conversation.");
}

TEST(BotTurnTracker, HumanResetsOnlyExistingThreadsAndKeysAreIndependent) {
  BotTurnTracker t(2);
  t.on_human_message("never-had-a-bot");
  EXPECT_EQ(t.size(), 0u);

  EXPECT_EQ(t.classify_bot_message("a").kind, Kind::Continue);
  EXPECT_EQ(t.classify_bot_message("a").kind, Kind::Announce);
  EXPECT_EQ(t.classify_bot_message("b").kind, Kind::Continue);
  EXPECT_EQ(t.classify_bot_message("a").kind, Kind::Ignore);
  t.on_human_message("b");
  EXPECT_EQ(t.classify_bot_message("a").kind, Kind::Ignore);
  t.on_human_message("a");
  EXPECT_EQ(t.size(), 2u);  // reset, not removed
  EXPECT_EQ(t.on_bot_message("a").soft_count, 1u);
}

TEST(BotTurnTracker, CountsSaturateInsteadOfWrapping) {
  BotTurnTracker t(3);
  // Far past the hard limit the thread stays silent (no wrap to zero).
  for (int i = 0; i < 2000; ++i) t.classify_bot_message("k");
  EXPECT_EQ(t.on_bot_message("k").limit, BotTurnLimit::HardExceeded);
}

// turns() only reads: it creates no entry, and reading never shifts the
// limit the next bot message reaches.
TEST(BotTurnTracker, TurnsReadsWithoutCounting) {
  struct Case {
    const char* what;
    int bots_before;
    bool human_after;
    std::uint32_t expected;
  };
  for (const Case& c : {Case{"unknown key", 0, false, 0}, Case{"after two bots", 2, false, 2},
                        Case{"after a human", 2, true, 0}}) {
    SCOPED_TRACE(c.what);
    BotTurnTracker t(3);
    for (int i = 0; i < c.bots_before; ++i) t.classify_bot_message("th");
    if (c.human_after) t.on_human_message("th");
    const std::size_t entries = t.size();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.turns("th"), c.expected);
    EXPECT_EQ(t.size(), entries);
    // The third bot message still reaches the soft limit exactly once.
    const auto left = static_cast<int>(3 - c.expected);
    for (int i = 1; i < left; ++i) EXPECT_EQ(t.classify_bot_message("th").kind, Kind::Continue);
    EXPECT_EQ(t.classify_bot_message("th").kind, Kind::Announce);
  }
}

}  // namespace
}  // namespace velmar::core::trust

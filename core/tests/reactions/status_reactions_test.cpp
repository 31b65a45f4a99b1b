#include "core/src/reactions/status_reactions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/reactions/test_support.hpp"

namespace velmar::core::reactions {
namespace {

using namespace std::chrono_literals;
using chat::testing::Call;
using chat::testing::RecordingAdapter;
using testing::on_workers;
using testing::sleepers;

const std::string kQueued = "\U0001F440";
const std::string kThinking = "\U0001F914";
const std::string kTool = "\U0001F525";
const std::string kCoding = "\U0001F468\u200D\U0001F4BB";
const std::string kWeb = "\u26A1";
const std::string kDone = "\U0001F197";
const std::string kError = "\U0001F631";
const std::string kSoft(kStallSoftEmoji);
const std::string kHard(kStallHardEmoji);

Call add(const std::string& e) { return Call{"add", "trig", e}; }
Call rem(const std::string& e) { return Call{"remove", "trig", e}; }

bool is_flourish(const Call& c) {
  return c.op == "add" && std::any_of(std::begin(kFlourishEmojis), std::end(kFlourishEmojis),
                                      [&](std::string_view f) { return c.text == f; });
}

class ReactionsTest : public ::testing::Test {
 protected:
  // Stops every timer still pending and waits until the timer tasks have
  // ended (they hold the controller's state, which holds the adapter), so no
  // task outlives the runtime.
  void TearDown() override {
    for (auto& c : made) run(c.clear());
    made.clear();
    EXPECT_TRUE(testing::eventually([&] { return adapter.use_count() == 1; }));
  }

  StatusReactionController make(bool enabled = true) {
    chat::MessageRef trigger{chat::ChannelRef{"test", "c1", std::nullopt, std::nullopt, std::nullopt}, "trig"};
    made.emplace_back(enabled, adapter, trigger, config::ReactionEmojis{}, config::ReactionTiming{}, clock);
    return made.back();
  }
  void run(boost::asio::awaitable<void> op) { on_workers(rt, std::move(op)); }
  // Advances the clock and waits until `calls` calls were recorded in all.
  void advance_expect(std::chrono::milliseconds by, std::size_t calls) {
    clock.advance(by);
    ASSERT_TRUE(adapter->wait_for_calls(calls)) << "calls so far: " << adapter->count();
  }
  // Nothing more happens for a moment.
  void expect_quiet(std::size_t calls) {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(adapter->count(), calls);
  }

  base::time::ManualClock clock;
  base::async::Runtime rt{2};
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  std::vector<StatusReactionController> made;
};

TEST_F(ReactionsTest, ThinkingIsDebouncedThenStallEmojisFollow) {
  auto c = make();
  run(c.set_thinking());
  ASSERT_TRUE(sleepers(clock, 3));  // debounce, soft and hard stall
  EXPECT_EQ(adapter->count(), 0u);

  advance_expect(700ms, 1);
  advance_expect(9300ms, 3);   // 10 s of quiet
  advance_expect(20000ms, 5);  // 30 s of quiet
  // The first change only adds; each later one adds before it removes.
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{add(kThinking), add(kSoft), rem(kThinking), add(kHard), rem(kSoft)}));
}

TEST_F(ReactionsTest, RepeatedThinkingSetsTheEmojiOnceAndRestartsTheStallTimers) {
  auto c = make();
  run(c.set_thinking());
  run(c.set_thinking());  // replaces the pending change: still one add
  ASSERT_TRUE(sleepers(clock, 3));
  advance_expect(700ms, 1);
  expect_quiet(1);

  run(c.set_thinking());  // already shown: only the stall timers restart
  clock.advance(9300ms);  // 10 s after the first call, 9.3 s after the last
  expect_quiet(1);
  advance_expect(700ms, 3);
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{add(kThinking), add(kSoft), rem(kThinking)}));
}

TEST_F(ReactionsTest, PendingChangeIsNotCancelledByTheShownEmoji) {
  auto c = make();
  run(c.set_thinking());
  ASSERT_TRUE(sleepers(clock, 3));
  advance_expect(700ms, 1);

  run(c.set_tool("search_files"));  // plain tool, pending
  run(c.set_thinking());            // equals what is shown: the tool change stays pending
  ASSERT_TRUE(sleepers(clock, 3));
  advance_expect(700ms, 3);
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{add(kThinking), add(kTool), rem(kThinking)}));
}

TEST_F(ReactionsTest, QueuedIsImmediateAndDropsAPendingChange) {
  auto c = make();
  run(c.set_thinking());
  run(c.set_queued());
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{add(kQueued)}));
  run(c.set_queued());  // same emoji: nothing
  ASSERT_TRUE(sleepers(clock, 2));
  clock.advance(700ms);  // the dropped thinking change never lands
  expect_quiet(1);
}

TEST_F(ReactionsTest, DoneFreezesTheEmojiAndAddsFlourishes) {
  auto c = make();
  run(c.set_queued());
  run(c.set_tool("Edit file"));  // pending when the turn finishes
  run(c.set_done());
  auto calls = adapter->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], add(kQueued));
  EXPECT_EQ(calls[1], add(kDone));
  EXPECT_EQ(calls[2], rem(kQueued));
  EXPECT_TRUE(is_flourish(calls[3])) << calls[3];

  ASSERT_TRUE(sleepers(clock, 0));  // every timer was aborted
  clock.advance(60s);
  run(c.set_thinking());  // frozen: nothing visible
  run(c.set_queued());
  clock.advance(60s);
  expect_quiet(4);

  run(c.set_done());  // only another flourish
  ASSERT_EQ(adapter->count(), 5u);
  EXPECT_TRUE(is_flourish(adapter->calls()[4]));

  run(c.clear());  // the status emoji goes, the flourishes stay
  ASSERT_EQ(adapter->count(), 6u);
  EXPECT_EQ(adapter->calls()[5], rem(kDone));
  run(c.clear());
  expect_quiet(6);
}

TEST_F(ReactionsTest, FailedCallsChangeNothingButTheNextSwapStillRemoves) {
  adapter->fail_reactions = -1;
  auto c = make();
  run(c.set_queued());
  run(c.set_error());
  run(c.clear());
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{add(kQueued), add(kError), rem(kQueued), rem(kError)}));
}

TEST_F(ReactionsTest, DisabledControllerNeverCallsTheAdapter) {
  auto c = make(false);
  run(c.set_queued());
  run(c.set_thinking());
  run(c.set_tool("bash"));
  run(c.set_done());
  run(c.set_error());
  run(c.clear());
  EXPECT_EQ(clock.pending(), 0u);
  clock.advance(60s);
  expect_quiet(0);
}

TEST(ClassifyTool, WebThenCodingThenPlain) {
  const config::ReactionEmojis e;
  struct Case {
    const char* title;
    const std::string& emoji;
  };
  const Case cases[] = {
      {"WeB-FeTcH https://example.org", kWeb}, {"web_search", kWeb},  {"Open browser and edit", kWeb},
      {"Read file.txt", kCoding},             {"thread summary", kCoding}, {"BASH: ls", kCoding},
      {"Shell", kCoding},                     {"spreadsheet", kCoding},   {"search_files", kTool},
      {"", kTool},                            {"web fetch", kTool},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_tool(c.title, e), c.emoji) << c.title;

  config::ReactionEmojis custom;
  custom.web = "W";
  EXPECT_EQ(classify_tool("browser", custom), "W");
}

}  // namespace
}  // namespace velmar::core::reactions

/*
 * Covers the edits that show a reply in a placeholder message while it is still streaming: the
 * interval setting, the shortening of long text and the task that sends the edits. The task tests
 * run on a manual clock: a test sends text into the channel, advances the clock by one interval
 * and waits until the task sleeps again before it looks at the recorded edits. That wait keeps the
 * steps in order across threads. The last test uses real time and the environment variable.
 */
#include "core/src/reactions/stream_edit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/reactions/test_support.hpp"
#include "test/support/env.hpp"

namespace velmar::core::reactions {
namespace {

using namespace std::chrono_literals;
using chat::testing::Call;
using chat::testing::RecordingAdapter;
using testing::eventually;
using testing::sleepers;

TEST(EditInterval, OnlyValuesFrom50To60000AreUsed) {
  struct Case {
    std::optional<std::string_view> value;
    long ms;
  };
  // The whole string must be a number, with an optional plus sign. Bad values fall back to 1500
  // and are not clamped: "49" gives 1500, not 50. A leading space, a unit or an overflow has the
  // same effect.
  const Case cases[] = {
      {std::nullopt, 1500}, {"", 1500},      {"49", 1500},   {"60001", 1500}, {"-5", 1500},
      {"abc", 1500},        {" 250", 1500},  {"250ms", 1500}, {"99999999999999999999", 1500},
      {"50", 50},           {"+250", 250},   {"60000", 60000}, {"1500", 1500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_edit_interval(c.value).count(), c.ms) << (c.value ? std::string(*c.value) : "unset");

  ::setenv(std::string(kEditIntervalVar).c_str(), "+75", 1);
  EXPECT_EQ(edit_interval_from_env(), 75ms);
  ::setenv(std::string(kEditIntervalVar).c_str(), "\xff", 1);  // not UTF-8: unset
  EXPECT_EQ(edit_interval_from_env(), 1500ms);
  ::unsetenv(std::string(kEditIntervalVar).c_str());
  // The variable is removed again by now, so later tests start from the default.
  EXPECT_EQ(edit_interval_from_env(), 1500ms);
}

TEST(EditDisplayText, KeepsTheLastLimitMinus100Characters) {
  const std::string exact(1900, 'a');
  EXPECT_EQ(edit_display_text(exact, 2000), exact);
  const std::string longer = "b" + exact;
  // The limit of 2000 leaves 1900 characters. With 1901 the leading "b" is dropped and the
  // ellipsis put in front, which gives 1901 characters in all.
  EXPECT_EQ(edit_display_text(longer, 2000), "\u2026" + exact);

  // Counted in characters, not bytes: 1900 two-byte and three-byte letters fit.
  std::string wide;
  // 950 letters of each kind, 4750 bytes in all: a limit counted in bytes would cut this text.
  for (int i = 0; i < 1900; ++i) wide += (i % 2 ? "\u00e9" : "\u4e2d");
  EXPECT_EQ(edit_display_text(wide, 2000), wide);
  const std::string cut = edit_display_text("xy" + wide, 2000);
  EXPECT_EQ(cut, "\u2026" + wide);
  EXPECT_EQ(edit_display_text("", 2000), "");
}

class EditTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Options opts;
    opts.filter = "velmar=debug";
    base::log::init(opts);
    base::log::set_capture(&log_lines);
  }
  void TearDown() override {
    // The task uses the clock, the adapter and other members, so it has to end before they are
    // destroyed.
    tasks.abort();
    rt.block_on(tasks.join());
    base::log::set_capture(nullptr);
    base::log::init();
  }

  // Starts the task with a 1 s interval on the manual clock; returns once it sleeps.
  void start() {
    auto [tx, rx] = edit_channel();
    sender.emplace(std::move(tx));
    tasks.spawn(body(std::move(rx)), "edits");
    // Once the sleep is registered, the next advance of the clock is sure to reach it.
    ASSERT_TRUE(sleepers(clock, 1));
  }
  boost::asio::awaitable<void> body(EditTextReceiver rx) {
    co_await run_stream_edits(placeholder, std::move(rx), adapter, 2000, 1000ms, clock);
    // Reached on a normal return, not on cancellation, which is how the abort test tells the two
    // apart.
    ended = true;
  }
  // One interval passes; returns once the check is over and the task sleeps again.
  void tick() {
    clock.advance(1000ms);
    ASSERT_TRUE(sleepers(clock, 1));
  }
  std::vector<std::string> edits() const {
    std::vector<std::string> out;
    for (auto& c : adapter->calls_of("edit")) out.push_back(c.text);
    return out;
  }
  std::size_t log_count(std::string_view text) const {
    std::size_t n = 0;
    for (auto& l : log_lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  base::time::ManualClock clock;
  base::async::Runtime rt{2};
  base::async::TaskSet tasks{rt.executor()};
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
  chat::MessageRef placeholder{chat::ChannelRef{"test", "c1", std::nullopt, std::nullopt, std::nullopt}, "ph"};
  std::optional<EditTextSender> sender;
  // Written on a worker thread and read by the test thread.
  std::atomic<bool> ended{false};
  std::vector<std::string> log_lines;
};

TEST_F(EditTaskTest, EditsOncePerIntervalWithTheNewestChangedText) {
  start();
  tick();  // the initial value is never edited
  EXPECT_TRUE(edits().empty());

  sender->send("He");
  sender->send("Hello");  // coalesced with the one before
  tick();
  EXPECT_EQ(edits(), (std::vector<std::string>{"Hello"}));

  sender->send("Hello");  // a new version with the same text: no call
  tick();
  tick();
  EXPECT_EQ(edits(), (std::vector<std::string>{"Hello"}));

  // 1950 characters are over the 1900 that fit under the limit of 2000, so the last 1900 are shown
  // behind an ellipsis.
  sender->send(std::string(1950, 'x'));
  tick();
  EXPECT_EQ(edits().back(), "\u2026" + std::string(1900, 'x'));

  sender->send("never shown");
  // Closing wins over text that is still waiting: the edit count below stays at 2.
  sender->close();  // the turn is done: the task ends at its next check
  clock.advance(1000ms);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(edits().size(), 2u);
}

TEST_F(EditTaskTest, ThreeFailuresInARowEndTheTaskAndASuccessResetsTheCount) {
  // Makes the next two edits fail; the value -1 further down makes all of them fail.
  adapter->fail_edits = 2;
  start();
  for (const char* text : {"a", "b", "c"}) {
    sender->send(text);
    tick();
  }
  // Two failures, then "c" lands and resets the count; a failed text is not retried.
  EXPECT_EQ(edits(), (std::vector<std::string>{"a", "b", "c"}));
  // Nothing new was sent, so this interval brings no edit.
  tick();
  EXPECT_EQ(edits().size(), 3u);

  adapter->fail_edits = -1;
  sender->send("d");
  tick();
  sender->send("e");
  tick();
  EXPECT_FALSE(ended.load());
  sender->send("f");
  // Not tick(), because the third failure ends the task and it would never sleep again.
  clock.advance(1000ms);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(edits(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  // Two failures from a and b, three from d, e and f.
  EXPECT_EQ(log_count("mid-stream cosmetic edit failed"), 5u);
  EXPECT_EQ(log_count("mid-stream cosmetic edit aborted; final content will be delivered at turn end"), 1u);
  for (auto& l : log_lines)
    if (l.find("aborted") != std::string::npos) {
      EXPECT_NE(l.find("message_id=ph"), std::string::npos) << l;
      EXPECT_NE(l.find("consecutive_failures=3"), std::string::npos) << l;
    }
}

TEST_F(EditTaskTest, AbortCancelsTheTaskWhileItSleeps) {
  start();
  sender->send("x");
  tasks.abort();
  rt.block_on(tasks.join());
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(edits().empty());
  // The cancelled sleep must not leave its timer behind on the clock.
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(EditTaskRealClock, ReadsTheIntervalFromTheEnvironment) {
  const std::string var(kEditIntervalVar);
  test::ScopedEnv interval(var.c_str(), "50");
  base::async::Runtime rt{2};
  auto adapter = std::make_shared<RecordingAdapter>();
  chat::MessageRef placeholder{chat::ChannelRef{"test", "c1", std::nullopt, std::nullopt, std::nullopt}, "ph"};
  auto [tx, rx] = edit_channel();
  std::atomic<bool> ended{false};
  // Takes all it needs as parameters, so the coroutine does not depend on the closure.
  auto body = [](chat::MessageRef ph, EditTextReceiver rx, std::shared_ptr<RecordingAdapter> a,
                 std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    // Called without interval and clock, so the interval comes from the environment and the time
    // is real.
    co_await run_stream_edits(std::move(ph), std::move(rx), std::move(a), 2000);
    done = true;
  };
  base::async::TaskSet tasks(rt.executor());
  tasks.spawn(body(placeholder, std::move(rx), adapter, ended), "edits");
  tx.send("streamed");
  // The task sleeps one interval before its first edit: well under the
  // 1500 ms default only when the variable was read.
  ASSERT_TRUE(adapter->wait_for_calls(1, 1000ms));
  EXPECT_EQ(adapter->calls().at(0), (Call{"edit", "ph", "streamed"}));
  tx.close();
  // The task writes to a local flag by reference, so it should be over before the test returns.
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

}  // namespace
}  // namespace velmar::core::reactions

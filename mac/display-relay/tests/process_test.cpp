// The process's rules on a manual clock: the command line and the
// environment, the viewer count with its idle exit, and finding the display.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/time/clock.hpp"
#include "mac/display-relay/display.hpp"
#include "mac/display-relay/process.hpp"
#include "test/support/eventually.hpp"

namespace velmar::mac::display_relay {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// `arguments` starts with the program's name, as argv does. An `expected` of nullopt means that
// the usage is asked for.
struct LineCase {
  const char* name;  // the fault the row catches
  std::vector<std::string> arguments;
  std::optional<CommandLine> expected;
};

class CommandLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(CommandLines, ParseOrAskForUsage) {
  const auto got = parseCommandLine(GetParam().arguments);
  // Stops the test on a mismatch, so `expected` holds a value wherever it is dereferenced below.
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value());
  if (got) {
    EXPECT_EQ(got->socketPath, GetParam().expected->socketPath);
    EXPECT_EQ(got->ownPermissions, GetParam().expected->ownPermissions);
  }
}

// The flag is optional but must be the second argument, spelled exactly: one trailing space is
// enough to reject it, and so is a further argument after it.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLines,
    ::testing::Values(LineCase{"path_alone_starts", {"display-relay", "/tmp/s"}, CommandLine{"/tmp/s", false}},
                      LineCase{"flag_respawns", {"display-relay", "/tmp/s", "--own-permissions"}, CommandLine{"/tmp/s", true}},
                      LineCase{"no_argument_is_usage", {"display-relay"}, std::nullopt},
                      LineCase{"other_second_argument_is_usage", {"display-relay", "/tmp/s", "--own"}, std::nullopt},
                      LineCase{"flag_must_match_exactly", {"display-relay", "/tmp/s", "--own-permissions "}, std::nullopt},
                      LineCase{"third_argument_is_usage", {"display-relay", "/tmp/s", "--own-permissions", "x"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParentCase {
  const char* name;  // the fault the row catches
  std::optional<std::string> value;
  pid_t expected;  // 0: the process's own parent
};

class ParentValues : public ::testing::TestWithParam<ParentCase> {};

// 4242 appears in no row, so a fallback cannot be mistaken for a parsed value.
TEST_P(ParentValues, NameTheParentOrFallBackToGetppid) {
  constexpr pid_t ppid = 4242;
  const pid_t expected = GetParam().expected == 0 ? ppid : GetParam().expected;
  EXPECT_EQ(parentFrom(GetParam().value, ppid), expected);
}

// Only a whole, positive number that fits in 32 bits names a parent. 2147483647 is taken, while
// 2147483648 falls back instead of wrapping to a negative id. Zero and negative values fall back
// because process calls read them as groups.
INSTANTIATE_TEST_SUITE_P(Table, ParentValues,
                         ::testing::Values(ParentCase{"absent", std::nullopt, 0}, ParentCase{"plain", "123", 123},
                                           ParentCase{"plus_sign", "+123", 123}, ParentCase{"leading_zeros", "007", 7},
                                           ParentCase{"largest_32_bit", "2147483647", 2147483647},
                                           ParentCase{"negative_names_a_group", "-5", 0},
                                           ParentCase{"zero_names_own_group", "0", 0}, ParentCase{"minus_zero", "-0", 0},
                                           ParentCase{"empty", "", 0}, ParentCase{"sign_alone", "+", 0},
                                           ParentCase{"trailing_letter", "12a", 0}, ParentCase{"blank", " 12", 0},
                                           ParentCase{"beyond_32_bits", "2147483648", 0},
                                           ParentCase{"far_beyond_64_bits", "99999999999999999999999", 0},
                                           ParentCase{"below_32_bits", "-2147483649", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The first entry with the exact name wins, so the empty value is returned and not the later 9.
// Empty is still a value, distinct from the nullopt of a missing variable; `parentFrom` turns both
// into the fallback.
TEST(Environment, TheVariableIsFoundByItsWholeName) {
  const std::vector<std::string> env{"TARKEL_MAC_SCREEN_PARENTX=1", "A=b", "TARKEL_MAC_SCREEN_PARENT=", "TARKEL_MAC_SCREEN_PARENT=9"};
  EXPECT_EQ(environmentValue(env, parentKey), std::optional<std::string>(""));
  EXPECT_EQ(environmentValue({"TARKEL_MAC_SCREEN_PARENTX=1"}, parentKey), std::nullopt);
}

// The main queue on a thread of the test's, and a manual clock.
struct CountFixture : ::testing::Test {
  base::time::ManualClock clock;
  asio::io_context queue;
  // Keeps `queue.run()` from returning while nothing is posted, as at the start and between a
  // test's steps.
  asio::executor_work_guard<asio::io_context::executor_type> work{queue.get_executor()};
  // Written by the exit callback on the runner's thread and read by the test on its own, hence
  // atomic.
  std::atomic<int> exits{0};
  std::atomic<int> status{-1};
  std::optional<ViewerCount> count;
  std::thread runner;

  void SetUp() override {
    count.emplace(queue.get_executor(), clock, 60s, [this](int s) {
      // The status is stored before the counter rises, so a test that has seen `exits` at 1 reads
      // the matching status.
      status = s;
      ++exits;
    });
    runner = std::thread([this] { queue.run(); });
  }
  void TearDown() override {
    // A session holds the count: no idle exit is left pending on the clock.
    count->viewerCount(+1);
    settle();
    // Without the guard, `run` returns once its work is done and the thread can be joined. The
    // count is destroyed after the join, when no handler on that thread can still use it.
    work.reset();
    runner.join();
    count.reset();
  }
  // Every change posted so far has run (and registered its sleep).
  void settle() {
    // Checks that an answer came within 5 s, not what it is: a count of 0 passes as well.
    ASSERT_TRUE(count->current(5s));
  }
  // Settling first lets a posted arming start its sleep at the present time; if the clock jumped
  // before that, the exit would come late. Settling again runs what the jump has woken before the
  // test looks.
  void advance(std::chrono::milliseconds by) {
    settle();
    clock.advance(by);
    settle();
  }
};

// A change of 0 leaves the count as it is but arms the exit. It must hold off through 59,999 ms
// and come with the next one.
TEST_F(CountFixture, TheFirstArmingExitsSixtySecondsAfterStart) {
  count->viewerCount(0);
  advance(59'999ms);
  EXPECT_EQ(exits, 0);
  advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return exits == 1; }));
  EXPECT_EQ(status, 0);
}

// The viewer arrives at 50 s and leaves at 80 s, by which time the first arming's 60 s have passed
// unused. The new minute runs from 80 s, so there is no exit at 139 s and one at 140 s.
TEST_F(CountFixture, AViewerCancelsTheExitAndItsDepartureReArmsAFullMinute) {
  count->viewerCount(0);
  advance(50s);
  count->viewerCount(+1);
  advance(30s);
  EXPECT_EQ(exits, 0) << "the first arming still fired";
  count->viewerCount(-1);
  advance(59s);
  EXPECT_EQ(exits, 0) << "re-armed from the start, not from the departure";
  advance(1s);
  ASSERT_TRUE(test::eventually([&] { return exits == 1; }));
}

// The count goes 0, 1, 2, 1, and at 1 nothing is armed however long the clock runs. The step to 0
// arms, and the 120 s after the exit show that it happens once.
TEST_F(CountFixture, OnlyTheLastDepartureArms) {
  count->viewerCount(0);
  count->viewerCount(+1);
  count->viewerCount(+1);
  count->viewerCount(-1);
  EXPECT_EQ(count->current(5s), 1);
  advance(120s);
  EXPECT_EQ(exits, 0);
  count->viewerCount(-1);
  EXPECT_EQ(count->current(5s), 0);
  advance(60s);
  ASSERT_TRUE(test::eventually([&] { return exits == 1; }));
  advance(120s);
  EXPECT_EQ(exits, 1) << "a cancelled arming fired as well";
}

// awakeDisplay on a two-thread pool, the test moving the clock.
struct AwakeFixture : ::testing::Test {
  base::time::ManualClock clock;
  asio::thread_pool pool{2};
  std::atomic<int> finds{0};
  std::atomic<int> wakes{0};

  // Waits for the coroutines on the pool to finish. The counters are declared after the pool and
  // so are destroyed before it, and a coroutine still running would touch them.
  ~AwakeFixture() override { pool.join(); }

  // `script` receives the number of the look, counted from 1, so a test can choose what each look
  // finds. It is captured by value because the coroutine outlives this call.
  std::future<AwakeResult> start(std::function<std::optional<Display>(int)> script) {
    std::function<void()> wake = [this] { ++wakes; };
    std::function<std::optional<Display>()> find = [this, script] { return script(++finds); };
    return asio::co_spawn(pool, awakeDisplay(std::move(wake), std::move(find), clock), asio::use_future);
  }

  // Moves the clock a poll at a time while the finder waits beside the timer.
  void pollFor(std::chrono::milliseconds total, std::future<AwakeResult>& result) {
    for (auto moved = 0ms; moved < total; moved += 250ms) {
      if (result.wait_for(0s) == std::future_status::ready) return;
      // Two pending sleeps are the overall limit and the next poll. Moving the clock before both
      // are registered would start the poll's sleep after the step, and that look would be lost.
      ASSERT_TRUE(test::eventually([&] { return clock.pending() == 2 || result.wait_for(0s) == std::future_status::ready; }));
      clock.advance(250ms);
    }
  }
};

Display screen() { return Display{3, Rect{0, 0, 1280, 800}, 1280, 800}; }

// The first look succeeds, so no wake is sent, and no sleep may remain on the clock.
TEST_F(AwakeFixture, APresentDisplayIsUsedAtOnceWithoutWaking) {
  auto result = start([](int) { return screen(); });
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const AwakeResult r = result.get();
  ASSERT_TRUE(r.display);
  EXPECT_EQ(r.display->id, 3u);
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(clock.pending(), 0u) << "the timer was left waiting";
}

// The looks fall at 0, 250, 500 and 750 ms, and the fourth finds the display; 1000 ms is just an
// upper bound for `pollFor`. Three misses still cause a single wake.
TEST_F(AwakeFixture, ASleepingDisplayIsWokenOnceAndFoundByPolling) {
  auto result = start([](int n) { return n >= 4 ? std::optional<Display>(screen()) : std::nullopt; });
  pollFor(1000ms, result);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().display);
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(finds, 4);
  EXPECT_TRUE(test::eventually([&] { return clock.pending() == 0; }));
}

TEST_F(AwakeFixture, NoDisplayWithinFiveSecondsGivesNone) {
  auto result = start([](int) { return std::nullopt; });
  // 19 steps of 250 ms reach 4.75 s and give 20 looks with the first one. The step to 5 s then
  // sets off the limit and may let a 21st look through.
  pollFor(4750ms, result);
  EXPECT_NE(result.wait_for(50ms), std::future_status::ready) << "gave up before 5 s";
  clock.advance(250ms);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const AwakeResult r = result.get();
  EXPECT_FALSE(r.display);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(wakes, 1);
  // One look at once and one every 250 ms until the limit (the last may
  // run as the timer fires).
  EXPECT_GE(finds, 20);
  EXPECT_LE(finds, 21);
  EXPECT_TRUE(test::eventually([&] { return clock.pending() == 0; })) << "the finder kept polling";
}

// The first look must miss so that the error comes from the polling. It reaches the caller as text
// in the result, not as an exception from `get()`, whereas running out of time leaves `error`
// empty.
TEST_F(AwakeFixture, AQueryErrorIsRaisedToTheCaller) {
  auto result = start([](int n) -> std::optional<Display> {
    if (n == 1) return std::nullopt;
    throw PlatformError("cannot reach X display :99");
  });
  pollFor(250ms, result);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  const AwakeResult r = result.get();
  EXPECT_FALSE(r.display);
  EXPECT_EQ(r.error, std::optional<std::string>("cannot reach X display :99"));
}

}  // namespace
}  // namespace velmar::mac::display_relay

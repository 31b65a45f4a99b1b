/*
 * Checks delay parsing and formatting, the text and times of a reminder, the JSON list on disk,
 * and the timers that post. The plain functions are run over tables of cases; the store tests work
 * on a real file in a temporary directory and push coroutines through the two run() helpers. The
 * timer tests add a manual clock and a poster with scripted answers: arm() stores a reminder and
 * schedules it, advance() moves the clock and polls, and the test then looks at the posts, the
 * pending list and the log. Handlers on io_ move on only while one of these helpers runs the loop.
 */
#include "core/src/cron/remind.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/fs/atomic_write.hpp"
#include "base/time/rfc3339.hpp"
#include "base/time/sleep.hpp"
#include "core/tests/cron/cron_test_support.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::cron {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::time::ManualClock;
using base::time::parse_rfc3339;
using testing::LogCapture;
using testing::plant_temporaries;

// Folds both outcomes into one string, so a single table can hold seconds and error texts. An
// exception of another type escapes and fails the test.
std::string delay_or_error(std::string_view text) {
  try {
    return std::to_string(parse_delay(text));
  } catch (const DelayError& e) {
    return e.message();
  }
}

// A bare number counts as minutes, so "90" is 90 * 60 = 5400, and groups add up in either order:
// "1d2h30m" is 86400 + 7200 + 1800 = 95400. Outer spaces are accepted, inner ones are not, and the
// error quotes the text as it was given, leading space included.
TEST(ParseDelay, GroupsOfDigitsAndUnits) {
  // The last large values guard against 64-bit wraparound. 213503982334602 * 86400 is 2^64 +
  // 61184, which would wrap to about 17 hours and pass as valid; 18446744073709551615m1m would
  // wrap to 0 and be reported as too short. A number that does not fit 64 bits at all is an
  // invalid number instead.
  const std::pair<const char*, const char*> cases[] = {
      {"1d2h30m", "95400"},
      {"90", "5400"},
      {"1H", "3600"},
      {"30m1h", "5400"},
      {" 2h ", "7200"},
      {"30d", "2592000"},
      {"1m", "60"},
      {"59s", "unknown unit 's' in delay (use m/h/d)"},
      {"1 d", "unknown unit ' ' in delay (use m/h/d)"},
      {"5é", "unknown unit 'é' in delay (use m/h/d)"},
      {"1d 2h", "invalid number in delay: 1d 2h"},
      {"h", "invalid number in delay: h"},
      {"+5m", "invalid number in delay: +5m"},
      {" -5m", "invalid number in delay:  -5m"},
      {"0m", "minimum delay is 1m"},
      {"31d", "maximum delay is 30d"},
      {"30d1m", "maximum delay is 30d"},
      {"99999999999999999999m", "invalid number in delay: 99999999999999999999m"},
      {"213503982334602d", "maximum delay is 30d"},
      {"18446744073709551615m1m", "maximum delay is 30d"},
      {"   ", "empty delay"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(delay_or_error(text), want) << text;
}

// Parts that are zero are left out, and leftover seconds are dropped: 90061 is 86400 + 3600 + 60 +
// 1 and gives "1d 1h 1m". Under a minute nothing would remain, hence "< 1m".
TEST(FormatDelay, DaysHoursMinutes) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {95400, "1d 2h 30m"}, {5400, "1h 30m"}, {59, "< 1m"}, {86400, "1d"}, {86700, "1d 5m"}, {90061, "1d 1h 1m"},
      {7200, "2h"},
  };
  for (const auto& [secs, want] : cases) EXPECT_EQ(format_delay(secs), want) << secs;
}

// A zero-width space after the @ breaks the ping while the text looks the same. The match is
// case-sensitive, so "@Everyone" passes through untouched.
TEST(SanitizeMessage, BreaksServerWidePingsOnly) {
  EXPECT_EQ(sanitize_message("hi @everyone and @here, @Everyone"),
            "hi @\u200beveryone and @\u200bhere, @Everyone");
}

// Sender, targets, message and creation time are fixed, because the expected texts and file
// contents below spell them out.
Reminder reminder(std::string id, std::uint64_t channel, const char* fire_at) {
  Reminder r;
  r.id = std::move(id);
  r.channel_id = channel;
  r.sender_id = 42;
  r.targets = {"<@1>", "<@&2>"};
  r.message = "take pills";
  r.fire_at = parse_rfc3339(fire_at);
  r.created_at = parse_rfc3339("2024-05-06T12:00:00Z");
  return r;
}

TEST(ReminderText, ThreeLines) {
  auto r = reminder("a", 7, "2024-05-06T12:05:00Z");
  EXPECT_EQ(reminder_text(r), "⏰ **Reminder** from <@42>:\n\"take pills\"\ncc <@1> <@&2>");
  // Without targets the third line stays, ending in "cc " with its trailing space.
  r.targets.clear();
  EXPECT_EQ(reminder_text(r), "⏰ **Reminder** from <@42>:\n\"take pills\"\ncc ");
}

// The file's times: UTC with "Z", a fraction only when not zero, with the
// fewest of 3, 6 or 9 digits.
TEST(ReminderTime, FractionOnlyWhenNeeded) {
  const auto t = parse_rfc3339("2024-05-06T12:00:00Z");
  struct Row {
    const char* catches;
    std::chrono::nanoseconds sub;
    const char* want;
  };
  const Row rows[] = {
      {"a fraction or an offset written for a whole second", 0ns, "2024-05-06T12:00:00Z"},
      {"milliseconds written with more digits than they need", 120ms, "2024-05-06T12:00:00.120Z"},
      {"microseconds cut to milliseconds", 5us, "2024-05-06T12:00:00.000005Z"},
      {"nanoseconds cut", 7ns, "2024-05-06T12:00:00.000000007Z"},
  };
  for (const auto& [catches, sub, want] : rows) {
    SCOPED_TRACE(catches);
    Reminder r;
    r.id = "r1";
    r.fire_at = t + sub;
    r.created_at = t + sub;
    const auto file = ReminderStore::serialize({r});
    // The needle includes the closing quote right after the time, so extra digits or an offset in
    // place of "Z" would not match.
    EXPECT_NE(file.find(std::string("\"fire_at\": \"") + want + "\""), std::string::npos) << file;
    EXPECT_NE(file.find(std::string("\"created_at\": \"") + want + "\""), std::string::npos) << file;
  }
}

// Runs the loop until `op` is done; parked reminder timers keep it from ever
// running dry, so run() would not return.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  bool done = false;
  // When the coroutine throws, v is only a default-constructed value; error is what counts and is
  // rethrown below.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    out = std::move(v);
    done = true;
  });
  // A loop that ran out of work earlier stays stopped, and run_one_for() would then return 0 at
  // once without running the new coroutine.
  io.restart();
  // The five seconds limit the wait for each handler, not the whole operation. A return of 0 means
  // nothing ran in that time, and the loop gives up instead of hanging.
  while (!done && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(done);
  return std::move(out).value_or(T{});
}

// A separate overload, since std::optional<void> cannot exist and the completion handler gets no
// value. Being a non-template, it is preferred for awaitable<void>.
void run(asio::io_context& io, asio::awaitable<void> op) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  if (error) std::rethrow_exception(error);
  EXPECT_TRUE(done);
}

class Store : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / ".velmar" / "reminders.json"; }
  test::TempDir dir_;
  // Declared after dir_, so it is destroyed first, and coroutines still parked in it go before the
  // directory does.
  asio::io_context io_;
};

TEST_F(Store, LoadingRemovesStaleTemporariesOfTheList) {
  std::filesystem::create_directories(file().parent_path());
  const auto [stale, fresh] = plant_temporaries(file());
  // No add() or remove() follows, so the cleanup has to happen in load() itself.
  auto store = ReminderStore::load(file());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
}

TEST_F(Store, RoundTripsThroughAPrettyFile) {
  LogCapture logs;
  auto store = ReminderStore::load(file());
  EXPECT_EQ(logs.count({"INFO", "loaded reminders", "count=0"}), 1u);
  auto a = reminder("a", 7, "2024-05-06T12:05:00.250Z");
  auto b = reminder("b", 8, "2024-05-07T00:00:00Z");
  b.targets.clear();
  b.message = "quote \" and\nline";
  run(io_, store.add(a));
  run(io_, store.add(b));
  // Compares the whole file, which pins field order, two-space indents, "[]" for no targets, and
  // no newline at the end. The directory was not created here, so add() had to do that too.
  EXPECT_EQ(test::read_file(file()),
            "[\n  {\n    \"id\": \"a\",\n    \"channel_id\": 7,\n    \"sender_id\": 42,\n    \"targets\": [\n"
            "      \"<@1>\",\n      \"<@&2>\"\n    ],\n    \"message\": \"take pills\",\n"
            "    \"fire_at\": \"2024-05-06T12:05:00.250Z\",\n    \"created_at\": \"2024-05-06T12:00:00Z\"\n  },\n"
            "  {\n    \"id\": \"b\",\n    \"channel_id\": 8,\n    \"sender_id\": 42,\n    \"targets\": [],\n"
            "    \"message\": \"quote \\\" and\\nline\",\n    \"fire_at\": \"2024-05-07T00:00:00Z\",\n"
            "    \"created_at\": \"2024-05-06T12:00:00Z\"\n  }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto again = ReminderStore::load(file());
  EXPECT_EQ(run(io_, again.pending()), (std::vector<Reminder>{a, b}));
  run(io_, store.remove("a"));
  run(io_, store.remove("b"));
  // Removing the last reminder leaves an empty list in the file; the file itself is not deleted.
  EXPECT_EQ(test::read_file(file()), "[]");
}

TEST_F(Store, ReadsAnyOffsetAndSkipsInvalidEntriesOneByOne) {
  std::filesystem::create_directories(file().parent_path());
  test::write_file(file(), R"([
  {"id": "ok", "channel_id": 7, "sender_id": 1, "targets": [], "message": "m",
   "fire_at": "2024-01-01T05:30:00+05:30", "created_at": "2024-01-01T00:00:00Z", "extra": true},
  {"id": "no-created", "channel_id": 7, "sender_id": 1, "targets": [], "message": "m", "fire_at": "2024-01-01T00:00:00Z"},
  {"id": "zero", "channel_id": 0, "sender_id": 1, "targets": [], "message": "m",
   "fire_at": "2024-01-01T00:00:00Z", "created_at": "2024-01-01T00:00:00Z"},
  {"id": "text-channel", "channel_id": "7", "sender_id": 1, "targets": [], "message": "m",
   "fire_at": "2024-01-01T00:00:00Z", "created_at": "2024-01-01T00:00:00Z"},
  5
])");
  LogCapture logs;
  const auto store = ReminderStore::load(file());
  const auto list = run(io_, store.pending());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "ok");
  // 05:30 at offset +05:30 is midnight UTC. The unknown key "extra" does not make the entry
  // invalid.
  EXPECT_EQ(list[0].fire_at, parse_rfc3339("2024-01-01T00:00:00Z"));
  // Indexes count from 0 in the file's array: 1 lacks created_at, 2 has channel 0, 3 has its
  // channel as text, and 4 is not an object.
  for (int index : {1, 2, 3, 4}) {
    EXPECT_EQ(logs.count({"WARN", "skipping invalid reminder entry", "index=" + std::to_string(index)}), 1u) << index;
  }
  EXPECT_EQ(logs.count({"INFO", "loaded reminders", "count=1"}), 1u);
}

TEST_F(Store, AnUnparsableFileIsMovedAsideBeforeAnyWrite) {
  std::filesystem::create_directories(file().parent_path());
  const std::string broken = "[{\"id\": \"a\", \"channel_id\": 7, \"sen";
  test::write_file(file(), broken);
  ManualClock clock;
  LogCapture logs;
  auto store = ReminderStore::load(file(), clock);
  EXPECT_EQ(logs.count({"WARN", "failed to parse reminders.json, starting empty"}), 1u);
  run(io_, store.add(reminder("new", 7, "2024-05-06T12:05:00Z")));
  // The suffix is the time of the clock given to load(), here a default ManualClock, which makes
  // the name predictable.
  const auto aside = file().parent_path() / "reminders.json.corrupt-20240101T000000Z";
  EXPECT_EQ(test::read_file(aside), broken);
  EXPECT_EQ(run(io_, ReminderStore::load(file()).pending()).size(), 1u);
  // A top-level object is refused the same way.
  test::write_file(file(), "{}");
  EXPECT_TRUE(run(io_, ReminderStore::load(file(), clock).pending()).empty());
}

// A poster whose answers the test scripts.
class FakePoster final : public MessagePoster {
 public:
  asio::awaitable<void> post_message(const Reminder& reminder, std::string content) override {
    const std::uint64_t channel_id = reminder.channel_id;
    std::optional<int> status;
    {
      std::lock_guard lock(mu);
      posts.emplace_back(channel_id, content);
      // With no answers left the post succeeds. The attempt was recorded above, so posts counts
      // failed attempts as well.
      if (!answers.empty()) {
        status = answers.front();
        answers.erase(answers.begin());
      }
    }
    // Thrown after the lock's block has ended. A scripted 0 becomes an error without a status, the
    // case where no response came.
    if (status) throw PostError(fmt::format("HTTP status {}", *status), *status == 0 ? std::nullopt : status);
    co_return;
  }
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::string>> posts;
  std::vector<int> answers;  // failures to give, in order (0: no answer at all)
};

class Timer : public Store {
 protected:
  // The reminder is stored before it is scheduled, because a timer already due posts and removes
  // it within the poll() below.
  void arm(Reminder r, ReminderRetry retry = {}) {
    run(io_, store_.add(r));
    schedule_reminder(io_.get_executor(), poster_, store_, std::move(r), clock_, retry);
    poll();
  }
  void poll() {
    io_.restart();
    io_.poll();
  }
  void advance(std::chrono::nanoseconds d) {
    clock_.advance(d);
    poll();
  }
  std::size_t posts() {
    std::lock_guard lock(poster_->mu);
    return poster_->posts.size();
  }
  std::size_t stored() { return run(io_, store_.pending()).size(); }

  // The wall time equals the created_at set by reminder(), so a fire_at of 12:05 means a wait of
  // five minutes.
  ManualClock clock_{parse_rfc3339("2024-05-06T12:00:00Z"), std::chrono::steady_clock::time_point{} + 1h};
  ReminderStore store_ = ReminderStore::load(file());
  std::shared_ptr<FakePoster> poster_ = std::make_shared<FakePoster>();
};

TEST_F(Timer, PostsAtItsTimeThenRemovesIt) {
  LogCapture logs;
  arm(reminder("r1", 7, "2024-05-06T12:05:00Z"));
  advance(4min + 59s);
  EXPECT_EQ(posts(), 0u);
  advance(1s);
  ASSERT_EQ(posts(), 1u);
  EXPECT_EQ(poster_->posts[0], (std::pair<std::uint64_t, std::string>{7, reminder_text(reminder("r1", 7, "2024-05-06T12:05:00Z"))}));
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(logs.count({"INFO", "reminder fired", "id=r1", "channel=7"}), 1u);
}

TEST_F(Timer, APastReminderFiresAtOnce) {
  arm(reminder("late", 7, "2024-05-01T00:00:00Z"));
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(stored(), 0u);
}

TEST_F(Timer, PermanentFailuresDropTheReminder) {
  // The log capture is made anew for each status, so each count starts from zero; the id can be
  // reused because the first reminder was dropped.
  for (int status : {404, 403}) {
    LogCapture logs;
    poster_->answers = {status};
    arm(reminder("gone", 7, "2024-05-01T00:00:00Z"));
    EXPECT_EQ(stored(), 0u);
    EXPECT_EQ(logs.count({"WARN", "dropping reminder that cannot be posted", "status=" + std::to_string(status)}), 1u);
  }
}

TEST_F(Timer, PassingFailuresAreRetriedWithBackoffThenKept) {
  LogCapture logs;
  // 429, a 5xx and no answer at all: retried after 1, 2 and 4 minutes, then posted.
  poster_->answers = {429, 503, 0};
  arm(reminder("r", 7, "2024-05-01T00:00:00Z"));
  EXPECT_EQ(posts(), 1u);
  advance(1min);
  EXPECT_EQ(posts(), 2u);
  advance(2min - 1s);
  EXPECT_EQ(posts(), 2u);
  advance(1s);
  EXPECT_EQ(posts(), 3u);
  advance(4min);
  EXPECT_EQ(posts(), 4u);
  EXPECT_EQ(stored(), 0u);

  // Failing every time: the first post and 10 retries, then it stays stored.
  poster_->answers = std::vector<int>(20, 500);
  arm(reminder("stuck", 7, "2024-05-01T00:00:00Z"));
  // A step ends at most one wait, since the next begins only after the failed post. Ten retries
  // therefore need at least ten steps, and steps left over would reveal an eleventh.
  for (int i = 0; i < 12; ++i) advance(30min);
  EXPECT_EQ(posts(), 4u + 11u);
  EXPECT_EQ(stored(), 1u);
  EXPECT_EQ(logs.count({"ERROR", "failed to send reminder — keeping for retry on next restart", "id=stuck"}), 1u);
}

TEST_F(Timer, ConcurrentRemovalsLeaveNeitherInTheFile) {
  arm(reminder("x", 7, "2024-05-06T12:01:00Z"));
  arm(reminder("y", 8, "2024-05-06T12:01:00Z"));
  // Both timers come due in the same poll and both rewrite the one file. A removal that wrote back
  // an older copy of the list would bring the other reminder back.
  advance(1min);
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(test::read_file(file()), "[]");
}

}  // namespace
}  // namespace velmar::core::cron

#include "gateway/src/adapters/runtime_login/signin.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/async/unbounded_queue.hpp"
#include "gateway/src/adapters/runtime_login/command.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::runtime_login {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Found by going five directories up from this source file, so its depth in the tree matters.
const std::filesystem::path kStandins =
    std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "test" /
    "standins";

LoginCommand signin(std::string mode) { return LoginCommand{(kStandins / "signin.sh").string(), {std::move(mode)}}; }

TEST(LoginCommandText, JsonArraysOrWords) {
  // Text that starts with a bracket after any blanks must be a complete JSON array of strings,
  // with nothing behind it. Other text is split at runs of blanks. Only the array form can express
  // an argument with a blank in it or an empty one.
  const std::pair<std::string_view, std::optional<LoginCommand>> cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"claude  /login --flag", LoginCommand{"claude", {"/login", "--flag"}}},
      {" [\"my tool\", \"a b\", \"\"] ", LoginCommand{"my tool", {"a b", ""}}},
      {"[]", std::nullopt},
      {"[\"a\", 1]", std::nullopt},
      {"[\"a\"", std::nullopt},
      {"[\"a\"] trailing", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_login_command(text), want) << text;
  test::ScopedEnv e("VELMAR_RUNTIME_LOGIN_COMMAND", std::string("x y"));
  EXPECT_EQ(env_command("VELMAR_RUNTIME_LOGIN_COMMAND"), (LoginCommand{"x", {"y"}}));
}

TEST(LoginAttemptId, LettersDigitsDashUnderscoreUpTo128) {
  // The limit is inclusive: 128 characters pass and 129 do not. The last case is a letter outside
  // ASCII, encoded as two bytes, and is refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", true}, {"A-b_9", true}, {std::string(128, 'x'), true}, {std::string(129, 'x'), false},
      {"", false}, {"a b", false},  {"a/b", false},                 {"\xC3\xA9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(valid_attempt_id(id), ok) << id;
}

// One attempt's notifications, read until the sink closes (at most 30 s).
struct Attempt {
  std::shared_ptr<base::async::UnboundedQueue<std::string>> queue =
      std::make_shared<base::async::UnboundedQueue<std::string>>();
  std::vector<json::object> frames;

  // The sink writes to the same queue that drain reads, so frames sent before drain is called wait
  // there and are not lost.
  std::shared_ptr<FrameSink> sink() { return queue_sink(queue, true); }
  bool drain(base::async::Runtime& rt) {
    auto q = queue;
    // The lambda captures nothing and takes the queue as a parameter. Parameters are kept in the
    // coroutine frame, whereas captures would live in the lambda object, which may be gone when
    // the coroutine resumes.
    auto body = [](std::shared_ptr<base::async::UnboundedQueue<std::string>> q) -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto t = co_await q->receive()) out.push_back(std::move(*t));
      co_return out;
    };
    try {
      auto got = rt.block_on(base::async::with_timeout(body(q), 30s));
      for (const auto& text : got) {
        const auto v = json::parse(text).as_object();
        EXPECT_EQ(v.at("jsonrpc"), "2.0");
        EXPECT_EQ(v.at("method"), "_velmar/runtime/login/frame");
        frames.push_back(v.at("params").at("frame").as_object());
      }
      return true;
    } catch (const base::async::TimeoutError&) {
      // A sink that never closes shows up as false after 30 s instead of hanging the test.
      return false;
    }
  }
  // The expected texts depend on the order of members in the frame, with exitCode before type.
  std::string last() const { return frames.empty() ? "" : json::serialize(frames.back()); }
};

TEST(SignIn, FramesThenInputThenTheExitedFrameAndTheHook) {
  base::async::Runtime rt{2};
  SignIns slot;
  Attempt a;
  // Atomic because the hook may run on one of the runtime's threads while the test reads the
  // counter.
  std::atomic<int> hooked{0};
  // An empty result means that the command started; an error would make it true.
  ASSERT_FALSE(slot.start(rt.executor(), signin("authorize"), "att-1", "conn-1", a.sink(), [&] { ++hooked; }));
  EXPECT_EQ(slot.running(), "att-1");
  // The command reads one line; an id that is not running is refused.
  EXPECT_EQ(slot.send_input("other", "code")->code, kNotRunning);
  // Input must be one non-empty line of limited length: 4097 characters are too many. The refused
  // calls must not reach the command, which would otherwise take them as its single line.
  EXPECT_EQ(slot.send_input("att-1", "")->code, kInvalidParams);
  EXPECT_EQ(slot.send_input("att-1", "a\nb")->code, kInvalidParams);
  EXPECT_EQ(slot.send_input("att-1", std::string(4097, 'x'))->code, kInvalidParams);
  EXPECT_FALSE(slot.send_input("att-1", "the-code"));
  ASSERT_TRUE(a.drain(rt));
  ASSERT_EQ(a.frames.size(), 3u);
  EXPECT_EQ(a.frames[0].at("type"), "authorize");
  EXPECT_EQ(a.frames[1].at("message"), "got the-code");
  EXPECT_EQ(a.last(), R"({"exitCode":0,"type":"exited"})");
  // Draining ended when the sink closed, and nothing is awaited after that, so the hook and the
  // emptying of the slot must come before the close.
  EXPECT_EQ(hooked, 1);
  EXPECT_FALSE(slot.running());
}

TEST(SignIn, EveryWayAnAttemptEndsGivesOneExitedFrame) {
  struct Case {
    std::string mode;
    std::size_t frames;  // with the exited frame
    std::string last;
  };
  // The counts include the closing frame, so "many" relays 40 and adds one. In "notjson" one frame
  // is relayed before the failure. In "exited" none is: a closing frame printed by the command
  // itself is not passed on, and the one received reports -1.
  const Case cases[] = {
      {"fail", 2, R"({"exitCode":1,"type":"exited"})"},
      {"many", 41, R"({"exitCode":0,"type":"exited"})"},
      {"notjson", 2, R"({"exitCode":-1,"type":"exited"})"},
      {"exited", 1, R"({"exitCode":-1,"type":"exited"})"},
  };
  for (const auto& c : cases) {
    base::async::Runtime rt{2};
    SignIns slot;
    Attempt a;
    std::atomic<int> hooked{0};
    ASSERT_FALSE(slot.start(rt.executor(), signin(c.mode), "att", "conn", a.sink(), [&] { ++hooked; })) << c.mode;
    if (c.mode == "notjson" || c.mode == "exited") {
      // Relaying ended as failed; the command is stopped by its cancel.
      for (int i = 0; i < 200 && slot.running(); ++i) {
        // Waits until the relayed frames are queued, for at most 200 × 10 ms = 2 s. For "exited"
        // that number is 0, so the loop ends at once.
        if (a.queue->len() >= c.frames - 1) break;
        std::this_thread::sleep_for(10ms);
      }
      // The attempt must still be found although relaying has failed, since the command goes on
      // running until it is cancelled.
      EXPECT_TRUE(slot.cancel(std::string_view("att")));
    }
    ASSERT_TRUE(a.drain(rt)) << c.mode;
    EXPECT_EQ(a.frames.size(), c.frames) << c.mode;
    EXPECT_EQ(a.last(), c.last) << c.mode;
    // The hook runs after exit code 0 alone; a failed or cancelled attempt leaves the counter at
    // 0.
    EXPECT_EQ(hooked, c.last.find("\"exitCode\":0,") != std::string::npos ? 1 : 0) << c.mode;
  }
}

TEST(SignIn, ASecondStartSupersedesTheFirstAndCancelsFindTheirAttempt) {
  base::async::Runtime rt{2};
  SignIns slot;
  Attempt first, second;
  ASSERT_FALSE(slot.start(rt.executor(), signin("wait"), "one", "conn-a", first.sink(), {}));
  // The slot holds one attempt, so this start ends the first, whose watcher still gets its closing
  // frame with -1.
  ASSERT_FALSE(slot.start(rt.executor(), signin("wait"), "two", "conn-b", second.sink(), {}));
  ASSERT_TRUE(first.drain(rt));
  EXPECT_EQ(first.last(), R"({"exitCode":-1,"type":"exited"})");
  EXPECT_EQ(slot.running(), "two");
  EXPECT_FALSE(slot.cancel(std::string_view("one")));
  // This connection started only the superseded attempt, so its going away must not stop the one
  // that belongs to conn-b.
  slot.cancel_for_connection("conn-a");
  EXPECT_EQ(slot.running(), "two");
  slot.cancel_for_connection("conn-b");
  EXPECT_FALSE(slot.running());
  ASSERT_TRUE(second.drain(rt));
  EXPECT_EQ(second.last(), R"({"exitCode":-1,"type":"exited"})");
  // Without an id there is no attempt to compare, and with an empty slot there is nothing to
  // cancel.
  EXPECT_FALSE(slot.cancel(std::nullopt));
}

TEST(SignIn, ACommandThatDoesNotReadItsInputIsReportedAndAMissingOneCannotStart) {
  // As in the broker's process: a full pipe whose reader has gone gives EPIPE.
  base::async::ignore_sigpipe();
  base::async::Runtime rt{2};
  SignIns slot;
  Attempt a;
  ASSERT_FALSE(slot.start(rt.executor(), signin("noread"), "att", "conn", a.sink(), {}));
  std::optional<LoginError> refused;
  // 64 messages of 4096 bytes make 256 KiB. A pipe of 64 KiB takes 16 of them and the queue four
  // more, so a refusal comes well before the loop ends.
  for (int i = 0; i < 64 && !refused; ++i) refused = slot.send_input("att", std::string(4096, 'x'));
  ASSERT_TRUE(refused) << "the pipe and the queue of four fill up";
  EXPECT_EQ(refused->code, kCannotServe);
  EXPECT_TRUE(slot.cancel(std::string_view("att")));
  ASSERT_TRUE(a.drain(rt));

  Attempt b;
  // A command that cannot start is reported through the return value and not as a frame. The sink
  // is closed all the same, so a reader is not left waiting.
  const auto e = slot.start(rt.executor(), LoginCommand{"/nonexistent/signin", {}}, "x", "conn", b.sink(), {});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (LoginError{kCannotServe, "Runtime login command could not start"}));
  ASSERT_TRUE(b.drain(rt)) << "the sink is closed at once";
  EXPECT_TRUE(b.frames.empty());
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_login

// The router as dispatch target, end to end through the real pool and the
// fake agent: a lost session is restored once and the turn runs again; a
// failed restore is the error; reset and stop records.
#include <gtest/gtest.h>

#include <thread>

#include "base/error/error.hpp"
#include "core/src/acp/errors.hpp"
#include "core/src/dispatch/ambient.hpp"
#include "core/src/dispatch/router_target.hpp"
#include "core/src/reactions/status_reactions.hpp"
#include "core/tests/chat/recording_adapter.hpp"
#include "core/tests/dispatch/agent_fixture.hpp"

namespace velmar::core::dispatch {
namespace {

namespace asio = boost::asio;
using chat::testing::Call;
using chat::testing::RecordingAdapter;
using testing::AgentFixture;
using testing::answer;
using testing::json::array;
using testing::json::object;
namespace json = boost::json;

// Drives the router target through a real pool, with scripted agents on one side and a recording
// chat adapter on the other. A test first scripts the agents with start_pool, then runs its
// coroutine with run, and afterwards compares what the adapter was told to post with the methods
// the agents received. The helper turn() hands a thrown error back as a value, which lets tests
// tell an error returned to the caller from one shown in the chat. The later tests go in through
// the two dispatchers instead, or let the agent process exit in the middle of a turn.
class RouterTargetTest : public AgentFixture {
 protected:
  // One turn through the target on "test:c1" with the session opened first.
  asio::awaitable<std::exception_ptr> turn(std::shared_ptr<DispatchTarget> target) {
    std::optional<std::string> cwd;
    std::vector<boost::json::value> servers;
    std::optional<boost::json::value> meta;
    co_await target->ensure_session("test:c1", cwd, servers, meta);
    chat::ChannelRef reply{"test", "c1", std::nullopt, std::nullopt, std::nullopt};
    auto controller = std::make_shared<reactions::StatusReactionController>(
        false, adapter, chat::MessageRef{reply, "m0"}, config::ReactionEmojis{}, config::ReactionTiming{});
    std::vector<acp::ContentBlock> blocks{acp::ContentBlock::text("hello")};
    std::optional<chat::StreamRecipient> recipient;
    std::exception_ptr failure;
    try {
      co_await target->stream_prompt_blocks(adapter, "test:c1", std::move(blocks), reply, controller, false, recipient,
                                            false);
    } catch (...) {
      // Kept as a value so that the test can inspect it after the turn. A null pointer means the
      // call returned normally, even if the text it posted was an error message.
      failure = std::current_exception();
    }
    co_return failure;
  }
  // Counts exact name matches over the agents' whole log, restarted agents included. A prompt to
  // the first agent and one to its successor give 2.
  std::size_t count(const std::string& method) const {
    std::size_t n = 0;
    for (auto& m : agent_methods()) n += m == method;
    return n;
  }

  // Held through the base recording type, so a test can put in another adapter before it calls
  // turn().
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
};

TEST_F(RouterTargetTest, LostSessionIsRestoredAndTheTurnRunsOnceMore) {
  // The first script is for the agent that loses the session, the second for the one started in
  // its place.
  start_pool(object{{"session/prompt", testing::session_lost()}}, object{{"session/prompt", answer("restored answer")}});
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    // The message after << is evaluated only when the check fails, so error_from never sees a null
    // pointer here.
    EXPECT_FALSE(failure) << base::error_from(failure).one_line();
  });
  // Comparing the whole list also proves that the first agent's lost session was not posted to the
  // chat.
  EXPECT_EQ(adapter->calls_of("send"), (std::vector<Call>{{"send", "c1", "restored answer"}}));
  EXPECT_EQ(count("session/prompt"), 2u);
  EXPECT_EQ(count("session/load"), 1u) << "the second agent resumed the saved session";
}

TEST_F(RouterTargetTest, ASecondLossIsShownAndNotRetriedAgain) {
  // Both agents lose the session, so a router that kept on restoring would send a third prompt.
  // The count of 2 below rules that out.
  start_pool(object{{"session/prompt", testing::session_lost()}}, object{{"session/prompt", testing::session_lost()}});
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    EXPECT_FALSE(failure) << "the agent's failure is shown, not returned";
  });
  EXPECT_EQ(count("session/prompt"), 2u);
  auto sends = adapter->calls_of("send");
  // ASSERT stops the test here if nothing was sent, since sends[0] on an empty list would be
  // undefined.
  ASSERT_EQ(sends.size(), 1u);
  // The posted text has to contain -32002, so a general failure message would not pass.
  EXPECT_NE(sends[0].text.find("-32002"), std::string::npos) << sends[0].text;
}

TEST_F(RouterTargetTest, FailedRestoreIsTheErrorAndNoSecondTurnRuns) {
  // The extra argument makes an agent exit with code 1, which is what breaks the restore in this
  // test.
  start_pool(object{{"session/prompt", testing::session_lost()}}, object{}, array{object{{"exit", 1}}});
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    EXPECT_TRUE(failure);
    // EXPECT does not stop the test, and rethrowing a null exception_ptr is undefined. ASSERT
    // cannot be used in a coroutine because it expands to a plain return.
    if (!failure) co_return;
    bool start_error = false;
    // Rethrowing is the way to learn the type behind an exception_ptr. Another type leaves
    // start_error false and fails the check below.
    try {
      std::rethrow_exception(failure);
    } catch (const acp::SessionStartError&) {
      start_error = true;
    } catch (...) {
    }
    EXPECT_TRUE(start_error) << base::error_from(failure).one_line();
  });
  // Only the prompt that met the lost session was sent, and nothing was posted: the error goes to
  // the caller alone.
  EXPECT_EQ(count("session/prompt"), 1u);
  EXPECT_TRUE(adapter->calls_of("send").empty());
}

TEST_F(RouterTargetTest, ResetWithoutSessionIsQuietAndStopsAreReadFromThePool) {
  start_pool(object{}, object{});
  run([&]() -> asio::awaitable<void> {
    auto target = router_target(router);
    // No session has this key. The call passes by returning without an exception.
    co_await target->reset_session("test:none");
    EXPECT_EQ(target->bot_home(), (dir / "home").string());
    std::optional<std::string> cwd;
    std::vector<boost::json::value> servers;
    std::optional<boost::json::value> meta;
    // The first call creates the session and gives true, the second finds it and gives false.
    EXPECT_TRUE(co_await target->ensure_session("test:c1", cwd, servers, meta));
    EXPECT_FALSE(co_await target->ensure_session("test:c1", cwd, servers, meta));
    // Taken before the cancel, so the stop recorded later falls at or after this time and counts
    // as a stop since then.
    const auto before = target->clock().now_steady();
    EXPECT_FALSE(co_await target->stopped_since("test:c1", before));
    co_await pool->cancel_session("test:c1");
    EXPECT_TRUE(co_await target->stopped_since("test:c1", before));
    // A starting time one second ahead lies after the stop, so the old stop must not count. The
    // next check shows that a stop belongs to its own key.
    EXPECT_FALSE(co_await target->stopped_since("test:c1", target->clock().now_steady() + std::chrono::seconds(1)));
    EXPECT_FALSE(co_await target->stopped_since("test:other", before));
  });
}

// Wraps one update as a notify step for an agent script. The session id is fixed, so each update
// built here names the same session.
json::object update(json::object u) {
  return json::object{
      {"notify", json::object{{"method", "session/update"},
                              {"params", json::object{{"sessionId", "sess_fake1"}, {"update", std::move(u)}}}}}};
}

TEST_F(RouterTargetTest, SubmittedMessagesAreAnsweredThroughTheRouter) {
  start_pool(object{{"session/prompt", answer("pong")}}, object{});
  auto target = router_target(router);
  auto d = Dispatcher::with_idle_timeout(target, 1, 24000, false, std::chrono::seconds(10));
  run([&]() -> asio::awaitable<void> {
    BufferedMessage m;
    m.text = "ping";
    m.sender_name = "alice";
    m.trigger = chat::MessageRef{chat::ChannelRef{"test", "c1", std::nullopt, std::nullopt, std::nullopt}, "m7"};
    m.arrived_at = std::chrono::steady_clock::now();
    chat::ChannelRef ch{"test", "c1", std::nullopt, std::nullopt, std::nullopt};
    co_await d->submit("test:c1", ch, adapter, std::move(m));
  });
  // The answer may arrive after submit has returned, so the test waits for the send before it
  // looks at the list.
  ASSERT_TRUE(adapter->wait_until([&] { return !adapter->calls_of("send").empty(); }));
  EXPECT_EQ(adapter->calls_of("send")[0], (Call{"send", "c1", "pong"}));
  // The first call of all is the queued reaction on the trigger message m7, ahead of any text.
  EXPECT_EQ(adapter->calls()[0], (Call{"add", "m7", config::ReactionEmojis{}.queued}));
  d->shutdown();
}

TEST_F(RouterTargetTest, AmbientMarkerIsNotPostedEvenAfterToolLinesAndRealAnswersAre) {
  // The first flush reads a file and declines; the second answers.
  json::array declined{update(object{{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Read"}}),
                       update(object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}}),
                       testing::agent_chunk(" [NO_REPLY]\n"), object{{"reply", object{{"stopReason", "end_turn"}}}}};
  // The inner array holds one script per prompt: the first prompt gets the steps in declined, the
  // second the real answer.
  start_pool(object{{"session/prompt", array{declined, answer("<@1> try this")}}}, object{});
  // Time on this clock moves only through advance(), so the test decides when a flush falls due.
  base::time::ManualClock clock;
  config::AmbientConfig cfg;
  cfg.enabled = true;
  cfg.discord.channels = {"42"};
  auto ambient = std::make_unique<AmbientDispatcher>(cfg, "be useful", clock);
  auto target = router_target(router);
  chat::ChannelRef ch{"discord", "42", std::nullopt, std::nullopt, std::nullopt};
  for (int flush = 0; flush < 2; ++flush) {
    run([&]() -> asio::awaitable<void> {
      AmbientMessage m;
      m.sender_name = "Alice";
      m.sender_id = "1";
      m.content = flush == 0 ? "lol" : "how do I fix the build?";
      co_await ambient->submit("42", ch, std::move(m), adapter, target);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The timer has to be waiting before the clock jumps. Otherwise the jump would pass first and
    // the timer would start from the new time and not fire.
    ASSERT_TRUE(adapter->wait_until([&] { return clock.pending() > 0; }));
    clock.advance(std::chrono::seconds(73));
    // Each round has to reach the agent before the next message goes in, so the two messages
    // become two prompts and not one batch.
    ASSERT_TRUE(adapter->wait_until([&] { return count("session/prompt") == static_cast<std::size_t>(flush + 1); }));
  }
  ASSERT_TRUE(adapter->wait_until([&] { return !adapter->calls_of("send").empty(); }));
  // Leaves time for a wrongly posted marker to turn up before the exact comparison below.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(adapter->calls_of("send"), (std::vector<Call>{{"send", "42", "<@1> try this"}}));
  EXPECT_TRUE(adapter->calls_of("add").empty()) << "no status reactions on ambient turns";
  run([&]() -> asio::awaitable<void> {
    auto v = co_await pool->view();
    // Both flushes went through one session, whose key is made of ambient, the platform and the
    // channel id.
    EXPECT_EQ(v.connections, std::vector<std::string>{"ambient:discord:42"});
  });
  // Ends the dispatcher while target is still alive. Left to scope order, target would be
  // destroyed first, as it was declared later.
  ambient.reset();
}

// An adapter whose turns stream: a placeholder first, then edits.
class StreamingAdapter : public RecordingAdapter {
 public:
  // Ignores its argument, so streaming stays on whatever the caller passes.
  bool use_streaming(bool) const override { return true; }
};

json::object sleep_ms(int ms) { return object{{"sleep", ms}}; }
json::object exit_with(int code) { return object{{"exit", code}}; }

// The crash paths of a turn as a user sees them, through the router, the
// pool and the fake agent.
TEST_F(RouterTargetTest, AnAgentThatCrashesBeforeAnyTextIsShownToTheUser) {
  start_pool(object{{"session/prompt", array{exit_with(3)}}}, object{{"session/prompt", answer("restored answer")}});
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    EXPECT_FALSE(failure) << base::error_from(failure).one_line();
  });
  const auto sends = adapter->calls_of("send");
  // The leading :: is needed, because plain testing would find this project's own
  // dispatch::testing namespace first.
  ASSERT_EQ(sends.size(), 1u) << ::testing::PrintToString(adapter->calls());
  // Three outcomes pass: either wording of the crash, or the second agent's answer, as the turn
  // may run again when no text has been shown.
  EXPECT_TRUE(sends[0].text == "\u26a0\ufe0f Agent process exited unexpectedly" ||
              sends[0].text == "\u26a0\ufe0f Agent process died" || sends[0].text == "restored answer")
      << sends[0].text;
}

TEST_F(RouterTargetTest, AnAgentThatCrashesDuringAStreamingTurnLeavesThePartialTextAndTheError) {
  auto streaming = std::make_shared<StreamingAdapter>();
  // Must happen before turn() runs, since turn() reads the adapter member for both the controller
  // and the prompt call.
  adapter = streaming;
  // The pause between the chunk and the exit leaves time for the partial text to be shown before
  // the agent goes away.
  start_pool(object{{"session/prompt", array{testing::agent_chunk("partial"), sleep_ms(1800), exit_with(3)}}},
             object{{"session/prompt", answer("restored answer")}});
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    EXPECT_FALSE(failure) << base::error_from(failure).one_line();
  });
  const auto calls = adapter->calls();
  // Edits replace the placeholder's text, so the last send or edit is what the user is left with:
  // the error line above the partial text.
  std::string last_text;
  for (const auto& c : calls)
    if (c.op == "send" || c.op == "edit") last_text = c.text;
  EXPECT_FALSE(adapter->calls_of("send").empty()) << "a placeholder is posted first";
  EXPECT_TRUE(last_text == "\u26a0\ufe0f Agent process exited unexpectedly\n\npartial" ||
              last_text == "\u26a0\ufe0f Agent process died\n\npartial")
      << ::testing::PrintToString(calls);
  EXPECT_EQ(count("session/prompt"), 1u) << "text was shown, so the turn is not run again";
}

TEST_F(RouterTargetTest, TheNextMessageAfterACrashRestoresTheSessionAndIsAnswered) {
  start_pool(object{{"session/prompt", array{testing::agent_chunk("partial"), sleep_ms(100), exit_with(3)}}},
             object{{"session/prompt", answer("answer after the crash")}});
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    EXPECT_FALSE(failure) << base::error_from(failure).one_line();
  });
  ASSERT_EQ(adapter->calls_of("send").size(), 1u);
  // Clears the adapter's record, so the list below holds the second turn alone. The agents' method
  // log is not cleared, hence 2 prompts over both turns.
  adapter->reset();
  run([&]() -> asio::awaitable<void> {
    auto failure = co_await turn(router_target(router));
    EXPECT_FALSE(failure) << base::error_from(failure).one_line();
  });
  EXPECT_EQ(adapter->calls_of("send"), (std::vector<Call>{{"send", "c1", "answer after the crash"}}));
  EXPECT_EQ(count("session/load"), 1u) << "the new agent resumed the saved session";
  EXPECT_EQ(count("session/prompt"), 2u);
}

}  // namespace
}  // namespace velmar::core::dispatch

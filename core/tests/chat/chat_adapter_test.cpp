/*
 * Checks the behaviour an adapter inherits when it supplies only the required operations, along
 * with conversation keys, the recognition of a lost session, and the cell that holds a shard
 * messenger. The fixture runs each coroutine to its end and then compares the recording adapter's
 * log, in order, with the calls the defaults should have made. Message ids come from the length of
 * that log, so "m1" is the id of a post that was the first call recorded. Failures are set on the
 * adapter before the call that should meet them.
 */
#include "core/src/chat/chat_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "core/src/chat/shard_messenger.hpp"
#include "core/tests/chat/recording_adapter.hpp"

namespace velmar::core::chat {
namespace {

namespace json = boost::json;
using testing::Call;
using testing::RecordingAdapter;

const ChannelRef kChannel{"test", "c1", std::nullopt, std::nullopt, std::nullopt};

class DefaultsTest : public ::testing::Test {
 protected:
  // Blocks until the coroutine ends and returns its value; an exception thrown inside comes out
  // here, which is what lets EXPECT_THROW and the catch blocks below see it.
  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return rt.block_on(std::move(body));
  }
  base::async::Runtime rt{1};
  // New for each test, so the log starts empty and the message ids start again at m1.
  std::shared_ptr<RecordingAdapter> adapter = std::make_shared<RecordingAdapter>();
};

TEST_F(DefaultsTest, FailAgentTurnSendsTextThenWarning) {
  run(adapter->fail_agent_turn(kChannel, "", "E", std::nullopt));
  run(adapter->fail_agent_turn(kChannel, "partial answer", "boom", json::value("data")));
  // The warning is set off by a blank line even when there is no partial answer. The JSON data
  // given to the second call does not show in the message.
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{{"send", "c1", "\n\n\u26a0\ufe0f E"},
                                                 {"send", "c1", "partial answer\n\n\u26a0\ufe0f boom"}}));

  // Makes just the next send fail; the default must pass that error on to its caller.
  adapter->fail_sends = 1;
  EXPECT_THROW(run(adapter->fail_agent_turn(kChannel, "x", "y", std::nullopt)), base::Error);
}

TEST_F(DefaultsTest, DeleteLeavesZeroWidthSpace) {
  MessageRef m{kChannel, "m9"};
  run(adapter->delete_message(m));
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{{"edit", "m9", "\u200b"}}));
  // U+200B takes three bytes in UTF-8, so this shows that nothing else was put into the message.
  EXPECT_EQ(adapter->calls()[0].text.size(), 3u);  // the one character U+200B
}

TEST_F(DefaultsTest, StreamBeginPostsEllipsisAndTheRestEdits) {
  MessageRef m = run(adapter->stream_begin(kChannel, StreamRecipient{"u", "t"}));
  EXPECT_EQ(m.message_id, "m1");
  EXPECT_EQ(m.channel, kChannel);
  // Each append carries the whole text so far and not only the new part: the edits below replace
  // the message with "Hel" and then "Hello".
  run(adapter->stream_append(m, "Hel"));
  run(adapter->stream_finish(m, "Hello"));
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{{"send", "c1", "\u2026"}, {"edit", "m1", "Hel"}, {"edit", "m1", "Hello"}}));

  adapter->fail_sends = 1;
  try {
    run(adapter->stream_begin(kChannel, std::nullopt));
    ADD_FAILURE() << "expected the post's error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "send refused");
  }
}

TEST_F(DefaultsTest, ReplyAndTerminalMessagesAreOrdinaryPosts) {
  // The id of the message replied to is dropped by the default, as is the stop reason in the next
  // call; neither shows up in the log.
  MessageRef a = run(adapter->send_message_with_reply(kChannel, "hi", "m42"));
  MessageRef b = run(adapter->send_terminal_message(kChannel, "end", std::string("end_turn")));
  EXPECT_EQ(a.message_id, "m1");
  EXPECT_EQ(b.message_id, "m2");
  EXPECT_EQ(adapter->calls(), (std::vector<Call>{{"send", "c1", "hi"}, {"send", "c1", "end"}}));
}

TEST_F(DefaultsTest, QuietDefaultsMakeNoCalls) {
  // The default returns the requested name although it renames nothing, which is why support is
  // reported separately.
  EXPECT_EQ(run(adapter->rename_thread(kChannel, "New name")), "New name");
  EXPECT_FALSE(adapter->supports_thread_rename());
  run(adapter->set_status(kChannel, "Thinking\u2026"));
  run(adapter->forward_agent_update(kChannel, json::object{{"sessionUpdate", "plan"}}));
  ChannelRef other{"elsewhere", "zz", std::string("t"), std::nullopt, std::nullopt};
  EXPECT_FALSE(run(adapter->agent_permission_relay_required(other)));
  EXPECT_TRUE(adapter->calls().empty());

  EXPECT_FALSE(adapter->uses_native_streaming(false));
  EXPECT_FALSE(adapter->uses_native_streaming(true));
  EXPECT_FALSE(adapter->uses_assistant_status());
  EXPECT_FALSE(adapter->renders_native_tables("slack"));
  EXPECT_TRUE(adapter->show_streaming_placeholder());
}

TEST_F(DefaultsTest, PermissionDefaultAnswersAutomaticallyUnlessRelayRequired) {
  struct Case {
    const char* params;
    const char* answer;
  };
  // A one-time approval is chosen wherever it stands in the list, even after allow_always. If
  // there is nothing to allow, the answer is cancelled. Answers are compared as parsed JSON, so
  // the order of keys does not matter.
  const Case cases[] = {
      {R"({"options":[{"kind":"reject_once","optionId":"no"},{"kind":"allow_once","optionId":"once"}]})",
       R"({"outcome":{"optionId":"once","outcome":"selected"}})"},
      {R"({"options":[{"kind":"allow_always","optionId":"always"},{"kind":"allow_once","optionId":"once"}]})",
       R"({"outcome":{"optionId":"once","outcome":"selected"}})"},
      // Nothing offered: no id is invented.
      {R"({})", R"({"outcome":{"outcome":"cancelled"}})"},
      {R"({"options":[{"kind":"reject_always","optionId":"never"}]})", R"({"outcome":{"outcome":"cancelled"}})"},
  };
  for (const auto& c : cases) {
    json::value answer = run(adapter->request_agent_permission(kChannel, false, json::parse(c.params)));
    EXPECT_EQ(answer, json::parse(c.answer)) << c.params;
  }

  // With the relay required, the same requests must all fail, including those the default could
  // have answered by itself.
  for (const auto& c : cases) {
    try {
      run(adapter->request_agent_permission(kChannel, true, json::parse(c.params)));
      ADD_FAILURE() << "expected a failure for " << c.params;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "permission relay was required at turn start but is unavailable");
    }
  }
  EXPECT_TRUE(adapter->calls().empty());
}

TEST(ConversationKey, ThreadWinsOverChannel) {
  EXPECT_EQ((ChannelRef{"slack", "C1", std::nullopt, std::nullopt, std::nullopt}.conversation_key()), "slack:C1");
  EXPECT_EQ((ChannelRef{"slack", "C1", std::string("171.2"), std::nullopt, std::nullopt}.conversation_key()),
            "slack:171.2");
}

TEST(SessionGoneTest, RecognisedInsideAnErrorChain) {
  EXPECT_EQ(std::string(SessionGone().message()), "the agent no longer holds this session");

  // Runs f and returns what it threw as an exception_ptr, the form in which a catch handler passes
  // an error on; null if it threw nothing.
  auto thrown = [](auto&& f) -> std::exception_ptr {
    try {
      f();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  // Directly, wrapped with context twice, and nested in a standard exception.
  auto direct = thrown([] { throw SessionGone(); });
  auto chained = thrown([] { throw SessionGone().context("prompt turn failed").context("dispatch failed"); });
  auto nested = thrown([] {
    try {
      throw SessionGone();
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  });
  EXPECT_TRUE(is_session_gone(direct));
  EXPECT_TRUE(is_session_gone(chained));
  EXPECT_TRUE(is_session_gone(nested));
  // The chain has to survive the conversion to a base::Error as well.
  EXPECT_TRUE(is_session_gone(base::error_from(chained)));

  // Shares its outer context with the chained case above, so that wording alone must not count as
  // a lost session.
  auto other = thrown([] { throw base::Error("no connection for thread #abc").context("dispatch failed"); });
  EXPECT_FALSE(is_session_gone(other));
  // A null pointer and an exception outside the standard hierarchy both give false and must not
  // throw.
  EXPECT_FALSE(is_session_gone(std::exception_ptr()));
  EXPECT_FALSE(is_session_gone(thrown([] { throw 7; })));
}

struct CountingMessenger final : ShardMessenger {
  void set_presence(std::optional<std::string>) override { ++calls; }
  int calls = 0;
};

// The cell keeps the first messenger and does not keep it alive: the Discord
// client owns the handler that holds the cell.
TEST(ShardMessengerCell, KeepsTheFirstMessengerWithoutKeepingItAlive) {
  ShardMessengerCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto first = std::make_shared<CountingMessenger>();
  auto second = std::make_shared<CountingMessenger>();
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(second)) << "the first value stays";
  ASSERT_EQ(cell.get(), first);
  cell.get()->set_presence("busy");
  EXPECT_EQ(first->calls, 1);
  // The weak pointer tells whether anyone still owns the messenger once the test drops its own
  // reference. The pointers returned by get() above were temporaries and are already gone.
  std::weak_ptr<CountingMessenger> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired()) << "the cell holds its messenger strongly (a cycle with the client)";
  EXPECT_EQ(cell.get(), nullptr);
  // The cell remembers that it was set, not whether its messenger still lives, so get() stays null
  // from here on.
  EXPECT_FALSE(cell.set(second)) << "a messenger that is gone is not replaced";
}

}  // namespace
}  // namespace velmar::core::chat

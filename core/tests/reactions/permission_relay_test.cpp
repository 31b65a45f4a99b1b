/*
 * Checks how permission requests from an agent are put to the chat adapter and answered, and which
 * messages count as belonging to a session or prompt. The relay tests feed one line at a time to
 * the handler, then compare the adapter's recorded calls with the line that the agent reads back.
 * One test runs many answers alongside other writes on the same connection to show that lines stay
 * whole. The scoping tests are tables over plain functions and need neither agent nor runtime.
 */
#include "core/src/reactions/permission_relay.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/this_coro.hpp>

#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "core/tests/reactions/test_support.hpp"

namespace velmar::core::reactions {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::message;
using testing::on_workers;
using testing::PipeAgent;
using testing::RelayAdapter;

const chat::ChannelRef kRelayChannel{"acp", "c1", std::nullopt, std::nullopt, std::nullopt};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { base::log::set_capture(&log_lines); }
  void TearDown() override { base::log::set_capture(nullptr); }

  // Returns the handler's verdict: true means that the message was a permission request and is
  // dealt with, even if it was ignored, cancelled or could not be answered. The locals outlive the
  // coroutine because on_workers waits for its result.
  bool handle(std::string_view line, bool relay_required = false) {
    auto m = message(line);
    AgentInput input(*agent.conn);
    return on_workers(rt, handle_permission_request(adapter, kRelayChannel, input, m, relay_required));
  }
  bool logged(std::string_view text) const {
    for (auto& l : log_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // The agent uses this runtime's executor, so the runtime is declared before it and destroyed
  // after it.
  base::async::Runtime rt{2};
  PipeAgent agent{rt.executor()};
  std::shared_ptr<RelayAdapter> adapter = std::make_shared<RelayAdapter>();
  std::vector<std::string> log_lines;
};

TEST_F(RelayTest, AnswerEchoesTheIdWithItsType) {
  // A fragment without outer braces, to be spliced into both requests. The reject option comes
  // first, so the answer "ok" shows that the choice goes by kind and not by position.
  const char* offer = R"("params":{"sessionId":"s1","options":[{"kind":"reject_once","optionId":"no"},{"kind":"allow_once","optionId":"ok"}]})";
  EXPECT_TRUE(handle(std::string(R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission",)") + offer + "}"));
  EXPECT_EQ(agent.read_line(), R"({"jsonrpc":"2.0","id":7,"result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
  EXPECT_TRUE(handle(std::string(R"({"jsonrpc":"2.0","id":"p-1","method":"session/request_permission",)") + offer + "}"));
  EXPECT_EQ(agent.read_line(),
            R"({"jsonrpc":"2.0","id":"p-1","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})");
  // The adapter saw the params unchanged.
  ASSERT_EQ(adapter->calls_of("permission").size(), 2u);
  // Compared as parsed values, so the order of keys does not matter.
  EXPECT_EQ(json::parse(adapter->calls_of("permission")[0].text), json::parse(std::string("{") + offer + "}").at("params"));
}

TEST_F(RelayTest, RequestWithoutParamsIsAskedWithAnEmptyObject) {
  adapter->answer = [](const json::value&) { return json::value(json::object{{"outcome", json::object{{"outcome", "selected"}, {"optionId", "x"}}}}); };
  EXPECT_TRUE(handle(R"({"id":3,"method":"session/request_permission"})"));
  // A missing params member reaches the adapter as an empty object, not as null.
  EXPECT_EQ(adapter->calls_of("permission").at(0).text, "{}");
  // The adapter's answer is passed through (written with sorted keys).
  EXPECT_EQ(agent.read_line(), R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"optionId":"x","outcome":"selected"}}})");
}

TEST_F(RelayTest, AdapterFailureCancelsTheToolUse) {
  // The exception must not leave the handler: the agent is waiting for a reply to id 7, so the
  // failure is turned into a cancelled outcome.
  adapter->answer = [](const json::value&) -> json::value { throw base::Error("client went away"); };
  EXPECT_TRUE(handle(R"({"id":7,"method":"session/request_permission","params":{"options":[{"kind":"allow_always","optionId":"y"}]}})"));
  // Compares raw bytes, so the newline that ends the message is checked as well.
  EXPECT_EQ(agent.pending_bytes(10s), "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"outcome\":{\"outcome\":\"cancelled\"}}}\n");
  EXPECT_TRUE(logged("agent permission relay failed; cancelling tool use"));
  EXPECT_TRUE(logged("client went away"));

  // The default adapters fail the same way when a relay was required.
  adapter->answer = nullptr;
  // With the flag false, the same default answer picks an allow option, as in the first test. With
  // true it fails, and id 8 is cancelled although allow_always was on offer.
  EXPECT_TRUE(handle(R"({"id":8,"method":"session/request_permission","params":{"options":[{"kind":"allow_always","optionId":"y"}]}})", true));
  EXPECT_EQ(agent.read_line(), R"({"jsonrpc":"2.0","id":8,"result":{"outcome":{"outcome":"cancelled"}}})");
  EXPECT_TRUE(logged("permission relay was required at turn start but is unavailable"));
}

TEST_F(RelayTest, OtherMessagesAndRequestsWithoutIdGetNoAnswer) {
  // False tells the caller that the message is not a permission request and still needs handling.
  EXPECT_FALSE(handle(R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"plan"}}})"));
  EXPECT_FALSE(handle(R"({"id":4,"result":{}})"));
  EXPECT_FALSE(logged("session/request_permission"));

  // Still true: the request is used up, but without an id there is nothing to address a reply to,
  // so the adapter is not asked either.
  EXPECT_TRUE(handle(R"({"method":"session/request_permission","params":{"sessionId":"s1"}})"));
  EXPECT_TRUE(logged("agent emitted session/request_permission without an id; ignoring invalid request"));
  EXPECT_TRUE(adapter->calls().empty());
  EXPECT_EQ(agent.read_line(100ms), std::nullopt);
}

TEST_F(RelayTest, UnwritableAnswerIsLogged) {
  // Closed before the request, so that writing the answer fails. The handler reports this in the
  // log and still returns true.
  agent.close_input();
  EXPECT_TRUE(handle(R"({"id":9,"method":"session/request_permission","params":{}})"));
  EXPECT_TRUE(logged("failed to return permission decision to agent"));
}

TEST_F(RelayTest, ConcurrentAnswersAndOtherWritesNeverInterleave) {
  // Long answers, so that a torn write would show.
  const std::string big(20000, 'y');
  // The pad makes each answer longer than 20,000 bytes. It reaches the agent because the adapter's
  // value is passed through whole.
  adapter->answer = [&](const json::value& p) {
    return json::value(json::object{{"outcome", json::object{{"outcome", "selected"}, {"optionId", p.at("n")}}}, {"pad", big}});
  };
  constexpr int kAnswers = 40, kOthers = 40;
  // The lambda's captures live in the closure object, not in the coroutine frame. It is therefore
  // a named local, which stays alive while on_workers waits.
  auto body = [&]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    base::async::TaskSet tasks(ex);
    AgentInput input(*agent.conn);
    for (int i = 0; i < kAnswers; ++i) {
      // Captures nothing and takes its arguments by value: the closure is gone at the end of the
      // iteration, while the spawned task may still be running.
      auto one = [](std::shared_ptr<RelayAdapter> a, AgentInput in, int n) -> boost::asio::awaitable<void> {
        auto m = message(R"({"id":)" + std::to_string(n) + R"(,"method":"session/request_permission","params":{"n":")" +
                         std::to_string(n) + R"("}})");
        co_await handle_permission_request(a, kRelayChannel, in, m, false);
      };
      tasks.spawn(one(adapter, input, i), "answer");
    }
    for (int i = 0; i < kOthers; ++i) {
      // These lines go straight through the connection, not through AgentInput, so the test covers
      // both ways of writing to the agent.
      auto other = [](std::shared_ptr<acp::AcpConnection> c, std::string line) -> boost::asio::awaitable<void> {
        co_await c->send_raw(line);
      };
      tasks.spawn(other(agent.conn, R"({"jsonrpc":"2.0","method":"session/cancel","params":{"pad":")" + big + R"("}})"),
                  "cancel");
    }
    // Waits for all 80 tasks, which use the adapter and the test's locals.
    co_await tasks.join();
  };
  // Must read while the tasks write: 80 lines of over 20,000 bytes make more than 1.6 MB, far more
  // than a pipe usually holds, so without a reader the writers would stall.
  std::thread reader([&] {
    std::size_t answers = 0, others = 0;
    while (answers + others < kAnswers + kOthers) {
      auto line = agent.read_line();
      if (!line) break;
      // The error code keeps a torn line from throwing; an exception that leaves a thread function
      // ends the process.
      boost::system::error_code ec;
      auto v = json::parse(*line, ec);
      if (ec || !v.is_object()) {
        ADD_FAILURE() << "torn line: " << line->substr(0, 80);
        break;
      }
      (v.as_object().contains("result") ? answers : others)++;
    }
    // After an early break the counts fall short, so lost lines fail here too.
    EXPECT_EQ(answers, std::size_t(kAnswers));
    EXPECT_EQ(others, std::size_t(kOthers));
  });
  on_workers(rt, body());
  // The thread uses locals by reference and has to end before they do.
  reader.join();
}

TEST(SessionScoping, PermissionRequestsBelongToTheirSession) {
  struct Case {
    const char* line;
    bool for_session;
  };
  // A match needs the right method, an id of any type and a sessionId that is exactly the string
  // "s1". The number 1 and "S1" both fail, and so does a request without params.
  const Case cases[] = {
      {R"({"id":1,"method":"session/request_permission","params":{"sessionId":"s1"}})", true},
      {R"({"id":"a","method":"session/request_permission","params":{"sessionId":"s1","options":[]}})", true},
      {R"({"id":1,"method":"session/request_permission","params":{"sessionId":"s2"}})", false},
      {R"({"id":1,"method":"session/request_permission","params":{"sessionId":1}})", false},
      {R"({"id":1,"method":"session/request_permission","params":{"sessionId":"S1"}})", false},
      {R"({"id":1,"method":"session/request_permission","params":{}})", false},
      {R"({"id":1,"method":"session/request_permission"})", false},
      {R"({"method":"session/request_permission","params":{"sessionId":"s1"}})", false},
      {R"({"id":1,"method":"fs/read_text_file","params":{"sessionId":"s1"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_permission_for_session(message(c.line), "s1"), c.for_session) << c.line;
}

TEST(SessionScoping, IdleRouteStartsTheWaitOnlyWhenScoped) {
  struct Case {
    const char* line;
    IdleRoute route;
  };
  // NotScoped is kept for permission requests that lack an id or the right session. Other methods
  // and responses are NotPermission, even when the sessionId matches.
  const Case cases[] = {
      {R"({"id":1,"method":"session/request_permission","params":{"sessionId":"s1"}})", IdleRoute::Scoped},
      {R"({"method":"session/request_permission","params":{"sessionId":"s1"}})", IdleRoute::NotScoped},
      {R"({"id":1,"method":"session/request_permission"})", IdleRoute::NotScoped},
      {R"({"id":1,"method":"session/request_permission","params":{"sessionId":"s2"}})", IdleRoute::NotScoped},
      {R"({"method":"session/update","params":{"sessionId":"s1"}})", IdleRoute::NotPermission},
      {R"({"id":5,"result":null})", IdleRoute::NotPermission},
  };
  for (const auto& c : cases) {
    // New for each case, since a wait started by a Scoped line would otherwise carry over to the
    // next one.
    acp::SessionActivity activity;
    EXPECT_EQ(route_idle_permission(message(c.line), "s1", activity), c.route) << c.line;
    const bool waiting = activity.wait_phase().at("phase").as_string() == "agent_permission_wait";
    // Routing has a side effect: a Scoped result has already put the activity into the permission
    // wait. The other two must leave it alone.
    EXPECT_EQ(waiting, c.route == IdleRoute::Scoped) << c.line;
  }
}

TEST(SessionScoping, CurrentPromptActivity) {
  struct Case {
    const char* line;
    bool current;
  };
  // The prompt has the number 12 as its id, so the string "12" does not match. A response is
  // matched by id, while requests and updates go by session: the permission request with id 2
  // counts because it names s1. Not every update of the session counts, as
  // available_commands_update shows.
  const Case cases[] = {
      // The prompt's response, even without params or result.
      {R"({"id":12})", true},
      {R"({"id":12,"result":{"stopReason":"end_turn"}})", true},
      {R"({"id":12,"error":{"code":-32603,"message":"Internal error"}})", true},
      {R"({"id":13,"result":{}})", false},
      {R"({"id":"12","result":{}})", false},
      // An agent request that happens to carry the prompt's id is not its answer.
      {R"({"id":12,"method":"fs/read_text_file","params":{"sessionId":"s1"}})", false},
      {R"({"id":12,"method":"session/request_permission","params":{"sessionId":"s2"}})", false},
      {R"({"id":2,"method":"session/request_permission","params":{"sessionId":"s1"}})", true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})", true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})", true},
      {R"({"method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"available_commands_update"}}})", false},
      {R"({"method":"session/update","params":{"sessionId":"s2","update":{"sessionUpdate":"plan"}}})", false},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan"}}})", false},
      {R"({"method":"x/unknown","params":{"sessionId":"s1"}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_current_prompt_activity(message(c.line), 12, "s1"), c.current) << c.line;
}

}  // namespace
}  // namespace velmar::core::reactions

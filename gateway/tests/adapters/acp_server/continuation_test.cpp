// Automatic continuation in process: a background task that completes
// after its turn brings one continuation prompt, whose output reaches the
// attached client; a continuation stopped at its limit leaves the session
// promptable; a client that leaves during one leaves no sink. The
// automation runs on a manual clock, so its polls and its 600 s limit pass
// in milliseconds.
#include <gtest/gtest.h>

#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/tests/adapters/acp_server/broker.hpp"
#include "test/support/env.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using namespace testing;

const std::string kSpawned = R"({"sessionUpdate":"async_task_spawned","asyncTaskId":"job-1"})";
const std::string kCompleted = R"({"sessionUpdate":"async_task_state_update","asyncTaskId":"job-1","state":"completed"})";
const std::string kChunk =
    R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"picked up the job"}})";

struct ContinuationFixture : ::testing::Test {
  test::ScopedEnv mcp{"VELMAR_ACP_MCP_SERVERS", std::string("1")};
  base::time::ManualClock clock;
  base::async::Runtime side{1};  // the continuation tasks
  std::unique_ptr<Broker> b;
  std::unique_ptr<Client> c;
  std::string session;
  std::string channel;
  json::value turn_event;

  void SetUp() override {
    b = std::make_unique<Broker>(Broker::Options{true, [this](lib::AppState& app, AcpEndpoint&) {
      app.automation = std::make_shared<lib::SessionAutomation>(side.executor(), clock);
      app.session_state_hook = [](std::string) -> asio::awaitable<json::object> {
        co_return json::object{{"state", "idle"}};
      };
    }});
    c = std::make_unique<Client>(*b);
    c->initialize();
    session = c->new_session(json::parse(R"({"cwd":"/tmp","mcpServers":[],"_meta":{"tarkel-ext/runtimeAuthority":2}})"));
    channel = channel_of(session);
    // A turn that starts a task and ends; the task completes afterwards.
    b->script("go", {say("agent_update", kSpawned), say(std::nullopt, "started")});
    const auto answer = c->answer_of(c->prompt(session, "go"));
    ASSERT_EQ(answer.at("result").at("stopReason"), "end_turn") << answer;
    turn_event = b->event_for(channel);
  }
  void TearDown() override {
    if (c) c->close();
    b->wait_for_no_connections();
    // The continuation tasks end before the broker and their runtime go.
    side.block_on(b->app->automation->shutdown());
  }

  std::string continuation_text() const { return session_automation::continuation_prompt({"job-1:completed"}); }
  // Moves the clock on in polls until `ready`.
  bool advance_until(const std::function<bool()>& ready, std::chrono::milliseconds step = 250ms) {
    return test::eventually(
        [&] {
          if (ready()) return true;
          clock.advance(step);
          return false;
        },
        10s, 2ms);
  }
  std::size_t continuation_events() {
    std::size_t n = 0;
    for (const auto& e : b->events_seen()) {
      n += e.at("event_type") == "message" && e.at("channel").at("id") == json::value(channel) &&
           e.at("content").at("text") == json::value(continuation_text());
    }
    return n;
  }
  json::value continuation_event() {
    for (const auto& e : b->events_seen()) {
      if (e.at("event_type") == "message" && e.at("content").at("text") == json::value(continuation_text())) return e;
    }
    return nullptr;
  }
  // The client's frames until one passes `done` (at most `limit` frames).
  std::vector<json::value> frames_until(const std::function<bool(const json::value&)>& done, std::size_t limit = 50) {
    std::vector<json::value> frames;
    while (frames.size() < limit) {
      auto f = c->next();
      if (f.is_null()) break;
      frames.push_back(f);
      if (done(f)) break;
    }
    return frames;
  }
  std::optional<std::string> sink_outgoing_state() {
    std::lock_guard lock(b->registry->mutex);
    const auto it = b->registry->sinks.find(channel);
    if (it == b->registry->sinks.end()) return std::nullopt;
    return std::string(it->second.idle() ? "idle" : "active");
  }
};

bool is_chunk(const json::value& f, std::string_view text) {
  const auto* o = f.if_object();
  if (!o || !o->contains("method") || o->at("method") != "session/update") return false;
  const auto& u = f.at("params").at("update");
  return u.at("sessionUpdate") == "agent_message_chunk" && u.at("content").at("text") == json::value(text);
}

std::size_t count_lines(const LogCapture& log, std::string_view needle, std::string_view also = "") {
  std::size_t n = 0;
  const auto count = base::log::captured_count();
  for (std::size_t i = 0; i < count && i < log.lines.size(); ++i) {
    const auto& l = log.lines[i];
    n += l.find(needle) != std::string::npos && (also.empty() || l.find(also) != std::string::npos);
  }
  return n;
}

TEST_F(ContinuationFixture, ACompletedTaskBringsOneContinuationWhoseOutputReachesTheClient) {
  b->script(continuation_text(), {say("agent_update", kChunk), say(std::nullopt, "picked up the job")});
  b->reply(turn_event, say("agent_update", kCompleted));
  ASSERT_TRUE(advance_until([&] { return continuation_events() == 1; })) << "no continuation prompt";
  const auto event = continuation_event();
  EXPECT_EQ(event.at("channel").at("id"), json::value(channel));
  const auto frames = frames_until([](const json::value& f) { return is_chunk(f, "picked up the job"); });
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(is_chunk(frames.back(), "picked up the job")) << json::value_from(frames);
  // The record empties and its task ends; no second prompt comes.
  const auto& automation = *b->app->automation;
  EXPECT_TRUE(advance_until([&] { return automation.snapshot(channel).at("running") == false; }));
  for (int i = 0; i < 20; ++i) clock.advance(250ms);
  EXPECT_EQ(continuation_events(), 1u);
  EXPECT_EQ(automation.snapshot(channel),
            json::parse(R"({"blockedOn":null,"error":null,"pending":[],"running":false})"));
  // The continuation's response went to nobody: the client's next frame is
  // the answer to its own request.
  const auto id = c->request("_velmar/session/state", json::object{{"sessionId", session}});
  std::vector<json::value> before;
  (void)c->answer_of(id, &before);
  for (const auto& f : before) {
    const auto* o = f.if_object();
    EXPECT_FALSE(o && o->contains("id") && o->at("id").is_string() &&
                 std::string_view(o->at("id").as_string()).starts_with("runtime_resume_"))
        << f;
  }
  // The session's sink leads to the client again: an update between turns
  // reaches it.
  EXPECT_EQ(sink_outgoing_state(), "idle");
  b->reply(turn_event, say("agent_update", kChunk));
  const auto later = frames_until([](const json::value& f) { return is_chunk(f, "picked up the job"); }, 5);
  EXPECT_TRUE(!later.empty() && is_chunk(later.back(), "picked up the job")) << "the client's channel was not put back";
}

// The limit tells the turn to stop and gives it 15 s for its own end; a
// turn that does not end is aborted. Either way the session takes prompts.
struct LimitRow {
  const char* fault;
  bool streams_after_cancel;
};
void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.fault; }
class ContinuationAtItsLimit : public ContinuationFixture, public ::testing::WithParamInterface<LimitRow> {};

TEST_P(ContinuationAtItsLimit, LeavesTheSessionPromptable) {
  const auto& row = GetParam();
  SCOPED_TRACE(row.fault);
  LogCapture log;
  b->script(continuation_text(), {hold()});
  b->reply(turn_event, say("agent_update", kCompleted));
  ASSERT_TRUE(advance_until([&] { return continuation_events() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return sink_outgoing_state() == "active"; }));
  // Nine warnings, a minute apart; then the limit.
  ASSERT_TRUE(advance_until(
      [&] { return count_lines(log, "background continuation still waiting for the runtime") == 9; }, 1000ms));
  for (int i = 0; i < 60; ++i) {
    clock.advance(1000ms);
    std::this_thread::sleep_for(1ms);
  }
  if (row.streams_after_cancel) {
    // The next chunk wakes the turn, which sees the cancel and ends itself
    // within the 15 s it is given.
    ASSERT_TRUE(test::eventually([&] {
      b->reply(continuation_event(), say("agent_update", kChunk));
      return sink_outgoing_state() == "idle";
    })) << "the turn did not end through its own steps";
  }
  ASSERT_TRUE(advance_until(
      [&] { return count_lines(log, "background continuation timed out waiting for the runtime") == 1; }, 1000ms));
  const std::string redacted = "channel=" + redact_id(channel);
  for (int secs = 60; secs <= 540; secs += 60) {
    EXPECT_EQ(count_lines(log, "elapsed_secs=" + std::to_string(secs) + " ", "timeout_secs=600"), 1u) << secs;
  }
  EXPECT_EQ(count_lines(log, "background continuation still waiting for the runtime", redacted), 9u);
  EXPECT_EQ(count_lines(log, "background continuation timed out waiting for the runtime", "timeout_secs=600"), 1u);
  EXPECT_EQ(count_lines(log, "background continuation timed out waiting for the runtime", redacted), 1u);
  EXPECT_EQ(b->app->automation->snapshot(channel).at("error"), "Continuation timed out waiting for the runtime");
  EXPECT_EQ(b->app->automation->snapshot(channel).at("pending"), json::array{"job-1:completed"})
      << "the items stay for the next try";
  // The session takes a user prompt at once.
  b->script("after", {say(std::nullopt, "fine")});
  const auto answer = c->answer_of(c->prompt(session, "after"));
  EXPECT_EQ(answer.at("result").at("stopReason"), "end_turn") << answer;
}

INSTANTIATE_TEST_SUITE_P(Rows, ContinuationAtItsLimit,
                         ::testing::Values(LimitRow{"a turn dropped at the limit keeps the sink active", false},
                                           LimitRow{"a turn that ends by itself after the cancel lost", true}));

TEST_F(ContinuationFixture, AClientThatLeavesDuringAContinuationLeavesNoSink) {
  b->script(continuation_text(), {hold(), say(std::nullopt, "done")});
  b->reply(turn_event, say("agent_update", kCompleted));
  ASSERT_TRUE(advance_until([&] { return continuation_events() == 1; }));
  ASSERT_TRUE(test::eventually([&] { return sink_outgoing_state() == "active"; }));
  c->close();
  c.reset();
  b->wait_for_no_connections();
  EXPECT_EQ(sink_outgoing_state(), "active") << "the continuation's turn keeps its sink while it runs";
  b->release();
  EXPECT_TRUE(test::eventually([&] { return !sink_outgoing_state(); })) << "sink left: " << *sink_outgoing_state();
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

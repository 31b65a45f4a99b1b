// The session methods over a real connection: cancel (the event path and
// the agent's own), resume and its sink, close, and the configuration
// requests that go to the pool and come back.
#include <malloc.h>

#include <chrono>
#include <deque>
#include <iostream>

#include <gtest/gtest.h>

#include "base/crypto/random.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/tests/adapters/acp_server/broker.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using namespace testing;

// The liveness question a resume puts to the pool, once it is asked.
std::optional<lib::AliveRequest> next_alive_request(base::async::BoundedChannel<lib::AliveRequest>& alive_tx) {
  // Polls until a request arrives and takes it off the queue, so each question can be answered
  // once. The outcome of the polling is dropped because an empty result already tells the caller
  // that none came.
  std::optional<lib::AliveRequest> asked;
  (void)test::eventually([&] {
    asked = alive_tx.try_receive();
    return asked.has_value();
  });
  return asked;
}

TEST(AcpSessions, CancelPublishesACancelEventThatEndsTheTurnThroughTheAgent) {
  auto [cancel_tx, cancel_rx] = lib::AcpPoolCancel::create();
  // The sending half goes to the broker's state and the receiving half stays here, so the test can
  // show that nothing took the direct way to the pool.
  Broker b(Broker::Options{true, [tx = cancel_tx](lib::AppState& app, AcpEndpoint&) { app.pool_cancel = tx; }});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  const auto channel = channel_of(session);
  // The agent side holds the turn after its first words until a cancel arrives. The turn can thus
  // end only by the cancel having travelled through the agent.
  b.script("work", {say("edit_message", "start"), until_cancel(), say("finish_turn:cancelled", "start")});
  const auto id = c.prompt(session, "work");
  // Waiting for the first chunk makes sure that the turn is running before any cancel is sent.
  EXPECT_EQ(streamed_text({c.next()}), "start");
  // An open permission request put in by hand: the refused call must leave it pending, and the
  // accepted notification must settle it.
  b.app->session_requests->insert_wait(channel, "w1", json::object{{"kind", "permission"}});

  // With an id it is refused and nothing is cancelled.
  EXPECT_EQ(c.call("session/cancel", json::parse(R"({"sessionId":")" + session + R"("})")).at("error"),
            error_of(-32600, "session/cancel is a notification and must not carry an id"));
  EXPECT_EQ(b.app->session_requests->pending(channel).size(), 1u);
  c.notify("session/cancel", json::parse(R"({"sessionId":")" + session + R"("})"));
  // A notification has no answer of its own, so the prompt's answer is what the test waits for
  // before it looks at the session's state.
  EXPECT_EQ(c.answer_of(id).at("result").at("stopReason"), "cancelled");
  EXPECT_TRUE(b.app->session_requests->pending(channel).empty()) << "the session's open waits are decided";
  EXPECT_TRUE(b.app->session_requests->is_closed(channel));

  json::value cancel_event;
  for (const auto& e : b.events_seen()) {
    if (e.at("event_type") == "session_cancel") cancel_event = e;
  }
  // Stops here if no cancel event was seen, since the at() calls below would throw on a null
  // value.
  ASSERT_TRUE(cancel_event.is_object());
  EXPECT_EQ(cancel_event.at("platform"), "acp");
  EXPECT_EQ(cancel_event.at("channel").at("id"), channel.c_str());
  EXPECT_EQ(cancel_event.at("channel").at("type"), "dm");
  EXPECT_EQ(cancel_event.at("sender").at("id"), "acp_client");
  EXPECT_EQ(cancel_event.at("content").at("text"), "");
  EXPECT_TRUE(cancel_event.at("message_id").as_string().starts_with("acpcancel_"));
  EXPECT_TRUE(cancel_rx->drain().empty()) << "a delivered event needs no direct cancel";

  // Cancels of sessions this connection does not hold are ignored.
  c.notify("session/cancel", json::parse(R"({"sessionId":"sess_0b7f0d9e-3c1a-4f55-8e2d-7a6b5c4d3e2f"})"));
  c.notify("session/cancel", json::parse(R"({"sessionId":7})"));
  // An unknown method, sent for its answer: the round trip gives the two ignored notifications
  // time to be handled before the events are counted.
  EXPECT_EQ(c.call("x/none", json::object()).at("error").at("code"), -32601);
  std::size_t cancels = 0;
  for (const auto& e : b.events_seen()) cancels += e.at("event_type") == "session_cancel";
  EXPECT_EQ(cancels, 1u);
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpSessions, ACancelNobodyHearsGoesToThePoolQueue) {
  auto [cancel_tx, cancel_rx] = lib::AcpPoolCancel::create();
  // With false here the cancel event finds no agent, and the channel's key must turn up in the
  // pool's cancel queue instead. No prompt is needed: the session alone is enough to cancel.
  Broker b(Broker::Options{false, [tx = cancel_tx](lib::AppState& app, AcpEndpoint&) { app.pool_cancel = tx; }});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  // Set up before the notification, or the message could be logged before anyone captures it.
  LogCapture log;
  c.notify("session/cancel", json::parse(R"({"sessionId":")" + session + R"("})"));
  ASSERT_TRUE(test::eventually([&] { return log.has("ACP: cancel could not reach agent backend"); }));
  // The pool knows a session by "acp:" followed by its channel id, not by the session id the
  // client uses.
  EXPECT_EQ(cancel_rx->drain(), std::vector<std::string>{"acp:" + channel_of(session)});
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpSessions, WithTheAgentsOwnCancelTheDriverSendsIt) {
  // The hook is called from the broker's side while the test reads from its own thread, hence the
  // mutex; the shared pointer keeps the record alive as long as the hook that captured it.
  struct Calls {
    std::mutex mu;
    std::vector<std::string> channels;
  };
  auto calls = std::make_shared<Calls>();
  Broker b(Broker::Options{true, [calls](lib::AppState& app, AcpEndpoint&) {
                             // With a cancel hook installed the driver calls it and publishes no
                             // session_cancel event, which the loop over the events below checks.
                             // The empty result lets the cancellation finish with the outcome
                             // "cancelled".
                             app.cancel_hook = [calls](std::string channel) -> asio::awaitable<std::optional<std::string>> {
                               std::lock_guard lock(calls->mu);
                               calls->channels.push_back(std::move(channel));
                               co_return std::nullopt;
                             };
                           }});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  const auto channel = channel_of(session);
  const auto id = c.prompt(session, "long");
  // Kept so that the agent's answer can be sent by hand later. Nothing is scripted for "long", so
  // the turn stays open while the cancellation is carried out.
  const auto event = b.event_for(channel);
  b.app->session_requests->insert_wait(channel, "w1", json::object{{"kind", "permission"}});
  c.notify("session/cancel", json::parse(R"({"sessionId":")" + session + R"("})"));
  // No runtime state to watch: one cancel, and the cancellation is finished.
  ASSERT_TRUE(test::eventually([&] {
    return b.app->session_operations->snapshot(channel).at("lastOutcome") ==
           json::parse(R"({"result":{"stopReason":"cancelled"}})");
  }));
  {
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->channels, std::vector<std::string>{channel});
  }
  EXPECT_TRUE(b.app->session_requests->pending(channel).empty());
  for (const auto& e : b.events_seen()) EXPECT_NE(e.at("event_type"), "session_cancel");
  // The agent's answer ends the turn.
  b.reply(event, say("finish_turn:cancelled", ""));
  // The prompt is answered after the agent's own finish. The cancellation being recorded as
  // finished, checked above, is a separate step that comes first.
  EXPECT_EQ(c.answer_of(id).at("result").at("stopReason"), "cancelled");
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpSessions, AResumeTakesAnIdleSinkAndKeepsWhatItLeavesOut) {
  test::ScopedEnv on("VELMAR_ACP_MCP_SERVERS", "1");
  auto alive_tx = std::make_shared<base::async::BoundedChannel<lib::AliveRequest>>(64);
  Broker b(Broker::Options{true, [alive_tx](lib::AppState& app, AcpEndpoint& e) {
                             app.pool_alive_tx = alive_tx;
                             // How long a resume waits for the pool's word. The test must answer
                             // the first question within it, and the later resume that nobody
                             // answers goes on once it has run out.
                             e.timings.liveness_reply = 3000ms;
                           }});
  Client first(b);
  first.initialize();
  // The servers and the metadata are given on the first connection alone, which is what lets the
  // later prompts show whose table each turn reads.
  const auto session = first.new_session(json::parse(
      R"({"cwd":"/w","mcpServers":[{"type":"http","name":"docs","url":"http://d/mcp","headers":[]}],"_meta":{"k":"v"}})"));
  const auto channel = channel_of(session);
  // Remembered to tell the two clients apart: the sink's connection id must differ from it after
  // the second one's resume and equal it again after the first one's.
  const auto first_connection = find_reply_sink(*b.registry, channel)->connection_id;

  Client second(b);
  second.initialize();
  // The pool says whether the agent session is still alive (here it never answers).
  const auto resume = second.request("session/resume", json::parse(R"({"sessionId":")" + session + R"(","cwd":"/w"})"));
  // The resume was sent without waiting for its answer, because that answer depends on the reply
  // given here; a blocking call would wait out the liveness limit.
  const auto asked = next_alive_request(*alive_tx);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->key, "acp:" + channel);
  // The reply handle is weak: it yields nothing once the asking side has stopped waiting, so it
  // must be locked before use.
  if (auto reply = asked->reply.lock()) reply->send(true);
  const auto answer = second.answer_of(resume);
  EXPECT_EQ(answer.at("result").at("_meta"), json::parse(R"({"velmar-ext/sessionAlive":true})"));
  EXPECT_NE(find_reply_sink(*b.registry, channel)->connection_id, first_connection);

  // Between turns an agent update reaches the session's new client only.
  json::object fake_event;
  // No turn belongs to this event id. The reply finds the sink idle and goes straight to the
  // client as a session/update notification.
  fake_event["event_id"] = "evt_between";
  fake_event["channel"] = json::object{{"id", channel}};
  b.reply(fake_event, say("agent_update", R"({"sessionUpdate":"available_commands_update","availableCommands":[]})"));
  const auto update = second.next();
  EXPECT_EQ(update.at("params").at("update").at("sessionUpdate"), "available_commands_update");
  EXPECT_EQ(first.call("x/none", json::object()).at("error").at("code"), -32601) << "nothing went to the first";

  // What a session carries through lives in each connection's own table:
  // the second connection has none, the first keeps its own when its resume
  // leaves them out. (Nobody answers liveness now: the resume says nothing of it.)
  b.script("check", {say("send_message", "ok")});
  // The second client prompts first, so its event has index 0 on the channel and the first
  // client's later prompt has index 1.
  EXPECT_EQ(second.answer_of(second.prompt(session, "check")).at("result").at("stopReason"), "end_turn");
  const auto bare = b.event_for(channel, 0);
  EXPECT_FALSE(bare.at("channel").as_object().contains("mcp_servers")) << bare;
  EXPECT_FALSE(bare.at("channel").as_object().contains("session_meta")) << bare;
  const auto again = first.call("session/resume", json::parse(R"({"sessionId":")" + session + R"(","cwd":"/w"})"));
  EXPECT_FALSE(again.at("result").as_object().contains("_meta")) << again;
  EXPECT_EQ(find_reply_sink(*b.registry, channel)->connection_id, first_connection);
  EXPECT_EQ(first.answer_of(first.prompt(session, "check")).at("result").at("stopReason"), "end_turn");
  const auto kept = b.event_for(channel, 1);
  // The resume gave neither servers nor metadata, and the values from session/new are still sent:
  // leaving them out means keep, not clear.
  EXPECT_EQ(kept.at("channel").at("mcp_servers"), json::parse(R"([{"type":"http","name":"docs","url":"http://d/mcp","headers":[]}])"));
  EXPECT_EQ(kept.at("channel").at("session_meta"), json::parse(R"({"k":"v"})"));
  EXPECT_EQ(second.call("session/resume", json::parse(R"({"sessionId":"sess_nope","cwd":"/w"})")).at("error"),
            error_of(-32602, "Invalid sessionId: expected the form sess_<uuid>"));
  first.close();
  second.close();
  b.wait_for_no_connections();
}

// A resume of a session nobody here holds is told so; its first turn starts
// with the fresh-session notice as a chunk of its own (the answer's text is
// still sent whole after it) and answers that nothing was restored. Where
// the agent side starts anew as well, the notice goes out once.
TEST(AcpSessions, ASessionResumedWithNothingBehindItSaysSoOnItsFirstTurn) {
  auto alive_tx = std::make_shared<base::async::BoundedChannel<lib::AliveRequest>>(64);
  Broker b(Broker::Options{true, [alive_tx](lib::AppState& app, AcpEndpoint& e) {
                             app.pool_alive_tx = alive_tx;
                             e.timings.liveness_reply = 3000ms;
                           }});
  // Begins the first answer's text as well, so a client that joins the chunks reads "...starting
  // fresh..._", a blank line, then "Hi".
  const std::string notice = "\u26a0\ufe0f _Session expired, starting fresh..._\n\n";
  // The two line breaks at the end of the notice are cut off and written back as escapes, since a
  // raw line break is not allowed inside a JSON string and json::parse would refuse it.
  const std::string notice_chunk =
      R"({"_meta":{"velmar-ext/sessionRestored":false},"content":{"text":")" + notice.substr(0, notice.size() - 2) +
      R"(\n\n","type":"text"},"sessionUpdate":"agent_message_chunk"})";
  Client c(b);
  c.initialize();
  const auto resume_unknown = [&](const std::string& session) {
    const auto id = c.request("session/resume", json::parse(R"({"sessionId":")" + session + R"(","cwd":"/w"})"));
    const auto asked = next_alive_request(*alive_tx);
    EXPECT_TRUE(asked) << "the pool is asked whether the session lives";
    // Covers both a question that never came and one whose asker has gone. The expectation above
    // has then already failed, and the client's answer is still read.
    if (auto reply = asked ? asked->reply.lock() : nullptr) reply->send(false);
    return c.answer_of(id);
  };
  // In the first row the agent knows nothing of the lost conversation and the notice is added for
  // it. In the second the agent sends the same notice chunk and repeats it in its text. The client
  // must see the same result in both.
  const struct {
    const char* fault;
    std::vector<Step> steps;
  } rows[] = {
      {"a first turn that says nothing of the lost conversation", {say("send_message", "Hi")}},
      {"the notice sent twice when the agent side starts anew too",
       {say("agent_update", notice_chunk), say("send_message", notice + "Hi")}},
  };
  int n = 0;
  for (const auto& row : rows) {
    // A fresh id for each row: a session that already had its first turn would not be given the
    // notice again.
    const std::string session = "sess_" + base::crypto::uuid_v4();
    EXPECT_EQ(resume_unknown(session).at("result").at("_meta"), json::parse(R"({"velmar-ext/sessionAlive":false})"))
        << row.fault;
    // Both names use the same number, as n rises only after the second: "first 0" and "second 0",
    // then "first 1" and "second 1". No row can pick up another's script.
    const std::string first = "first " + std::to_string(n), second = "second " + std::to_string(n++);
    b.script(first, row.steps);
    std::vector<json::value> frames;
    auto answer = c.answer_of(c.prompt(session, first), &frames);
    ASSERT_FALSE(frames.empty()) << row.fault;
    EXPECT_EQ(frames.front().at("params").at("update"), json::parse(notice_chunk)) << row.fault;
    // Holds for both rows, so in the second one neither the agent's own notice chunk nor the
    // notice at the head of its text adds a second copy.
    EXPECT_EQ(streamed_text(frames), notice + "Hi") << row.fault;
    EXPECT_EQ(answer.at("result"), json::parse(R"({"_meta":{"velmar-ext/sessionRestored":false},"stopReason":"end_turn"})"))
        << row.fault;
    b.script(second, {say("send_message", "Again")});
    // Emptied so that the check below judges the second turn's frames alone.
    frames.clear();
    answer = c.answer_of(c.prompt(session, second), &frames);
    EXPECT_EQ(streamed_text(frames), "Again") << row.fault << ": only the first turn says it";
    EXPECT_EQ(answer.at("result"), json::parse(R"({"stopReason":"end_turn"})")) << row.fault;
  }
  // A session opened here and not prompted yet: the pool holds nothing of
  // it, but there was no conversation to lose.
  Client other(b);
  other.initialize();
  const auto opened = other.new_session();
  // The pool answers just as for a lost session, and the client is told so. The difference shows
  // at the first turn, which must carry neither the notice nor the sessionRestored mark.
  EXPECT_EQ(resume_unknown(opened).at("result").at("_meta"), json::parse(R"({"velmar-ext/sessionAlive":false})"));
  b.script("untouched", {say("send_message", "Hi")});
  std::vector<json::value> frames;
  const auto answer = c.answer_of(c.prompt(opened, "untouched"), &frames);
  EXPECT_EQ(streamed_text(frames), "Hi") << "a new session said to be lost";
  EXPECT_EQ(answer.at("result"), json::parse(R"({"stopReason":"end_turn"})"));
  other.close();
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpSessions, CloseResetsThePoolSessionAndDropsTheIdleSink) {
  auto [reset_tx, reset_rx] = lib::PoolKeySet::create();
  Broker b(Broker::Options{true, [tx = reset_tx](lib::AppState& app, AcpEndpoint&) { app.pool_reset_tx = tx; }});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  const auto other = c.new_session();
  const auto closed = c.call("session/close", json::parse(R"({"sessionId":")" + session + R"("})"));
  EXPECT_EQ(closed.at("result"), json::object());
  // The reset names the session by its pool key. Draining it here also empties the set, so the
  // check at the end shows that the refused closes added nothing.
  EXPECT_EQ(reset_rx->drain(), std::vector<std::string>{"acp:" + channel_of(session)});
  EXPECT_FALSE(find_reply_sink(*b.registry, channel_of(session)));
  // Only the first 16 characters, "Unknown session:", are compared; the rest of the message is
  // left open.
  EXPECT_EQ(c.answer_of(c.prompt(session, "gone")).at("error").at("message").as_string().subview(0, 16), "Unknown session:");
  // A second close of the same session and a close without any id get the same answer as a session
  // that was never attached.
  const struct {
    std::string params;
    std::int32_t code;
    std::string message;
  } rows[] = {
      {R"({"sessionId":")" + session + R"("})", -32003, "Session is not attached to this connection"},
      {R"({})", -32003, "Session is not attached to this connection"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(c.call("session/close", json::parse(r.params)).at("error"), error_of(r.code, r.message)) << r.params;
  }
  // The other session is untouched.
  EXPECT_TRUE(find_reply_sink(*b.registry, channel_of(other)));
  EXPECT_TRUE(reset_rx->drain().empty());
  c.close();
  b.wait_for_no_connections();
}

// One connection holds at most 1,024 sessions: the next session/new, and a
// resume of a session it does not hold, are refused with the cap's text
// until a close makes room. Closing all of them with 64 in flight, while
// the pool's reset worker takes none, is never refused (a bounded reset
// queue refused them past its size) and each is answered in well under the
// idle limit.
TEST(AcpSessions, SessionsPerConnectionAreCappedAndClosesAreNeverRefused) {
  auto [reset_tx, reset_rx] = lib::PoolKeySet::create();
  Broker b(Broker::Options{true, [tx = reset_tx](lib::AppState& app, AcpEndpoint&) { app.pool_reset_tx = tx; }});
  Client c(b);
  c.initialize();
  std::vector<std::string> sessions;
  for (std::size_t i = 0; i < kMaxConnectionSessions; ++i) {
    sessions.push_back(c.new_session());
    // Stops at the first session that could not be made, since the checks of the cap mean nothing
    // unless the connection is exactly full.
    ASSERT_FALSE(sessions.back().empty()) << i;
  }
  const auto cap = error_of(-32000, "Too many sessions on this connection (max 1024)");
  // Well formed, so the resume passes the check of the id's form and is refused by the cap. Both
  // rows are refused before anything is added, and the count stays at 1,024.
  const std::string stranger = "sess_" + base::crypto::uuid_v4();
  const struct {
    const char* fault;
    std::string method;
    std::string params;
  } over[] = {
      {"session/new past the cap", "session/new", R"({"cwd":"/tmp","mcpServers":[]})"},
      {"a resume adds a session past the cap", "session/resume",
       R"({"cwd":"/tmp","mcpServers":[],"sessionId":")" + stranger + R"("})"},
  };
  for (const auto& r : over) EXPECT_EQ(c.call(r.method, json::parse(r.params)).at("error"), cap) << r.fault;
  // A resume of a session it holds adds none and is not refused.
  EXPECT_TRUE(c.call("session/resume", json::parse(R"({"cwd":"/tmp","mcpServers":[],"sessionId":")" + sessions[0] +
                                                   R"("})"))
                  .as_object()
                  .contains("result"));

  constexpr std::size_t kInFlight = 64;
  const auto close_of = [&](const std::string& s) {
    return c.request("session/close", json::parse(R"({"sessionId":")" + s + R"("})"));
  };
  std::deque<std::int64_t> pending;
  std::size_t next = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  // Keeps a window of 64 requests: the first pass sends 64, each later pass waits for the oldest
  // answer and sends one more, and the last passes only collect. It ends when all are sent and
  // none is pending.
  while (next < sessions.size() || !pending.empty()) {
    while (next < sessions.size() && pending.size() < kInFlight) pending.push_back(close_of(sessions[next++]));
    const auto answer = c.answer_of(pending.front());
    pending.pop_front();
    // The test for "result" comes first because at() would throw on an error answer. A result
    // other than an empty object counts as refused too.
    refused += !answer.as_object().contains("result") || answer.at("result") != json::object();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(refused, 0u);
  // An average over all closes in microseconds. The bound of 20,000 allows 20 ms each, about 20.5
  // s for 1,024, which a close that had to sit out some timeout each time would overrun.
  const auto each_us = std::chrono::duration_cast<std::chrono::microseconds>(took).count() /
                       static_cast<long>(sessions.size());
  std::cout << "closes: " << sessions.size() << " with " << kInFlight << " in flight, " << each_us << " us each\n";
  EXPECT_LT(each_us, 20000) << "a close waits on something it should not";
  // The first read of the resets, so all 1,024 keys gathered while nobody took any. A key missing
  // or counted twice would change the size.
  auto keys = reset_rx->drain();
  EXPECT_EQ(keys.size(), sessions.size()) << "every closed session's pool key, once";
  // Room again.
  EXPECT_FALSE(c.new_session().empty());
  c.close();
  b.wait_for_no_connections();
}

// Catches a record that outlives its session (the broker grew by about 360
// bytes for every session made and closed, round after round): after a
// first round has sized the tables, four more rounds of 1,024 sessions made
// and closed leave malloc's bytes in use within 64 bytes a session.
TEST(AcpSessions, SessionsMadeAndClosedLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own allocator keeps no malloc statistics";
#endif
  auto [reset_tx, reset_rx] = lib::PoolKeySet::create();
  Broker b(Broker::Options{true, [tx = reset_tx](lib::AppState& app, AcpEndpoint&) { app.pool_reset_tx = tx; }});
  Client c(b);
  c.initialize();
  // Closes one at a time, so every round ends with no session open and the connection has room for
  // the next. A failed ASSERT leaves the lambda, not the test.
  const auto round = [&] {
    std::vector<std::string> sessions;
    for (std::size_t i = 0; i < kMaxConnectionSessions; ++i) sessions.push_back(c.new_session());
    for (const auto& s : sessions) {
      const auto closed = c.call("session/close", json::parse(R"({"sessionId":")" + s + R"("})"));
      ASSERT_EQ(closed.at("result"), json::object()) << s;
    }
    // Draining matters for the measurement as well: keys left here would count as memory still in
    // use.
    EXPECT_EQ(reset_rx->drain().size(), sessions.size());
  };
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    // Bytes handed out from malloc's arenas plus those in blocks it mapped directly. They are
    // signed because memory may also shrink between two readings. The figure covers the whole
    // process, the test's client included.
    return static_cast<long>(m.uordblks + m.hblkhd);
  };
  // Run before the first reading so that tables and buffers that grow once and are then reused do
  // not count as growth.
  round();
  const long before = in_use();
  for (int r = 0; r < 4; ++r) round();
  const long grown = in_use() - before;
  // The bound is 4 * 1,024 * 64 = 262,144 bytes. A leak of 360 bytes a session would come to
  // 1,474,560 and fail clearly, while small variations of the allocator pass.
  EXPECT_LT(grown, 4 * static_cast<long>(kMaxConnectionSessions) * 64) << "grew " << grown << " bytes";
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpSessions, ConfigurationRequestsGoToThePoolAndComeBack) {
  test::ScopedEnv on("VELMAR_ACP_MCP_SERVERS", "1");
  auto config_tx = std::make_shared<base::async::BoundedChannel<lib::AcpPoolConfigRequest>>(32);
  auto query_tx = std::make_shared<base::async::BoundedChannel<lib::AgentConfigRequest>>(4);
  Broker b(Broker::Options{true, [config_tx, query_tx](lib::AppState& app, AcpEndpoint& e) {
                             app.pool_config_tx = config_tx;
                             app.pool_config_query_tx = query_tx;
                             e.pool_config_tx = true;
                             // The limit for the pool's answer to a session's configuration
                             // request. The listing near the end is left unanswered on purpose and
                             // runs into it.
                             e.timings.config_reply = 3000ms;
                             e.timings.agent_config_reply = 3000ms;
                           }});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  const auto channel = channel_of(session);
  // A bare member without braces, so that each row can wrap it and add members of its own.
  const auto sid = R"("sessionId":")" + session + R"(")";

  // Refused before anything is queued.
  const struct {
    std::string method;
    std::string params;
    std::int32_t code;
    std::string message;
  } refusals[] = {
      {"session/set_config_option", R"({"sessionId":"nope","configId":"model","value":"m"})", -32602, "Invalid sessionId"},
      {"session/set_config_option", "{" + sid + R"(,"configId":"","value":"m"})", -32602, "configId and value must be strings"},
      {"session/set_config_option", "{" + sid + R"(,"configId":")" + std::string(201, 'c') + R"(","value":"m"})", -32602,
       "configId and value must be strings"},
      {"session/set_config_option", "{" + sid + R"(,"configId":"model","value":")" + std::string(501, 'v') + R"("})",
       -32602, "configId and value must be strings"},
      {"session/set_config_option", "{" + sid + R"(,"configId":"model","value":7})", -32602,
       "configId and value must be strings"},
      {"_velmar/session/config_options", "{" + sid + R"(,"restore":{"mcpServers":[]}})", -32602,
       "Restore requires bounded session metadata"},
      {"_velmar/session/config_options", "{" + sid + R"(,"restore":{"_meta":{}}})", -32602,
       "Restore requires an explicit mcpServers array"},
      {"_velmar/agent/config_options", R"({"model":""})", -32602, "model must be a string"},
      {"_velmar/agent/config_options", R"({"model":5})", -32602, "model must be a string"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(c.call(r.method, json::parse(r.params)).at("error"), error_of(r.code, r.message)) << r.method << " " << r.params;
  }
  // The refusals have all been answered by now, so a request that had slipped through to the pool
  // would already be in one of the queues.
  EXPECT_FALSE(config_tx->try_receive());
  EXPECT_FALSE(query_tx->try_receive());

  // A change is counted on the session while the pool works on it.
  const auto set = c.request("session/set_config_option", json::parse("{" + sid + R"(,"configId":"model","value":"fast"})"));
  // Used for all three session requests; each poll below moves the newest one into it, so its
  // checks must come before the next request is taken.
  lib::AcpPoolConfigRequest req;
  ASSERT_TRUE(test::eventually([&] {
    auto r = config_tx->try_receive();
    if (r) req = std::move(*r);
    return r.has_value();
  }));
  EXPECT_EQ(req.key, "acp:" + channel);
  EXPECT_EQ(req.option, (std::pair<std::string, std::string>{"model", "fast"}));
  EXPECT_FALSE(req.restore);
  // Read before the pool replies, while the change is still open. After the answer the count is
  // polled, because it may fall slightly later than the client gets its result.
  EXPECT_EQ(b.app->session_operations->snapshot(channel).at("configuring"), 1);
  if (auto reply = req.reply.lock()) reply->send(core::acp::RpcResult(json::parse(R"({"configOptions":[]})")));
  EXPECT_EQ(c.answer_of(set).at("result"), json::parse(R"({"configOptions":[]})"));
  EXPECT_TRUE(test::eventually([&] { return b.app->session_operations->snapshot(channel).at("configuring") == 0; }));

  // A restore carries the servers and metadata; the pool's failure is passed on.
  const auto restore = c.request("_velmar/session/config_options",
                                 json::parse("{" + sid + R"(,"restore":{"_meta":{"k":1},"mcpServers":[{"type":"http","name":"h","url":"u","headers":[]}]}})"));
  ASSERT_TRUE(test::eventually([&] {
    auto r = config_tx->try_receive();
    if (r) req = std::move(*r);
    return r.has_value();
  }));
  // A request carries either an option to set or a restore. This must hold before the pointer-like
  // access below.
  ASSERT_TRUE(req.restore);
  EXPECT_EQ(json::value_from(req.restore->mcp_servers), json::parse(R"([{"type":"http","name":"h","url":"u","headers":[]}])"));
  EXPECT_EQ(req.restore->meta, json::parse(R"({"k":1})"));
  EXPECT_FALSE(req.option);
  // The code and the text the pool gives reach the client unchanged, not wrapped in an error of
  // the gateway's own.
  if (auto reply = req.reply.lock()) reply->send(core::acp::RpcResult(core::acp::RpcFailure{-32002, "No session to restore"}));
  EXPECT_EQ(c.answer_of(restore).at("error"), error_of(-32002, "No session to restore"));

  // A listing counts nothing; a pool that does not answer in time is reported.
  const auto list = c.request("_velmar/session/config_options", json::parse("{" + sid + "}"));
  ASSERT_TRUE(test::eventually([&] {
    auto r = config_tx->try_receive();
    if (r) req = std::move(*r);
    return r.has_value();
  }));
  EXPECT_EQ(b.app->session_operations->snapshot(channel).at("configuring"), 0);
  // The request was taken from the queue but gets no reply, so the wait of 3,000 ms runs out and
  // the gateway answers in the pool's place.
  EXPECT_EQ(c.answer_of(list).at("error"), error_of(-32603, "Runtime did not confirm session configuration"));

  // The agent's configuration, for a model.
  const auto query = c.request("_velmar/agent/config_options", json::parse(R"({"model":"big"})"));
  // The agent's configuration goes through a queue and a request type of its own and names a
  // model, not a session key.
  lib::AgentConfigRequest q;
  ASSERT_TRUE(test::eventually([&] {
    auto r = query_tx->try_receive();
    if (r) q = std::move(*r);
    return r.has_value();
  }));
  EXPECT_EQ(q.model, "big");
  if (auto reply = q.reply.lock()) reply->send(core::acp::RpcResult(json::parse(R"({"models":["big"]})")));
  EXPECT_EQ(c.answer_of(query).at("result"), json::parse(R"({"models":["big"]})"));
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpSessions, WithoutTheUnifiedRuntimeTheConfigurationMethodsSaySo) {
  test::ScopedEnv off("VELMAR_ACP_MCP_SERVERS", "0");
  Broker b;
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  const auto sid = R"("sessionId":")" + session + R"(")";
  // The requests are well formed, so what refuses them is the missing runtime: -32601, as for an
  // unknown method, and not -32602. The restore has a text of its own, as here it is the context
  // that is switched off.
  const struct {
    std::string method;
    std::string params;
    std::int32_t code;
    std::string message;
  } rows[] = {
      {"session/set_config_option", "{" + sid + R"(,"configId":"model","value":"m"})", -32601,
       "Session configuration requires the unified runtime"},
      {"_velmar/session/config_options", "{" + sid + R"(,"restore":{"_meta":{},"mcpServers":[]}})", -32601,
       "Session restore context is disabled"},
      {"_velmar/agent/config_options", "{}", -32601, "Session configuration requires the unified runtime"},
      {"session/close", "{" + sid + "}", -32601, "Closing a session requires the unified runtime"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(c.call(r.method, json::parse(r.params)).at("error"), error_of(r.code, r.message)) << r.method;
  }
  c.close();
  b.wait_for_no_connections();
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

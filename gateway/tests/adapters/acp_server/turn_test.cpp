// Prompt turns over a real connection, answered by the fake intake: what
// the client sees stream, how the turn ends, which prompts are refused, and
// what becomes of a turn whose client goes.
#include <gtest/gtest.h>

#include <map>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/tests/adapters/acp_server/broker.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

using namespace testing;

// Each row scripts what the agent side sends and compares three things: the text the client can
// join together, the other updates, and the exact answer. All rows run over one connection, each
// in a session of its own.
TEST(AcpTurn, TheReplyStreamsOnceAndTheTurnEndsWithItsOutcome) {
  const std::string tool_call =
      R"({"sessionUpdate":"tool_call","status":"pending","title":"Read notes","toolCallId":"call_1"})";
  // An edit_message carries the whole text so far, and the client is sent only what is new. "Hel",
  // "Hello" and "Hello world" become "Hel", "lo" and " world", which join to the expected text. If
  // a later text does not continue what was sent, as "Help!" after "Hello", nothing more is
  // streamed.
  const struct {
    std::string_view name;
    std::vector<Step> steps;
    std::string streamed;
    // Counts the updates that are not text chunks. The usage record and the notice about a fresh
    // session must not show up here, because their content belongs in the answer's "_meta".
    std::size_t other_updates;
    std::string_view answer;  // the response's "result" or "error"
  } rows[] = {
      {"streamed",
       {say("edit_message", "Hel"), say("edit_message", "Hello"), say("agent_update", tool_call),
        say("send_message", "Hello world")},
       "Hello world", 1, R"({"result":{"stopReason":"end_turn"}})"},
      {"plain send", {say(std::nullopt, "Just this")}, "Just this", 0, R"({"result":{"stopReason":"end_turn"}})"},
      {"max tokens", {say("edit_message", "ab"), say("finish_turn:max_tokens", "abc")}, "abc", 0,
       R"({"result":{"stopReason":"max_tokens"}})"},
      {"refusal", {say("finish_turn:refusal", "")}, "", 0, R"({"result":{"stopReason":"refusal"}})"},
      {"cancelled", {say("finish_turn:cancelled", "so far")}, "so far", 0, R"({"result":{"stopReason":"cancelled"}})"},
      {"unknown stop word", {say("finish_turn:halted", "x")}, "x", 0, R"({"result":{"stopReason":"end_turn"}})"},
      {"agent error",
       {say("edit_message", "part"),
        Step{"agent_error", "Agent crashed", R"({"code":-32001,"message":"rate limited"})", {}, false, false}},
       "part", 0, R"({"error":{"code":-32603,"message":"Agent crashed","data":{"code":-32001,"message":"rate limited"}}})"},
      // A client starts its own sign-in on the code itself.
      {"the agent's sign-in refusal hidden in data",
       {Step{"agent_error", "**Sign-in Required**", R"({"code":-32000,"message":"Authentication required","data":{"methods":["x"]}})",
             {}, false, false}},
       "", 0, R"({"error":{"code":-32000,"message":"Authentication required","data":{"methods":["x"]}}})"},
      {"placeholders and stale replies are skipped",
       {say(std::nullopt, "\xE2\x80\xA6"), Step{std::nullopt, "old turn", {}, "evt_elsewhere", false, false},
        say("edit_message", "draft"), say("send_message", "real")},
       "real", 0, R"({"result":{"stopReason":"end_turn"}})"},
      {"an edit that is no longer a prefix", {say("edit_message", "Hello"), say("send_message", "Help!")}, "Hello", 0,
       R"({"result":{"stopReason":"end_turn"}})"},
      // The router's usage record reaches the client in the answer, never as an update.
      {"usage sent as an update",
       {say("agent_update", R"({"quota":{"left":1},"sessionUpdate":"turn_usage","stopReason":"end_turn","usage":{"inputTokens":5}})"),
        say("finish_turn:end_turn", "done")},
       "done", 0,
       R"({"result":{"_meta":{"velmar-ext/turnUsage":{"quota":{"left":1},"stopReason":"end_turn","usage":{"inputTokens":5}}},"stopReason":"end_turn"}})"},
      // The agent side's fresh-session notice came as its own chunk, so the
      // final text's share of it counts as sent.
      {"fresh-session notice sent twice or not answered",
       {say("agent_update", R"({"_meta":{"velmar-ext/sessionRestored":false},"content":{"text":"Lost. ","type":"text"},"sessionUpdate":"agent_message_chunk"})"),
        say("send_message", "Lost. Hi")},
       "Lost. Hi", 0, R"({"result":{"_meta":{"velmar-ext/sessionRestored":false},"stopReason":"end_turn"}})"},
  };
  Broker b;
  Client c(b);
  c.initialize();
  int n = 0;
  for (const auto& row : rows) {
    // The prompt's text is also the key its script is stored under, so a different text for every
    // row keeps the scripts apart.
    const std::string prompt = "prompt " + std::to_string(n++);
    b.script(prompt, row.steps);
    const auto session = c.new_session();
    std::vector<json::value> frames;
    // `frames` collects what arrives ahead of the answer. Text sent after it would be missing from
    // the comparison below.
    auto answer = c.answer_of(c.prompt(session, prompt), &frames);
    EXPECT_EQ(streamed_text(frames), row.streamed) << row.name;
    std::size_t others = 0;
    for (const auto& f : frames) {
      EXPECT_EQ(f.at("method"), "session/update") << row.name << ": " << f;
      EXPECT_EQ(f.at("params").at("sessionId"), session.c_str()) << row.name;
      if (f.at("params").at("update").at("sessionUpdate") != "agent_message_chunk") {
        ++others;
        EXPECT_EQ(f.at("params").at("update"), json::parse(tool_call)) << row.name;
      }
    }
    EXPECT_EQ(others, row.other_updates) << row.name;
    // A reference into `answer`, so the two erasures change `answer` itself. They remove what
    // differs from request to request, and what is left is compared as a whole: an unexpected
    // extra key fails the row.
    auto& o = answer.as_object();
    o.erase("jsonrpc");
    o.erase("id");
    EXPECT_EQ(answer, json::parse(row.answer)) << row.name;
    // The outcome is recorded and the sink is idle again.
    const auto outcome = b.app->session_operations->snapshot(channel_of(session)).at("lastOutcome");
    // Compared with what the client really received, and so including the "_meta" some rows add to
    // the result.
    EXPECT_EQ(outcome.at(o.contains("error") ? "error" : "result"), o.contains("error") ? o.at("error") : o.at("result"))
        << row.name;
    // Neither the outcome nor the sink is waited for: the turn has to record the one and idle the
    // other before its answer goes out.
    const auto sink = find_reply_sink(*b.registry, channel_of(session));
    ASSERT_TRUE(sink) << row.name;
    EXPECT_FALSE(sink->active_turn) << row.name;
  }
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpTurn, ThePublishedEventCarriesThePromptAndWithTheSwitchOnThePassThrough) {
  for (const bool pass_through : {false, true}) {
    // Set before the broker is built, and declared before it, so that the variable keeps its value
    // until the broker has been destroyed.
    test::ScopedEnv on("VELMAR_ACP_MCP_SERVERS", pass_through ? "1" : "0");
    Broker b;
    Client c(b);
    c.initialize();
    const auto session = c.new_session(json::parse(
        R"({"cwd":"/w","mcpServers":[{"type":"http","name":"docs","url":"http://docs.example/mcp","headers":[]},)"
        R"({"type":"stdio","name":"local","command":"x","args":[],"env":[]}],"_meta":{"velmar-ext/workingDir":"/w"}})"));
    // The script goes by the last text block of the prompt below. That block becomes the event's
    // text; the blocks ahead of it travel in "leading_text".
    b.script("summarise", {say("send_message", "ok")});
    // The prompt brings a session meta of its own with "/v", while the session was created with
    // "/w". The event shows later which of the two counts.
    const auto id = c.request("session/prompt", json::parse(R"({"sessionId":")" + session + R"(","prompt":[)"
                                                            R"({"type":"resource_link","name":"notes.md","uri":"file:///w/notes.md"},)"
                                                            R"({"type":"text","text":"first"},{"type":"text","text":"summarise"}],)"
                                                            R"("_meta":{"tarkel-ext/acknowledgePrompt":true,)"
                                                            R"("velmar-ext/sessionMeta":{"velmar-ext/workingDir":"/v"}}})"));
    std::vector<json::value> before;
    const auto answer = c.answer_of(id, &before);
    EXPECT_EQ(answer.at("result").at("stopReason"), "end_turn");
    ASSERT_FALSE(before.empty());
    // The acknowledgement names the request by its id, so a client can match it to the prompt
    // before any text or answer has come.
    EXPECT_EQ(before.front(), json::parse(R"({"jsonrpc":"2.0","method":"_velmar/session/prompt_accepted","params":{"requestId":)" +
                                          std::to_string(id) + R"(,"sessionId":")" + session + R"("}})"))
        << "the acknowledgement comes first";

    const auto event = b.event_for(channel_of(session));
    EXPECT_EQ(event.at("platform"), "acp");
    EXPECT_EQ(event.at("event_type"), "message");
    EXPECT_EQ(event.at("channel").at("type"), "dm");
    EXPECT_EQ(event.at("channel").at("thread_id"), nullptr);
    EXPECT_EQ(event.at("sender"), json::parse(R"({"id":"acp_client","name":"acp_client","display_name":"ACP Client","is_bot":false})"));
    EXPECT_EQ(event.at("content").at("text"), "summarise");
    // A resource link is turned into Markdown from its name and uri, and it keeps its place ahead
    // of the text block that followed it.
    EXPECT_EQ(event.at("leading_text"), json::parse(R"j(["[notes.md](file:///w/notes.md)","first"])j"));
    EXPECT_TRUE(event.at("message_id").as_string().starts_with("acpmsg_"));
    // The prefix has 7 characters and a UUID in text form has 36, which makes 43.
    EXPECT_EQ(event.at("message_id").as_string().size(), std::string_view("acpmsg_").size() + 36);
    const auto& ch = event.at("channel").as_object();
    if (pass_through) {
      // The session declared two servers. Only the "http" one is passed through; the "stdio" one
      // is missing from the event.
      EXPECT_EQ(ch.at("mcp_servers"), json::parse(R"([{"type":"http","name":"docs","url":"http://docs.example/mcp","headers":[]}])"));
      EXPECT_EQ(ch.at("session_meta"), json::parse(R"({"velmar-ext/workingDir":"/v"})")) << "the prompt refreshed it";
    } else {
      // With the switch off the keys are absent altogether, not present with an empty value.
      EXPECT_FALSE(ch.contains("mcp_servers")) << ch;
      EXPECT_FALSE(ch.contains("session_meta")) << ch;
    }
    c.close();
    b.wait_for_no_connections();
  }
}

TEST(AcpTurn, RefusedPromptsGetTheFirstFailingChecksAnswer) {
  // Shared with the endpoint's hook, which reads it on every call. The test can therefore start
  // the shutdown late, on a connection that is already in use.
  auto down = std::make_shared<std::atomic<bool>>(false);
  Broker b(Broker::Options{true, [down](lib::AppState&, AcpEndpoint& e) { e.shutting_down = [down] { return down->load(); }; }});
  Client c(b);
  // Sent before "initialize". The first row breaks two rules at once and gets the answer for the
  // reserved parameter, so that check comes before the one for initialization.
  const struct {
    std::string_view params;
    std::int32_t code;
    std::string message;
  } before_init[] = {
      {R"({"sessionId":"sess_x","prompt":[],"_runtimeResumeGeneration":1})", -32602, "Reserved runtime parameter"},
      {R"({"sessionId":"sess_x","prompt":[{"type":"text","text":"hi"}]})", -32002, "Not initialized"},
  };
  for (const auto& r : before_init) {
    EXPECT_EQ(c.call("session/prompt", json::parse(r.params)).at("error"), error_of(r.code, r.message)) << r.params;
  }
  c.initialize();
  const auto session = c.new_session();
  // Has the form of a session id but belongs to no session here. The refusal repeats it only in
  // its redacted form.
  const std::string unknown = "sess_0b7f0d9e-3c1a-4f55-8e2d-7a6b5c4d3e2f";
  b.script("hold", {hold(), say("send_message", "done")});
  const struct {
    std::string params;
    std::int32_t code;
    std::string message;
  } rows[] = {
      {R"({"prompt":[{"type":"text","text":"hi"}]})", -32602, "Missing sessionId"},
      {R"({"sessionId":7,"prompt":[{"type":"text","text":"hi"}]})", -32602, "Missing sessionId"},
      {R"({"sessionId":")" + unknown + R"(","prompt":[{"type":"text","text":"hi"}]})", -32602,
       "Unknown session: " + redact_id(unknown)},
      // Refused by the turn; the session is free again afterwards.
      {R"({"sessionId":")" + session + R"(","prompt":[{"type":"text","text":"  "}]})", -32602, "Empty prompt"},
      {R"({"sessionId":")" + session + R"(","prompt":[{"type":"image","data":""}]})", -32602,
       "Unsupported prompt content block type 'image' \xE2\x80\x94 this agent advertises no such capability (base "
       "accepts text and resource_link)"},
  };
  // The rows run one after another on the same session. If the two refused by the turn left it
  // busy, the next prompt would get the busy error instead of its own.
  for (const auto& r : rows) {
    EXPECT_EQ(c.call("session/prompt", json::parse(r.params)).at("error"), error_of(r.code, r.message)) << r.params;
  }

  // One prompt at a time per session, and no resume under it.
  const auto held = c.prompt(session, "hold");
  // Waits until the first turn has published its event, so the two requests that follow surely
  // meet a turn in progress.
  b.event_for(channel_of(session));
  EXPECT_EQ(c.answer_of(c.prompt(session, "again")).at("error"),
            error_of(-32001, "Session busy: a prompt is already in progress"));
  EXPECT_EQ(c.call("session/resume", json::parse(R"({"sessionId":")" + session + R"(","cwd":"/tmp","mcpServers":[]})"))
                .at("error"),
            error_of(-32001, "Session busy: a prompt is in progress; cannot resume"));
  // Lets the held script go on. The refusals in between must not have disturbed the turn, which
  // still ends normally.
  b.release();
  EXPECT_EQ(c.answer_of(held).at("result").at("stopReason"), "end_turn");

  // From here the hook reports a shutdown. The prompt is otherwise valid and its session free, so
  // no other check can be the one that refuses it.
  down->store(true);
  EXPECT_EQ(c.answer_of(c.prompt(session, "late")).at("error"), error_of(-32603, "broker is shutting down"));
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpTurn, OneConnectionRunsAtMost32Prompts) {
  Broker b;
  Client c(b);
  c.initialize();
  b.script("hold", {hold(), say("send_message", "done")});
  std::vector<std::string> sessions;
  std::vector<std::int64_t> prompts;
  // One new session for each prompt, because a session takes one prompt at a time and would refuse
  // the second with the busy error before the connection's limit was reached.
  for (std::size_t i = 0; i < kMaxRequestTasks; ++i) {
    sessions.push_back(c.new_session());
    prompts.push_back(c.prompt(sessions.back(), "hold"));
  }
  // All the turns must be running before the extra prompt is sent; only then is the limit
  // certainly used up.
  for (const auto& s : sessions) b.event_for(channel_of(s));
  const auto extra = c.new_session();
  EXPECT_EQ(c.answer_of(c.prompt(extra, "hold")).at("error"), error_of(-32000, "Too many in-flight prompts (max 32)"));
  b.release();
  for (const auto id : prompts) EXPECT_EQ(c.answer_of(id).at("result").at("stopReason"), "end_turn");
  // A finished turn no longer counts.
  b.script("after", {say("send_message", "fine")});
  // The place of a finished turn may be given back shortly after its answer, so the prompt is sent
  // again until one is accepted.
  EXPECT_TRUE(test::eventually([&] { return c.answer_of(c.prompt(extra, "after")).as_object().contains("result"); }));
  c.close();
  b.wait_for_no_connections();
}

// With a share set (chat platforms beside "/acp"), one connection holds at
// most that many turns busy; the next prompt gets the full pool's text at
// once and publishes nothing, a second connection has a share of its own,
// and a finished turn gives its place back. Without a share (0) the same
// connection runs as many as the request limit lets it.
TEST(AcpTurn, OneConnectionHoldsAtMostItsShareOfThePoolBusy) {
  // Carries the internal error code -32603 and a text meant for the user, unlike the connection's
  // request limit, which answers with -32000.
  const json::value busy = error_of(-32603, "**Service Busy**\nAll agent sessions are in use, please try again shortly.");
  // `fault` is the message shown when a row fails and names what would then be wrong, not what the
  // row sets up.
  const struct {
    const char* fault;
    std::size_t share;
    std::size_t admitted;  // prompts of one connection that run at once
  } rows[] = {
      {"the share is not enforced, or counts a turn too many", 2, 2},
      {"a share of one still lets one turn run", 1, 1},
      {"\"/acp\" alone is held to a share", 0, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fault);
    // The share is copied into the callback, which hands it to the application's state before any
    // client connects.
    Broker b(Broker::Options{true, [share = r.share](lib::AppState& app, AcpEndpoint&) { app.acp_busy_share = share; }});
    Client c(b);
    c.initialize();
    b.script("hold", {hold(), say("send_message", "done")});
    std::vector<std::int64_t> running;
    for (std::size_t i = 0; i < r.admitted; ++i) {
      const auto session = c.new_session();
      running.push_back(c.prompt(session, "hold"));
      // Waiting for each event before the next prompt makes sure that the earlier turns already
      // count as busy.
      b.event_for(channel_of(session));
    }
    const auto extra = c.new_session();
    if (r.share > 0) {
      EXPECT_EQ(c.answer_of(c.prompt(extra, "hold")).at("error"), busy);
      std::size_t published = 0;
      // Adds 1 for every event on the refused session's channel. The refusal has already been
      // answered, so an event published for it on the way would be among those seen.
      for (const auto& e : b.events_seen()) published += e.at("channel").at("id").as_string() == channel_of(extra);
      EXPECT_EQ(published, 0u) << "a refused prompt reached the agent side";
      // Opened while the first connection is still at its limit: with a share of 1 there are then
      // two busy turns, one on each connection.
      Client other(b);
      other.initialize();
      const auto theirs = other.new_session();
      const auto their_prompt = other.prompt(theirs, "hold");
      b.event_for(channel_of(theirs));
      b.release();
      EXPECT_EQ(other.answer_of(their_prompt).at("result").at("stopReason"), "end_turn");
      other.close();
    } else {
      // With no share the extra prompt is simply the fifth one running, and it joins the list of
      // those that must end normally.
      running.push_back(c.prompt(extra, "hold"));
      b.event_for(channel_of(extra));
      b.release();
    }
    for (const auto id : running) EXPECT_EQ(c.answer_of(id).at("result").at("stopReason"), "end_turn");
    // The finished turns gave their places back.
    b.script("after", {say("send_message", "fine")});
    EXPECT_TRUE(test::eventually([&] { return c.answer_of(c.prompt(extra, "after")).as_object().contains("result"); }));
    c.close();
    b.wait_for_no_connections();
  }
}

// In process, on one thread: a turn with a long backlog of chunks lets the
// other turn of its thread write before it has written the backlog.
asio::awaitable<void> backlog_and_one(std::shared_ptr<lib::AppState> app, std::shared_ptr<SessionTable> table,
                                      std::shared_ptr<OutboundQueue> outgoing, std::string a, std::string b,
                                      std::vector<std::string>* frames) {
  constexpr std::size_t kBacklog = 2000;
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the turns are spawned. An event published earlier than the subscription
  // would not be received, and the loop below would wait for it for ever.
  auto rx = app->event_tx->subscribe();
  std::int64_t id = 1;
  for (const auto* session : {&a, &b}) {
    PromptTurn turn;
    turn.state = app;
    turn.session_id = *session;
    turn.request_id.value = id++;
    turn.table = table;
    turn.outgoing = outgoing;
    turn.connection_id = "one";
    turn.params = json::parse(R"({"sessionId":")" + *session + R"(","prompt":[{"type":"text","text":"go"}]})");
    // Both turns go on the executor this coroutine runs on, so all three share its one thread and
    // each can proceed only when another gives way.
    base::async::spawn(ex, handle_session_prompt(std::move(turn)), "turn");
  }
  std::map<std::string, json::value> events;
  // Keyed by channel, because the order in which the two turns publish is not fixed.
  while (events.size() < 2) {
    auto got = co_await rx.receive();
    auto event = json::parse(std::get<std::string>(got));
    events[std::string(event.at("channel").at("id").as_string())] = event;
  }
  const auto& event_a = events.at(table->sessions.at(a).channel_id);
  const auto& event_b = events.at(table->sessions.at(b).channel_id);
  const std::string update = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}})";
  // The whole backlog of the first session is delivered ahead of the single chunk of the second.
  // The order in which the frames come out therefore depends on how the turns share the thread.
  for (std::size_t i = 0; i < kBacklog; ++i) co_await Broker::deliver(app, event_a, say("agent_update", update));
  co_await Broker::deliver(app, event_b, say("agent_update", update));
  co_await Broker::deliver(app, event_a, say("send_message", "done"));
  co_await Broker::deliver(app, event_b, say("send_message", "done"));
  // Only the two final answers contain "stopReason", so counting it tells when both turns are
  // over. A queue that closes early ends the collection too, and the caller's checks then work on
  // what there is.
  std::size_t answers = 0;
  while (answers < 2) {
    auto frame = co_await outgoing->receive();
    if (!frame) co_return;
    if (frame->find("stopReason") != std::string::npos) ++answers;
    frames->push_back(std::move(*frame));
  }
}

TEST(AcpTurn, ATurnWithABacklogLetsTheOtherTurnsOfItsThreadWrite) {
  // One thread is the point of the test: with a second one the other turn could write even if the
  // first did not give way.
  base::async::Runtime rt{1};
  // No fake intake, as the coroutine subscribes to the events itself and delivers the replies.
  Broker broker(Broker::Options{.intake = false});
  auto table = std::make_shared<SessionTable>();
  std::vector<std::string> sessions;
  for (const char* uuid : {"00000000-0000-4000-8000-00000000000a", "00000000-0000-4000-8000-00000000000b"}) {
    AcpSession record;
    record.channel_id = std::string("acp_") + uuid;
    sessions.push_back(std::string("sess_") + uuid);
    // The records are made by hand, with session and channel ids built on the same UUID. No
    // connection and no "session/new" is involved.
    table->sessions.emplace(sessions.back(), std::move(record));
  }
  auto outgoing = std::make_shared<OutboundQueue>();
  std::vector<std::string> frames;
  rt.block_on(backlog_and_one(broker.app, table, outgoing, sessions[0], sessions[1], &frames));
  std::optional<std::size_t> b_update;
  std::optional<std::size_t> a_last_update;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].find("session/update") == std::string::npos) continue;
    // Keeps the first update of the second session, while the line after it overwrites its value
    // until it holds the last update of the first session.
    if (!b_update && frames[i].find(sessions[1]) != std::string::npos) b_update = i;
    if (frames[i].find(sessions[0]) != std::string::npos) a_last_update = i;
  }
  ASSERT_TRUE(b_update && a_last_update);
  // A turn that wrote its backlog in one go would put all 2000 chunks ahead of the other's only
  // one. One chunk of the first session after it is enough to show that the thread was shared.
  EXPECT_LT(*b_update, *a_last_update);
}

TEST(AcpTurn, TheRuntimeStateDecidesWhetherASessionTakesAPrompt) {
  // The hook's answer, rewritten for each row by the test thread and read wherever the hook runs,
  // hence the mutex. It is either JSON text or the word "throw".
  auto probe = std::make_shared<std::string>();
  auto probe_mu = std::make_shared<std::mutex>();
  Broker b(Broker::Options{true, [probe, probe_mu](lib::AppState& app, AcpEndpoint& e) {
                             e.session_state_hook = true;
                             app.session_state_hook = [probe, probe_mu](std::string) -> asio::awaitable<json::object> {
                               std::string p;
                               {
                                 // Holds the lock only for the copy; parsing and throwing happen
                                 // after it has been released.
                                 std::lock_guard lock(*probe_mu);
                                 p = *probe;
                               }
                               if (p == "throw") throw base::Error("probe exploded");
                               co_return json::parse(p).as_object();
                             };
                           }});
  Client c(b);
  c.initialize();
  b.script("go", {say("send_message", "went")});
  // A prompt runs if the state is one of idle, interrupted, dormant or unknown and no operation is
  // under way, where "none" equals a missing key. A missing state counts as busy. A base::Error
  // from the hook reaches the client with its own text and another code.
  const struct {
    std::string_view probe;
    std::string_view busy_because;  // empty: the prompt runs
    std::optional<std::int32_t> code = std::nullopt;
  } rows[] = {
      {R"({"state":"idle"})", ""},
      {R"({"state":"idle","operation":"none"})", ""},
      {R"({"state":"interrupted"})", ""},
      {R"({"state":"dormant"})", ""},
      {R"({"state":"unknown"})", ""},
      {R"({"state":"active"})", "Runtime session is busy"},
      {R"({})", "Runtime session is busy"},
      {R"({"state":"idle","operation":"prompt"})", "Runtime session is busy"},
      {"throw", "probe exploded", -32603},
  };
  for (const auto& r : rows) {
    {
      std::lock_guard lock(*probe_mu);
      *probe = std::string(r.probe);
    }
    // A new session for each row, so that no earlier turn can be the reason for a refusal.
    const auto session = c.new_session();
    const auto answer = c.answer_of(c.prompt(session, "go"));
    if (r.busy_because.empty()) {
      EXPECT_EQ(answer.at("result").at("stopReason"), "end_turn") << r.probe;
    } else {
      EXPECT_EQ(answer.at("error"), error_of(r.code.value_or(-32001), r.busy_because)) << r.probe;
      // Nothing of the refused turn stays held.
      EXPECT_TRUE(test::eventually([&] { return !b.app->session_operations->pending(channel_of(session)); })) << r.probe;
    }
  }
  // What the gateway side is doing counts too: an open wait, a configuration.
  {
    std::lock_guard lock(*probe_mu);
    *probe = R"({"state":"idle"})";
  }
  const auto waiting = c.new_session();
  // The hook says idle here, so the refusal can only come from the wait that the gateway itself
  // has registered for this channel.
  b.app->session_requests->insert_wait(channel_of(waiting), "w1", json::object{{"kind", "permission"}});
  EXPECT_EQ(c.answer_of(c.prompt(waiting, "go")).at("error"), error_of(-32001, "Runtime session is busy"));
  const auto configuring = c.new_session();
  {
    // The guard marks the channel as being configured for as long as it lives. The prompt inside
    // this block is refused, and the same session takes one as soon as the block has ended.
    auto guard = b.app->session_operations->configuration(channel_of(configuring));
    EXPECT_EQ(c.answer_of(c.prompt(configuring, "go")).at("error"), error_of(-32001, "Runtime session is busy"));
  }
  EXPECT_EQ(c.answer_of(c.prompt(configuring, "go")).at("result").at("stopReason"), "end_turn");
  c.close();
  b.wait_for_no_connections();
}

// A failure that escapes a turn's wait still gives back what the turn holds:
// the client is answered and the session takes its next prompt.
TEST(AcpTurn, AnExceptionFromTheStateHookFreesTheSession) {
  // Counts the calls that still have to fail. fetch_sub returns the value before the subtraction:
  // the first call sees 1 and throws, the second sees 0 and reports idle.
  auto throws = std::make_shared<std::atomic<int>>(1);
  Broker b(Broker::Options{true, [throws](lib::AppState& app, AcpEndpoint& e) {
                             e.session_state_hook = true;
                             app.session_state_hook = [throws](std::string) -> asio::awaitable<json::object> {
                               if (throws->fetch_sub(1) > 0) throw std::runtime_error("not a base::Error");
                               co_return json::object{{"state", "idle"}};
                             };
                           }});
  Client c(b);
  c.initialize();
  b.script("go", {say("send_message", "went")});
  const auto session = c.new_session();
  // This exception is not a base::Error, and its text is kept from the client, which gets the
  // general message instead.
  EXPECT_EQ(c.answer_of(c.prompt(session, "go")).at("error"), error_of(-32603, "Internal error"));
  // The next prompt has to wait for this: sent while the operation is still pending, it could be
  // refused as busy although the turn is on its way out.
  EXPECT_TRUE(test::eventually([&] { return !b.app->session_operations->pending(channel_of(session)); }));
  EXPECT_EQ(c.answer_of(c.prompt(session, "go")).at("result").at("stopReason"), "end_turn")
      << "the session is not left busy";
  c.close();
  b.wait_for_no_connections();
}

// A turn stopped while it drains its chunks (its task aborted) idles the
// sink it activated and frees the session's slot.
asio::awaitable<void> abort_a_running_turn(std::shared_ptr<lib::AppState> app, std::shared_ptr<SessionTable> table,
                                           std::string session, std::string channel, std::shared_ptr<ReplyRegistry> registry) {
  auto ex = co_await asio::this_coro::executor;
  // Must come before the spawn, since the event is the sign that the turn is under way and an
  // event published earlier would be missed.
  auto rx = app->event_tx->subscribe();
  PromptTurn turn;
  turn.state = app;
  turn.session_id = session;
  turn.request_id.value = 1;
  turn.table = table;
  // Nobody reads this queue. The turn is never answered by an agent, and what it leaves behind is
  // checked in the table and the registry.
  turn.outgoing = std::make_shared<OutboundQueue>();
  turn.connection_id = "one";
  turn.params = json::parse(R"({"sessionId":")" + session + R"(","prompt":[{"type":"text","text":"go"}]})");
  base::async::TaskSet tasks(ex);
  tasks.spawn(handle_session_prompt(std::move(turn)), "turn");
  (void)co_await rx.receive();
  // By the time its event is out, the turn has activated its sink. Without this check the test
  // could pass on a sink that was idle all along.
  EXPECT_TRUE(find_reply_sink(*registry, channel)->active_turn) << "the turn holds the sink";
  tasks.abort();
  // Returns once the aborted turn has unwound, so the caller can look at the sink and the session
  // without waiting.
  co_await tasks.join();
}

TEST(AcpTurn, AnAbortedTurnIdlesItsSinkAndFreesItsSession) {
  // Without an intake nothing replies to the event, and the turn is certain to be still waiting
  // when it is aborted.
  Broker broker(Broker::Options{.intake = false});
  auto table = std::make_shared<SessionTable>();
  const std::string uuid = "00000000-0000-4000-8000-00000000000c";
  AcpSession record;
  record.channel_id = "acp_" + uuid;
  record.prompt_in_flight->store(true);  // as the admission leaves it
  // A session with a prompt in flight also has a cancel channel. Both are set here because
  // handle_session_prompt is called directly, and the checks at the end want both taken back.
  record.cancel = std::make_shared<base::async::Watch<std::uint64_t>>(0);
  table->sessions.emplace("sess_" + uuid, std::move(record));
  broker.rt.block_on(abort_a_running_turn(broker.app, table, "sess_" + uuid, "acp_" + uuid, broker.registry));
  const auto sink = find_reply_sink(*broker.registry, "acp_" + uuid);
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->active_turn);
  // Read by reference from the table after the turn has gone: the flag must be down and the cancel
  // pointer empty, or the session would refuse its next prompt.
  const auto& held = table->sessions.at("sess_" + uuid);
  EXPECT_FALSE(held.prompt_in_flight->load());
  EXPECT_FALSE(held.cancel);
}

TEST(AcpTurn, WithoutAListeningIntakeThePromptFailsAndTheSessionStaysFree) {
  Broker b(Broker::Options{false, {}});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  // The second round is the real check of the session: had the first left it held, the answer
  // would be the busy error and not the missing backend.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(c.answer_of(c.prompt(session, "anyone?")).at("error"), error_of(-32603, "No agent backend connected"));
  }
  const auto sink = find_reply_sink(*b.registry, channel_of(session));
  ASSERT_TRUE(sink);
  EXPECT_FALSE(sink->active_turn);
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpTurn, TheIdleLimitEndsASilentTurnUnlessAPermissionRelayWaits) {
  // Declared before the broker, which keeps a pointer to it, and so destroyed after it. Time moves
  // only when the test advances it.
  base::time::ManualClock clock;
  auto [cancel_tx, cancel_rx] = lib::AcpPoolCancel::create();
  Broker b(Broker::Options{true, [&clock, tx = cancel_tx](lib::AppState& app, AcpEndpoint& e) {
                             e.timings.clock = &clock;
                             // A limit of 5000ms on the manual clock; the sums of the advances
                             // below are measured against it.
                             e.timings.prompt_idle = 5000ms;
                             app.pool_cancel = tx;
                           }});
  Client c(b);
  c.initialize();
  const auto session = c.new_session();
  const auto channel = channel_of(session);
  const auto id = c.prompt(session, "are you there");
  const auto event = b.event_for(channel);
  // Advancing the clock is of use only once the turn has set its timer. One pending sleeper shows
  // that it has, so each advance that must count from a fresh timer waits for this first.
  auto sleeping = [&] { return test::eventually([&] { return clock.pending() == 1; }); };

  // A chunk starts the limit again.
  ASSERT_TRUE(sleeping());
  clock.advance(4000ms);
  b.reply(event, say("edit_message", "thinking"));
  EXPECT_EQ(streamed_text({c.next()}), "thinking");
  ASSERT_TRUE(sleeping());
  // Altogether 8000ms have passed since the prompt, but only 4000ms since the chunk. The turn may
  // therefore not have ended.
  clock.advance(4000ms);
  // An unknown method serves as a round trip: its answer shows that the connection still responds
  // after the advance.
  EXPECT_EQ(c.call("ping/none", json::object()).at("error").at("code"), -32601) << "the turn still runs";

  // At the limit a relay in flight holds the turn for another period.
  LogCapture log;
  {
    RelayGuard relay(b.registry, channel);
    ASSERT_TRUE(sleeping());
    // Together with the 4000ms before, this reaches exactly 5000ms, with the relay still in
    // flight.
    clock.advance(1000ms);
    ASSERT_TRUE(test::eventually([&] { return log.has("idle limit reached while a permission request waits"); }));
    // The new period has to begin while the relay is held. The guard goes at the end of this
    // block, and the period then runs on without it.
    ASSERT_TRUE(sleeping());
  }
  // One millisecond short of the new period's 5000ms. The advance after the round trip completes
  // it, and with no relay left the turn ends.
  clock.advance(4999ms);
  EXPECT_EQ(c.call("ping/none", json::object()).at("error").at("code"), -32601);
  clock.advance(1ms);
  EXPECT_EQ(c.answer_of(id).at("error"), error_of(-32603, "Timed out waiting for agent backend"));
  EXPECT_TRUE(log.has("ACP: prompt timed out waiting for reply"));
  // Without a cancel hook the conversation goes on the pool's cancel queue.
  EXPECT_EQ(cancel_rx->drain(), std::vector<std::string>{"acp:" + channel});
  const auto outcome = b.app->session_operations->snapshot(channel).at("lastOutcome");
  EXPECT_EQ(outcome.at("error"), error_of(-32603, "Timed out waiting for agent backend"));
  // A late reply of the agent finds an idle sink.
  b.reply(event, say("send_message", "too late"));
  EXPECT_EQ(c.call("ping/none", json::object()).at("error").at("code"), -32601);
  c.close();
  b.wait_for_no_connections();
}

// The turn of a session resumed elsewhere goes on writing to the
// connection that took the session over, and tells it when it ends (its
// answer belongs to the request's own, gone connection).
TEST(AcpTurn, ADisconnectLeavesTheTurnRunningAndAResumeTakesItsSinkOver) {
  Broker b;
  Client first(b);
  first.initialize();
  const auto resumed = first.new_session();
  const auto abandoned = first.new_session();
  // Neither prompt has a script; the test replies to both events by hand and so decides when each
  // turn goes on.
  first.prompt(resumed, "long one");
  first.prompt(abandoned, "long two");
  const auto resumed_event = b.event_for(channel_of(resumed));
  const auto abandoned_event = b.event_for(channel_of(abandoned));
  b.reply(resumed_event, say("edit_message", "partial"));
  EXPECT_EQ(streamed_text({first.next()}), "partial");
  // Kept because the sink is taken over later, and only the connection id tells the old holder
  // from the new one.
  const auto first_connection = find_reply_sink(*b.registry, channel_of(resumed))->connection_id;
  first.close();
  b.wait_for_no_connections();
  // Both turns still hold their sinks.
  EXPECT_EQ(find_reply_sink(*b.registry, channel_of(resumed))->active_turn, resumed_event.at("event_id").as_string());
  EXPECT_TRUE(find_reply_sink(*b.registry, channel_of(abandoned))->active_turn);

  Client second(b);
  second.initialize();
  const auto r = second.call("session/resume", json::parse(R"({"sessionId":")" + resumed + R"(","cwd":"/tmp"})"));
  ASSERT_TRUE(r.as_object().contains("result")) << r;
  auto sink = find_reply_sink(*b.registry, channel_of(resumed));
  EXPECT_NE(sink->connection_id, first_connection);
  EXPECT_EQ(sink->active_turn, resumed_event.at("event_id").as_string()) << "the turn keeps its sink";

  // Each turn ends with the agent: the outcome is kept for the session. The
  // resuming client hears the rest of the text and the turn's end.
  b.reply(resumed_event, say("finish_turn:max_tokens", "partial and done"));
  // Nobody has resumed this session, so the turn ends with no client to hear it, and its outcome
  // can be seen only in the snapshot.
  b.reply(abandoned_event, say("finish_turn:max_tokens", "cut"));
  // The agent sends the full text, "partial and done". "partial" has already gone to the first
  // connection, so the second one is sent only " and done": the count of what was sent belongs to
  // the turn and not to the connection.
  const auto rest = second.next();
  EXPECT_EQ(streamed_text({rest}), " and done") << "the rest of the running turn follows its session: " << rest;
  // The stop reason travels in an update because the request's id is unknown to this connection,
  // so an ordinary answer would mean nothing to it.
  EXPECT_EQ(second.next().at("params").at("update"),
            json::parse(R"({"_meta":{"velmar-ext/turnEnded":{"stopReason":"max_tokens"}},"sessionUpdate":"session_info_update"})"))
      << "the turn's end reaches the client that resumed it";
  const auto ended = [&](const std::string& s) {
    // "lastOutcome" is null until the session's first turn has ended, which makes it the sign to
    // wait for.
    return test::eventually([&] { return !b.app->session_operations->snapshot(channel_of(s)).at("lastOutcome").is_null(); });
  };
  ASSERT_TRUE(ended(resumed));
  ASSERT_TRUE(ended(abandoned));
  EXPECT_EQ(b.app->session_operations->snapshot(channel_of(resumed)).at("lastOutcome").at("result"),
            json::parse(R"({"stopReason":"max_tokens"})"));
  EXPECT_EQ(b.app->session_operations->snapshot(channel_of(abandoned)).at("lastOutcome").at("result"),
            json::parse(R"({"stopReason":"max_tokens"})"));
  // The resumed session's sink is the second connection's, idle; the
  // abandoned one's went with its client.
  ASSERT_TRUE(test::eventually([&] { return !find_reply_sink(*b.registry, channel_of(resumed))->active_turn; }));
  EXPECT_NE(find_reply_sink(*b.registry, channel_of(resumed))->connection_id, first_connection);
  EXPECT_TRUE(test::eventually([&] { return !find_reply_sink(*b.registry, channel_of(abandoned)); }));

  // The second connection prompts the session as its own.
  b.script("next", {say("send_message", "here")});
  // Filled with what precedes the answer of the new prompt. Had the earlier turn still been
  // writing, its text would be mixed with "here".
  std::vector<json::value> frames;
  EXPECT_EQ(second.answer_of(second.prompt(resumed, "next"), &frames).at("result").at("stopReason"), "end_turn");
  EXPECT_EQ(streamed_text(frames), "here") << "nothing of the earlier turn reaches the new client";
  second.close();
  b.wait_for_no_connections();
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

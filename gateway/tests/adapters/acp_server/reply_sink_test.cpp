// The reply sinks and the reply writer: what a reply of the unified adapter
// becomes for the turn of its session, or for its client between turns.
#include "gateway/src/adapters/acp_server/reply_sink.hpp"

#include <functional>
#include <map>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

// Sinks are installed under this one channel id throughout; a test that needs a different channel,
// as the relay count and the "other platform" row do, names it itself.
constexpr std::string_view kSinkChannel = "acp_11111111-2222-4333-8444-555555555555";

// Leaves active_turn and chunks unset, which is what sink_state reads as "idle". The connection id
// is fixed to "conn-a", so a test that plays a second connection must overwrite it. The queue is
// shared: closing the test's own pointer to it is how a client is made to look gone.
ReplySink idle_sink(std::string session, std::shared_ptr<OutboundQueue> out) {
  ReplySink s;
  s.session_id = std::move(session);
  s.connection_id = "conn-a";
  s.outgoing = std::move(out);
  return s;
}

// A sink with a running turn, and the queue the turn would drain.
struct Turn {
  // Kept apart from the sink so that the test can still read the turn's chunks, and see them
  // close, after the sink has been moved into a registry.
  std::shared_ptr<base::async::UnboundedQueue<ReplyChunk>> chunks;
  ReplySink sink;
};
Turn turn_sink(std::string turn_id, std::shared_ptr<OutboundQueue> out) {
  auto [tx, rx] = chunk_channel();
  Turn t{rx, idle_sink("sess_1", std::move(out))};
  t.sink.active_turn = std::move(turn_id);
  // The sender is moved, not copied: once a registry lets go of the sink no sender is left, and
  // is_closed() on the reading end turns true. The tests use that to see that a turn has lost its
  // sink.
  t.sink.chunks = std::move(tx);
  return t;
}

// Gives each chunk one comparable line. An error with data becomes "error:boom|{...}", one without
// stops after the message, and a ReplyDone that carries no stop reason reads "done:-", which keeps
// it apart from one such as "done:max_tokens".
std::string describe(const ReplyChunk& c) {
  if (const auto* t = std::get_if<ReplyText>(&c)) return "text:" + t->text;
  if (const auto* u = std::get_if<ReplyUpdate>(&c)) return "update:" + json::serialize(u->update);
  if (const auto* e = std::get_if<ReplyError>(&c)) return "error:" + e->message + (e->data ? "|" + json::serialize(*e->data) : "");
  const auto& d = std::get<ReplyDone>(c);
  return std::string("done:") + (d.stop_reason ? std::string(acp_schema::stop_reason_text(*d.stop_reason)) : "-");
}

// Takes what is queued now and does not wait for more, so the writer must have finished before it
// is called.
std::vector<std::string> drain(base::async::UnboundedQueue<ReplyChunk>& q) {
  std::vector<std::string> out;
  while (auto c = q.try_receive()) out.push_back(describe(*c));
  return out;
}

// "absent", "idle" or the running turn's id.
std::string sink_state(const ReplyRegistry& r) {
  // The registry is asked anew on each call, so the text reflects the state after the step just
  // made.
  const auto s = find_reply_sink(r, kSinkChannel);
  if (!s) return "absent";
  return s->active_turn ? *s->active_turn : "idle";
}

TEST(ReplySinks, InstallingAndRemovingFollowTheTurn) {
  auto registry = new_reply_registry();
  auto out_a = std::make_shared<OutboundQueue>();
  auto out_b = std::make_shared<OutboundQueue>();
  EXPECT_TRUE(install_reply_sink(*registry, kSinkChannel, idle_sink("sess_1", out_a)));
  EXPECT_TRUE(install_reply_sink(*registry, kSinkChannel, idle_sink("sess_2", out_b))) << "an idle sink is replaced";
  EXPECT_EQ(find_reply_sink(*registry, kSinkChannel)->session_id, "sess_2");

  auto t1 = turn_sink("t1", out_a);
  // Activating over an idle sink succeeds, whoever installed it: here sess_2's sink gives way to a
  // turn of sess_1.
  EXPECT_TRUE(activate_reply_sink(*registry, kSinkChannel, std::move(t1.sink)));
  // A running turn keeps its sink against another turn and against an idle
  // sink while its client is there.
  auto t2 = turn_sink("t2", out_a);
  // The sink is moved in even though it is refused, so it dies with the call. That is why the next
  // line finds t2's chunks closed without t2 ever having run.
  EXPECT_FALSE(activate_reply_sink(*registry, kSinkChannel, std::move(t2.sink)));
  EXPECT_TRUE(t2.chunks->is_closed()) << "the refused sink's sender is dropped";
  EXPECT_FALSE(install_reply_sink(*registry, kSinkChannel, idle_sink("sess_3", out_b)));
  EXPECT_EQ(sink_state(*registry), "t1");
  // Three removals that must all miss the running turn: its sink is not idle, its client's queue
  // out_a is still open, and "t2" is not the turn that owns it.
  remove_idle_reply_sink(*registry, kSinkChannel);
  remove_sink_of_gone_client(*registry, kSinkChannel);
  remove_reply_sink_if_owner(*registry, kSinkChannel, "t2");
  EXPECT_EQ(sink_state(*registry), "t1");

  // The client goes: an idle sink of its next connection takes the turn over.
  out_a->close();
  // Closing out_a is what made the client count as gone. The incoming idle sink then lends the
  // entry its queue while the entry keeps turn t1 and its chunks, so the turn goes on and writes
  // to out_c.
  auto out_c = std::make_shared<OutboundQueue>();
  EXPECT_TRUE(install_reply_sink(*registry, kSinkChannel, idle_sink("sess_1", out_c)));
  auto held = find_reply_sink(*registry, kSinkChannel);
  EXPECT_EQ(held->active_turn, "t1");
  EXPECT_EQ(held->outgoing, out_c);
  EXPECT_FALSE(t1.chunks->is_closed());

  // With the owner's id the turn ends, but the entry stays behind as idle because out_c is open;
  // between turns the client can still be reached through it.
  remove_reply_sink_if_owner(*registry, kSinkChannel, "t1");
  EXPECT_EQ(sink_state(*registry), "idle");
  EXPECT_TRUE(t1.chunks->is_closed()) << "an idled turn's sender is gone";
  remove_sink_of_gone_client(*registry, kSinkChannel);
  EXPECT_EQ(sink_state(*registry), "idle") << "its client is still there";
  out_c->close();
  remove_sink_of_gone_client(*registry, kSinkChannel);
  EXPECT_EQ(sink_state(*registry), "absent");

  // An idle sink is removed on request even while its client's queue is open, unlike
  // remove_sink_of_gone_client, which left the connected one alone above.
  EXPECT_TRUE(install_reply_sink(*registry, kSinkChannel, idle_sink("sess_1", out_b)));
  remove_idle_reply_sink(*registry, kSinkChannel);
  EXPECT_EQ(sink_state(*registry), "absent");
}

// A resume from another connection can come while the turn's client still
// looks connected: its close not read yet. The resume waits, and takes the
// sink when that connection ends or the turn does, unless it has gone itself.
TEST(ReplySinks, AResumeThatComesBeforeTheOldConnectionsEndWaitsForIt) {
  struct Case {
    const char* name;
    // After the resume of "conn-b" was refused; `out` holds each connection's queue.
    std::function<void(ReplyRegistry&, std::map<std::string, std::shared_ptr<OutboundQueue>>&)> then;
    std::string state;   // sink_state afterwards
    std::string client;  // whose queue the sink writes to
  };
  // Each row starts with t1 running for conn-a and a refused resume of conn-b on record. The
  // refusal is remembered, so what follows decides who ends up with the sink.
  const std::vector<Case> cases = {
      {"the old connection ends", [](ReplyRegistry& r, auto&) { r.remove_idle_sinks_of({std::string(kSinkChannel)}, "conn-a"); },
       "t1", "conn-b"},
      {"the turn ends", [](ReplyRegistry& r, auto&) { remove_reply_sink_if_owner(r, kSinkChannel, "t1"); }, "idle", "conn-b"},
      {"the turn ends, then the old connection", [](ReplyRegistry& r, auto&) {
         // The turn's end already hands the sink to conn-b. When conn-a ends afterwards the sink
         // is no longer its own, and the removal must leave conn-b's in place.
         remove_reply_sink_if_owner(r, kSinkChannel, "t1");
         r.remove_idle_sinks_of({std::string(kSinkChannel)}, "conn-a");
       }, "idle", "conn-b"},
      {"the resuming connection ends first", [](ReplyRegistry& r, auto&) {
         // The end of conn-b withdraws its waiting resume, so when conn-a ends nobody is there to
         // take over. The running turn then keeps its sink under conn-a instead of losing it.
         r.remove_idle_sinks_of({std::string(kSinkChannel)}, "conn-b");
         r.remove_idle_sinks_of({std::string(kSinkChannel)}, "conn-a");
       }, "t1", "conn-a"},
      {"the resuming client's queue closed", [](ReplyRegistry& r, auto& out) {
         // Here conn-b is not reported as ended, but its closed queue is enough for the waiting
         // resume to be passed over.
         out["conn-b"]->close();
         r.remove_idle_sinks_of({std::string(kSinkChannel)}, "conn-a");
       }, "t1", "conn-a"},
      {"the session is closed", [](ReplyRegistry& r, auto&) {
         // The turn is running, so its sink survives this call, but the waiting resume does not.
         // Without that the next line would hand the closed session's sink to conn-b.
         remove_idle_reply_sink(r, kSinkChannel);
         remove_reply_sink_if_owner(r, kSinkChannel, "t1");
       }, "idle", "conn-a"},
      {"a later resume waits in its place", [](ReplyRegistry& r, auto& out) {
         out["conn-c"] = std::make_shared<OutboundQueue>();
         auto sink = idle_sink("sess_1", out["conn-c"]);
         sink.connection_id = "conn-c";
         // Refused like conn-b's resume, since conn-a's queue is still open, yet it replaces
         // conn-b as the one that waits: the newest resume gets the sink.
         EXPECT_FALSE(install_reply_sink(r, kSinkChannel, std::move(sink)));
         r.remove_idle_sinks_of({std::string(kSinkChannel)}, "conn-a");
       }, "t1", "conn-c"},
      {"the old connection's own later resume supersedes it", [](ReplyRegistry& r, auto& out) {
         remove_reply_sink_if_owner(r, kSinkChannel, "t1");  // idle: conn-b's resume took it
         // The sink is idle by now, so the install succeeds at once although conn-b's queue is
         // still open.
         EXPECT_TRUE(install_reply_sink(r, kSinkChannel, idle_sink("sess_1", out["conn-a"])));
       }, "idle", "conn-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = new_reply_registry();
    std::map<std::string, std::shared_ptr<OutboundQueue>> out{{"conn-a", std::make_shared<OutboundQueue>()},
                                                              {"conn-b", std::make_shared<OutboundQueue>()}};
    auto t1 = turn_sink("t1", out["conn-a"]);
    ASSERT_TRUE(activate_reply_sink(*registry, kSinkChannel, std::move(t1.sink)));
    auto resumed = idle_sink("sess_1", out["conn-b"]);
    resumed.connection_id = "conn-b";
    EXPECT_FALSE(install_reply_sink(*registry, kSinkChannel, std::move(resumed))) << "the turn's client looks connected";
    // The refusal must not disturb the running turn: until something ends, replies still go to
    // conn-a's queue.
    EXPECT_EQ(find_reply_sink(*registry, kSinkChannel)->outgoing, out["conn-a"]);

    c.then(*registry, out);
    EXPECT_EQ(sink_state(*registry), c.state);
    const auto held = find_reply_sink(*registry, kSinkChannel);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->connection_id, c.client);
    EXPECT_EQ(held->outgoing, out[c.client]);
    // Moving the sink to another client must not close the chunks, or the turn would see its reply
    // stream end early. They close exactly in the rows where the turn itself has ended.
    EXPECT_EQ(t1.chunks->is_closed(), c.state == "idle") << "a running turn keeps its chunks whoever it writes to";
  }
}

// The policy counts when it is the exact string "relay" under _meta: another case, a boolean, the
// key at the top level or a _meta that is no object all mean no relay.
TEST(ReplySinks, PermissionRelayIsWhatTheSessionAskedFor) {
  const struct {
    std::string_view params;
    bool relay;
  } cases[] = {
      {R"({"_meta":{"velmar-ext/permissionPolicy":"relay"}})", true},
      {R"({"_meta":{"velmar-ext/permissionPolicy":"Relay"}})", false},
      {R"({"_meta":{"velmar-ext/permissionPolicy":true}})", false},
      {R"({"velmar-ext/permissionPolicy":"relay"})", false},
      {R"({"_meta":"relay"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_relay_requested(json::parse(c.params)), c.relay) << c.params;
  EXPECT_FALSE(permission_relay_requested(std::nullopt));

  auto registry = new_reply_registry();
  // Asked through the base interface, as code that holds just a lib::ReplySinks would. A channel
  // without a sink yields an error and not false, so "no relay wanted" and "nobody to ask" stay
  // apart.
  const lib::ReplySinks& view = *registry;
  EXPECT_EQ(view.permission_relay_required(kSinkChannel).error(), lib::kSinkUnavailable);
  auto out = std::make_shared<OutboundQueue>();
  install_reply_sink(*registry, kSinkChannel, idle_sink("sess_1", out));
  EXPECT_FALSE(view.permission_relay_required(kSinkChannel).value());
  auto relayed = idle_sink("sess_1", out);
  // The client handle is what turns the answer to true: this sink differs from the one before it
  // in nothing else.
  relayed.client = ClientRequestHandle{out, std::make_shared<PendingRequests>(),
                                       std::make_shared<std::atomic<std::uint64_t>>(0)};
  install_reply_sink(*registry, kSinkChannel, std::move(relayed));
  EXPECT_TRUE(view.permission_relay_required(kSinkChannel).value());

  // Relays in flight are counted per channel for each guard's life.
  {
    RelayGuard one(registry, std::string(kSinkChannel));
    RelayGuard two(registry, std::string(kSinkChannel));
    RelayGuard elsewhere(registry, "acp_other");
    EXPECT_EQ(relays_in_flight(*registry, kSinkChannel), 2u);
  }
  EXPECT_EQ(relays_in_flight(*registry, kSinkChannel), 0u);
  // The entry is erased when its count falls to zero, not kept at 0, so the map does not grow with
  // each channel that once relayed.
  EXPECT_TRUE(registry->relays_in_flight.empty());
}

// The first number is a byte offset, not a character count. In "h\xC3\xA9llo" byte 1 starts a
// two-byte character, so 1 yields the tail from there, while 2 falls between its bytes and yields
// nothing. An offset at or past the end yields nothing too, not an empty string.
TEST(ReplySinks, StreamDeltaIsTheUnsentTailOnACharacterBoundary) {
  const struct {
    std::size_t sent;
    std::string_view text;
    std::optional<std::string_view> delta;
  } cases[] = {
      {0, "", std::nullopt},
      {0, "abc", "abc"},
      {1, "abc", "bc"},
      {3, "abc", std::nullopt},
      {4, "abc", std::nullopt},  // a reply that shrank
      {1, "h\xC3\xA9llo", "\xC3\xA9llo"},
      {2, "h\xC3\xA9llo", std::nullopt},  // inside the two bytes of one character
      {3, "h\xC3\xA9llo", "llo"},
      {1, "a\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {4, "a\xF0\x9F\x98\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_delta(c.sent, c.text), c.delta) << c.sent << " " << c.text;
}

// The writer against one sink: each row starts from a fresh running turn
// "t1" (or an idle sink) and sends one reply.
TEST(ReplyWriter, EachReplyBecomesChunksForItsTurnOrANotification) {
  struct Row {
    std::string_view name;
    bool running;
    std::string channel;
    // The turn the reply claims to answer. An id other than the running turn's is dropped as
    // stale, but "draft" and an empty value are accepted for an edit.
    std::string reply_to;
    std::optional<std::string> command;
    std::string text;
    std::optional<std::string_view> error;
    std::vector<std::string> chunks;
    std::string sink_after;
    std::vector<std::string> frames;  // to the client directly
  };
  const std::string ch(kSinkChannel);
  // These texts are compared byte for byte after a parse and a serialize. Boost.JSON keeps the
  // order of keys and writes no spaces, so they must be compact and in the order the writer
  // produces.
  const std::string update = R"({"content":{"text":"x","type":"text"},"sessionUpdate":"agent_message_chunk"})";
  const std::string usage = R"({"sessionUpdate":"turn_usage","stopReason":"end_turn","usage":{"inputTokens":5}})";
  const std::string interrupted = R"({"message":"gone","reason":"connection_closed","sessionUpdate":"velmar_session_interrupted"})";
  const std::string interrupted_wire =
      R"({"_meta":{"velmar-ext/sessionInterrupted":{"message":"gone","reason":"connection_closed"}},"sessionUpdate":"session_info_update"})";
  // A plain reply, send_message and finish_turn send the text, then a done chunk, and idle the
  // sink; agent_error idles it after an error chunk alone. Edits and updates leave t1 running. An
  // unknown finish reason still ends the turn, as "done:-". Malformed JSON, unknown commands, a
  // lone ellipsis, the bare text "draft" and foreign channels produce nothing and must not end the
  // turn.
  const Row rows[] = {
      {"plain", true, ch, "t1", std::nullopt, "hello", {}, {"text:hello", "done:-"}, "idle", {}},
      {"send", true, ch, "t1", "send_message", "hello", {}, {"text:hello", "done:-"}, "idle", {}},
      {"finish", true, ch, "t1", "finish_turn:max_tokens", "cut", {}, {"text:cut", "done:max_tokens"}, "idle", {}},
      {"finish unknown", true, ch, "t1", "finish_turn:stopped", "", {}, {"text:", "done:-"}, "idle", {}},
      {"error", true, ch, "t1", "agent_error", "boom", R"({"code":-32000,"detail":"rate"})",
       {R"(error:boom|{"code":-32000,"detail":"rate"})"}, "idle", {}},
      {"edit", true, ch, "t1", "edit_message", "partial", {}, {"text:partial"}, "t1", {}},
      {"edit of draft", true, ch, "draft", "edit_message", "partial", {}, {"text:partial"}, "t1", {}},
      {"untargeted", true, ch, "", "edit_message", "partial", {}, {"text:partial"}, "t1", {}},
      {"update", true, ch, "t1", "agent_update", update, {}, {"update:" + update}, "t1", {}},
      {"bad update", true, ch, "t1", "agent_update", "{nope", {}, {}, "t1", {}},
      {"unknown command", true, ch, "t1", "typing", "x", {}, {}, "t1", {}},
      {"stale turn", true, ch, "t0", std::nullopt, "old", {}, {}, "t1", {}},
      {"ellipsis", true, ch, "t1", std::nullopt, "\xE2\x80\xA6", {}, {}, "t1", {}},
      {"draft text", true, ch, "t1", std::nullopt, "draft", {}, {}, "t1", {}},
      {"other platform", true, "slack_C1", "t1", std::nullopt, "hi", {}, {}, "t1", {}},
      {"idle text", false, ch, "t1", std::nullopt, "late", {}, {}, "idle", {}},
      {"idle update", false, ch, "t1", "agent_update", update, {}, {}, "idle",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":)" + update + "}}"}},
      {"idle bad update", false, ch, "t1", "agent_update", "[", {}, {}, "idle", {}},
      // The router's usage record is no ACP update: the turn keeps it for its
      // answer; with no turn left it reaches nobody.
      {"usage for the turn", true, ch, "t1", "agent_update", usage, {}, {"update:" + usage}, "t1", {}},
      {"usage sent to the client between turns", false, ch, "t1", "agent_update", usage, {}, {}, "idle", {}},
      // The idle pump's notice goes as an update every client reads.
      {"interruption sent as no ACP update", false, ch, "t1", "agent_update", interrupted, {}, {}, "idle",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_1","update":)" + interrupted_wire + "}}"}},
      {"interruption in a turn sent as no ACP update", true, ch, "t1", "agent_update", interrupted, {}, {"update:" + interrupted_wire},
       "t1", {}},
  };
  base::async::Runtime rt{1};
  for (const auto& row : rows) {
    auto registry = new_reply_registry();
    lib::AppState state;
    state.reply_sinks = registry;
    auto out = std::make_shared<OutboundQueue>();
    // Made for the idle rows as well, so that there is a chunk queue to drain; there its sink
    // stays out of the registry and the queue must come back empty.
    auto turn = turn_sink("t1", out);
    if (row.running) {
      install_reply_sink(*registry, kSinkChannel, std::move(turn.sink));
    } else {
      install_reply_sink(*registry, kSinkChannel, idle_sink("sess_1", out));
    }
    schema::GatewayReply reply;
    reply.platform = "acp";
    reply.reply_to = row.reply_to;
    reply.channel.id = row.channel;
    reply.command = row.command;
    reply.content.text = row.text;
    std::optional<json::value> error;
    if (row.error) error = json::parse(*row.error);
    // Returns once the writer's coroutine has finished, so everything it sends is queued before
    // the checks below read without waiting.
    rt.block_on(handle_reply_with_error(state, reply, std::move(error)));
    EXPECT_EQ(drain(*turn.chunks), row.chunks) << row.name;
    EXPECT_EQ(sink_state(*registry), row.sink_after) << row.name;
    std::vector<std::string> frames;
    while (auto f = out->try_receive()) frames.push_back(*f);
    EXPECT_EQ(frames, row.frames) << row.name;
  }
}

TEST(ReplyWriter, AnEditForATurnThatStoppedReadingDropsItsSink) {
  base::async::Runtime rt{1};
  auto registry = new_reply_registry();
  lib::AppState state;
  state.reply_sinks = registry;
  auto out = std::make_shared<OutboundQueue>();
  auto turn = turn_sink("t1", out);
  install_reply_sink(*registry, kSinkChannel, std::move(turn.sink));
  schema::GatewayReply reply;
  reply.reply_to = "t1";
  reply.channel.id = std::string(kSinkChannel);
  reply.command = "edit_message";
  reply.content.text = "more";
  turn.chunks->close();  // the turn has ended and no longer reads
  rt.block_on(handle_reply_with_error(state, reply, std::nullopt));
  // The entry goes altogether and does not fall back to idle, unlike after a normal end of turn.
  // The install further down therefore meets an empty channel.
  EXPECT_EQ(sink_state(*registry), "absent");

  // Without a registry of the endpoint's own (none, or one of another kind)
  // the writer does nothing: the live turn of the registry it does not hold
  // gets nothing and keeps its sink.
  auto live = turn_sink("t2", out);
  install_reply_sink(*registry, kSinkChannel, std::move(live.sink));
  reply.reply_to = "t2";
  // Implements the interface but is not the endpoint's registry, so a state can hold a non-null
  // reply_sinks that the writer still cannot use.
  struct OtherSinks final : lib::ReplySinks {
    lib::OrError<bool> permission_relay_required(std::string_view) const override {
      return lib::OrError<bool>::ok(false);
    }
  };
  lib::AppState bare;
  lib::AppState other;
  other.reply_sinks = std::make_shared<OtherSinks>();
  // The first state has no reply_sinks at all, the second one of the wrong type. Both are sent a
  // reply that would match turn t2, so silence can come only from the missing registry and not
  // from a stale id.
  for (const lib::AppState* without : {&bare, &other}) {
    rt.block_on(handle_reply_with_error(*without, reply, std::nullopt));
    EXPECT_EQ(live.chunks->try_receive(), std::nullopt) << "a reply reached a registry its state does not hold";
    EXPECT_EQ(sink_state(*registry), "t2");
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

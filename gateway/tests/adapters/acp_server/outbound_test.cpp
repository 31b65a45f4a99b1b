/*
 * Drives the outbound side of the ACP server in memory, with no socket: the tests themselves play
 * the client, the connection clean-up and the clock. A request travels as a frame through the
 * outgoing queue while its caller waits on a slot stored under the request id; a second coroutine
 * on the same executor takes the frame, then answers or closes that slot. Tunnel messages take the
 * same path, because a tunnel shares the queue, the slot table and the id counter of its
 * connection. The remaining tests fill the sink and tunnel registries directly and check their
 * look-ups, then check how tokens resolve to principals and how bindings claim sessions.
 */
#include "gateway/src/adapters/acp_server/outbound.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "base/async/runtime.hpp"

#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Copies of the handle share one queue, one slot table and one counter, so a coroutine holding a
// copy acts on the same connection. Ids start at 1, which is why the frames below carry "id":1 and
// the slots are found with at(1).
ClientRequestHandle handle(std::size_t max_bytes = kMaxQueuedBytes) {
  return ClientRequestHandle{std::make_shared<OutboundQueue>(max_bytes), std::make_shared<PendingRequests>(),
                             std::make_shared<std::atomic<std::uint64_t>>(1)};
}

// Runs `body` on a fresh io_context until it ends.
template <class F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [](std::exception_ptr e) {
    // Rethrowing here lets the exception leave through run_for into the test, so it is reported as
    // itself and not just as an unfinished body.
    if (e) std::rethrow_exception(e);
  });
  // Returns early once no work is left, detached coroutines included. The ten seconds only bound a
  // hang, which then shows as `done` still being false.
  io.run_for(10s);
  EXPECT_TRUE(done);
}

std::size_t pending_count(const ClientRequestHandle& h) {
  // This is plain code and cannot co_await the lock. It is called after run has returned, when
  // nobody should hold the mutex, so a failed try_lock means a guard was left behind.
  auto g = h.pending->mutex.try_lock();
  EXPECT_TRUE(g);
  return h.pending->entries.size();
}

TEST(AcpOutbound, ARequestIsAnsweredThroughItsPendingSlot) {
  auto h = handle();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The client: answers request 1 once its frame is queued.
    asio::co_spawn(ex, [h]() -> asio::awaitable<void> {
      // The frame has to come first: it is the sign that the request is under way. at(1) throws if
      // the slot is not registered by the time the lock is taken, and the request would then go
      // unanswered.
      auto frame = co_await h.outgoing->receive();
      EXPECT_EQ(*frame, R"({"jsonrpc":"2.0","id":1,"method":"mcp/message","params":{"a":1}})");
      auto g = co_await h.pending->mutex.lock();
      h.pending->entries.at(1)->send(boost::json::parse(R"({"id":1,"result":{"ok":true}})"));
    }, asio::detached);
    json::value params = json::object{{"a", 1}};
    const auto r = co_await h.send_request("mcp/message", std::move(params), 5);
    EXPECT_TRUE(std::holds_alternative<json::value>(r));
    if (const auto* v = std::get_if<json::value>(&r)) {
      EXPECT_EQ(v->at("result").at("ok"), true);
    }
  });
  // The client only sent to the slot and did not erase it, so an empty table shows that the
  // request removes its own entry after an answer.
  EXPECT_EQ(pending_count(h), 0u);
  EXPECT_EQ(h.next_request_id->load(), 2u);
}

TEST(AcpOutbound, TimeoutSendsOneCancelAndClosedConnectionsFailAtOnce) {
  auto h = handle();
  run([&]() -> asio::awaitable<void> {
    json::value params = json::object{};
    // Nobody reads the queue here, so the 50 ms run out. The last argument is the method of the
    // notification sent on timeout.
    const auto r = co_await h.send_request_within("session/request_permission", std::move(params), 50ms,
                                                  "$/cancel_request");
    EXPECT_EQ(std::get<std::string>(r), "request timed out");
  });
  EXPECT_EQ(pending_count(h), 0u);
  // The timed-out request stays queued, followed by its cancel. The cancel has no id of its own,
  // since it expects no answer, and names the request in requestId. The third, empty receive
  // proves that there is just one.
  EXPECT_EQ(*h.outgoing->try_receive(), R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{}})");
  EXPECT_EQ(*h.outgoing->try_receive(), R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})");
  EXPECT_FALSE(h.outgoing->try_receive());

  // Clean-up closes a waiting slot: the waiter sees the connection gone.
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [h]() -> asio::awaitable<void> {
      (void)co_await h.outgoing->receive();
      // Runs only after the frame was received. Closing the slots earlier would find an empty
      // table, and the request would wait for its full limit instead.
      auto g = co_await h.pending->mutex.lock();
      for (auto& [id, slot] : h.pending->entries) slot->close();
      h.pending->entries.clear();
    }, asio::detached);
    json::value params = json::object{};
    const auto r = co_await h.send_request("mcp/message", std::move(params), 5);
    EXPECT_EQ(std::get<std::string>(r), "connection closed before response");
  });

  // With the queue itself closed the frame cannot be sent at all. The error text is therefore the
  // shorter one, which lets a caller tell "never sent" from "sent but never answered".
  h.outgoing->close();
  run([&]() -> asio::awaitable<void> {
    json::value params = json::object{};
    const auto r = co_await h.send_request("mcp/message", std::move(params), 5);
    EXPECT_EQ(std::get<std::string>(r), "connection closed");
  });
  EXPECT_EQ(pending_count(h), 0u);
}

// The limit is on bytes held, not on messages. Going over it is final: the queue closes, and later
// pushes fail without another report.
TEST(AcpOutbound, APushOverTheByteLimitClosesTheQueueAndReportsOnce) {
  OutboundQueue q(100);
  std::vector<std::size_t> reports;
  q.on_overflow([&](std::size_t n) { reports.push_back(n); });
  EXPECT_TRUE(q.push(std::string(60, 'a')));
  EXPECT_TRUE(q.push(std::string(40, 'b')));  // exactly the limit
  EXPECT_EQ(q.queued_bytes(), 100u);
  auto first = q.try_receive();
  // Gives back the 60 bytes of the first message, leaving 40 counted. The next 60 bring the total
  // to 100 again, so the single byte of "d" would make 101.
  q.written(first->size());
  EXPECT_TRUE(q.push(std::string(60, 'c')));  // written bytes no longer count
  EXPECT_FALSE(q.push("d"));
  EXPECT_TRUE(q.is_closed());
  EXPECT_FALSE(q.push("e"));
  // The reported size includes the refused message: 100 held plus 1. The push of "e" adds no
  // second report.
  EXPECT_EQ(reports, std::vector<std::size_t>{101});
  // A request pushed to it fails at once and leaves no entry behind.
  auto h = handle(10);
  // The frame holds 100 x's against a limit of 10, so this push is the one that closes the queue.
  // The caller gets the same error as for a queue closed beforehand.
  run([&]() -> asio::awaitable<void> {
    json::value params = json::object{{"big", std::string(100, 'x')}};
    const auto r = co_await h.send_request("mcp/message", std::move(params), 5);
    EXPECT_EQ(std::get<std::string>(r), "connection closed");
  });
  EXPECT_EQ(pending_count(h), 0u);
}

// Leaves outgoing, pending and next_request_id unset. That is enough for look-ups and comparisons,
// but a test that sends through the tunnel must fill them in first.
TunnelHandle tunnel(std::string mcp_connection, std::string name, std::string acp_connection,
                    std::uint64_t connection_generation = 0, std::uint64_t generation = 0) {
  TunnelHandle t;
  t.connection_id = std::move(mcp_connection);
  t.server_name = std::move(name);
  t.acp_connection_id = std::move(acp_connection);
  t.connection_generation = connection_generation;
  t.generation = generation;
  return t;
}

TEST(AcpRegistries, CleanUpRemovesOnlyTheConnectionsIdleSinksAndItsTunnels) {
  auto sinks = new_reply_registry();
  auto [chunks, queue] = chunk_channel();
  sinks->sinks["acp_a"] = ReplySink{"sess_a", "conn1", std::nullopt, nullptr, std::nullopt, 1, std::nullopt};
  sinks->sinks["acp_b"] = ReplySink{"sess_b", "conn1", "evt_1", nullptr, chunks, 1, std::nullopt};  // a running turn
  sinks->sinks["acp_c"] = ReplySink{"sess_c", "conn2", std::nullopt, nullptr, std::nullopt, 2, std::nullopt};
  // Only acp_a goes. acp_b belongs to conn1 too but has a turn running, and acp_c is listed but
  // belongs to conn2.
  EXPECT_EQ(sinks->remove_idle_sinks_of({"acp_a", "acp_b", "acp_c"}, "conn1"), 1u);
  EXPECT_FALSE(sinks->has_sink("acp_a"));
  EXPECT_TRUE(sinks->has_sink("acp_b"));
  EXPECT_TRUE(sinks->has_sink("acp_c"));

  auto tunnels = new_tunnel_registry();
  tunnels->tunnels[{"acp_a", "s1"}] = tunnel("m1", "n", "conn1");
  tunnels->tunnels[{"acp_a", "s2"}] = tunnel("m2", "n2", "conn2");
  tunnels->tunnels[{"acp_x", "s1"}] = tunnel("m3", "n", "conn1");
  // Both the channel and the connection must match: s2 of acp_a is on conn2, and acp_x is on conn1
  // but not in the list, so two tunnels stay.
  EXPECT_EQ(tunnels->remove_tunnels_of({"acp_a"}, "conn1"), 1u);
  EXPECT_EQ(tunnels->tunnels.size(), 2u);

  // The connection generation decides first, so (6, 1) is newer than (5, 9) in spite of the
  // smaller second number. Only when it is equal does the tunnel's own generation count: (6, 2)
  // beats (6, 1).
  const TunnelHandle older = tunnel("", "", "", 5, 9), newer = tunnel("", "", "", 6, 1), tie = tunnel("", "", "", 6, 2);
  EXPECT_TRUE(newer.newer_than(older));
  EXPECT_FALSE(older.newer_than(newer));
  EXPECT_TRUE(tie.newer_than(newer));

  // The chunk channel closes when the last copy of its sender goes.
  auto copy = chunks;
  EXPECT_TRUE(copy.send(ReplyText{"hi"}));
  // Three senders exist at this point: `chunks`, `copy` and the one inside acp_b's sink. They are
  // dropped one by one, and the queue must stay open until the third is gone.
  sinks->sinks.clear();
  chunks = ChunkSender{};
  EXPECT_FALSE(queue->is_closed());
  copy = ChunkSender{};
  EXPECT_TRUE(queue->is_closed());
  // Closing does not discard what was queued: the text sent earlier can still be received.
  EXPECT_TRUE(std::holds_alternative<ReplyText>(*queue->try_receive()));

  EXPECT_EQ(parse_stop_reason("max_tokens"), acp_schema::StopReason::MaxTokens);
  EXPECT_EQ(parse_stop_reason("END_TURN"), std::nullopt);
}

// What the gateway core reads of the two registries through its interfaces.
TEST(AcpRegistries, TheGatewayCoresViewsOfSinksAndTunnels) {
  auto sinks = new_reply_registry();
  std::shared_ptr<lib::ReplySinks> view = sinks;
  sinks->sinks["acp_plain"] = ReplySink{"sess_plain", "c", std::nullopt, nullptr, std::nullopt, 1, std::nullopt};
  // The last field, a client request handle, is the only difference that matters between the two
  // sinks: with it the relay is required. An unknown channel gives an error and not false, so a
  // caller cannot mistake a missing sink for "no relay needed".
  sinks->sinks["acp_relay"] = ReplySink{"sess_relay", "c", std::nullopt, nullptr, std::nullopt, 1, handle()};
  EXPECT_FALSE(view->permission_relay_required("acp_plain").value());
  EXPECT_TRUE(view->permission_relay_required("acp_relay").value());
  EXPECT_EQ(view->permission_relay_required("acp_none").error(), "ACP session output sink is unavailable");

  auto registry = new_tunnel_registry();
  std::shared_ptr<lib::TunnelDirectory> tunnels = registry;
  // Two entries under one name on one channel (generations 5 and 7): the newer answers.
  registry->tunnels[{"acp_a", "old"}] = tunnel("m1", "panel", "c1", 5, 1);
  registry->tunnels[{"acp_a", "new"}] = tunnel("m2", "panel", "c2", 7, 2);
  registry->tunnels[{"acp_a", "b"}] = tunnel("m3", "b", "c2", 7, 3);
  registry->tunnels[{"acp_b", "x"}] = tunnel("m4", "x", "c2", 7, 4);
  // The result is the tunnel's key within the channel, not its name. Names match by exact case and
  // only within the given channel.
  EXPECT_EQ(tunnels->resolve_by_name("acp_a", "panel"), "new");
  EXPECT_EQ(tunnels->resolve_by_name("acp_a", "Panel"), std::nullopt);
  EXPECT_EQ(tunnels->resolve_by_name("acp_b", "panel"), std::nullopt);
  // "panel" is listed once although two tunnels carry it.
  EXPECT_EQ(tunnels->attached_server_names("acp_a"), (std::vector<std::string>{"b", "panel"}));
  EXPECT_TRUE(tunnels->attached_server_names("acp_c").empty());
  EXPECT_EQ(tunnels->first_two("acp_a").size(), 2u);
  EXPECT_EQ(tunnels->first_two("acp_b").size(), 1u);
  // "acp_" is a prefix of both channels and still matches neither: channels are compared whole.
  EXPECT_TRUE(tunnels->first_two("acp_").empty());
  EXPECT_NE(tunnels->find("acp_b", "x"), nullptr);
  EXPECT_EQ(tunnels->find("acp_b", "b"), nullptr);
}

// mcp_message is one "mcp/message" request on the tunnel's connection: the
// answer's result (null without one), or its error as text.
TEST(AcpRegistries, ATunnelMessageGoesThroughItsConnection) {
  // The last case has both an error and a result, and the error wins. Its text lists code before
  // message, whatever order the answer used.
  const struct {
    std::string answer;
    std::string outcome;  // "ok: " + result, or the failure
  } cases[] = {
      {R"({"id":1,"result":{"tools":[]}})", R"(ok: {"tools":[]})"},
      {R"({"id":1})", "ok: null"},
      {R"({"id":1,"error":{"message":"no","code":-1},"result":{}})", R"(remote error: {"code":-1,"message":"no"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto h = handle();
    TunnelHandle t = tunnel("mcp-7", "panel", "c1");
    t.outgoing = h.outgoing;
    t.pending = h.pending;
    t.next_request_id = h.next_request_id;
    std::string outcome;
    run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [h, answer = c.answer]() -> asio::awaitable<void> {
        auto frame = co_await h.outgoing->receive();
        // Two calls are nested here: the outer one is addressed to the ACP client, and its params
        // carry the tunnel's connection id with the inner MCP method and its params.
        EXPECT_EQ(*frame, R"({"jsonrpc":"2.0","id":1,"method":"mcp/message","params":{"connectionId":"mcp-7",)"
                          R"("method":"tools/list","params":{"cursor":"c"}}})");
        auto g = co_await h.pending->mutex.lock();
        h.pending->entries.at(1)->send(boost::json::parse(answer));
      }, asio::detached);
      std::optional<json::value> params = json::value(json::object{{"cursor", "c"}});
      auto r = co_await t.mcp_message("tools/list", std::move(params), 5);
      outcome = r ? "ok: " + boost::json::serialize(r.value()) : r.error();
    });
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Runs one awaitable to its end and returns its value.
template <class T>
T await(asio::awaitable<T> op) {
  // Unlike run, this has no time limit, and `op` must be able to finish on this io_context alone.
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

TEST(AcpCallerAuth, PrincipalResolutionWithAndWithoutAStore) {
  using K = CallerAuth::Kind;
  const std::string control(32, 'c');
  const auto cfg = [&](std::optional<std::string> auth, std::optional<std::string> ctl) {
    AcpConfig c;
    c.auth_key = std::move(auth);
    c.control_key = std::move(ctl);
    return c;
  };
  // Without an auth key, a missing or unknown token falls back to Keyless; with one, the same
  // token is Rejected. The control key authenticates in both setups and is the only one to set the
  // control flag. "ke" shows that a prefix of the key is not enough.
  const struct {
    std::optional<AcpConfig> settings;
    std::optional<std::string> token;
    K want;
    bool control;
  } cases[] = {
      {std::nullopt, "x", K::Keyless, false},
      {cfg(std::nullopt, std::nullopt), std::nullopt, K::Keyless, false},
      {cfg(std::nullopt, std::nullopt), "wrong", K::Keyless, false},  // a wrong token gains nothing
      {cfg(std::nullopt, control), control, K::Authenticated, true},
      {cfg(std::nullopt, control), "other", K::Keyless, false},
      {cfg("key", std::nullopt), std::nullopt, K::Rejected, false},
      {cfg("key", std::nullopt), "", K::Rejected, false},
      {cfg("key", std::nullopt), "key", K::Authenticated, false},
      {cfg("key", std::nullopt), "ke", K::Rejected, false},
      {cfg("key", control), control, K::Authenticated, true},
  };
  for (const auto& c : cases) {
    const auto got = await(resolve_principal(c.settings ? &*c.settings : nullptr, c.token));
    EXPECT_EQ(got.kind, c.want) << c.token.value_or("(none)");
    if (c.want == K::Authenticated) {
      EXPECT_EQ(got.principal, Principal::deployment(c.control));
    }
  }

  // Declared before the store, which is given its address, so that the clock outlives it.
  base::time::ManualClock clock;
  AcpConfig with_store = cfg("key", std::nullopt);
  with_store.credentials = CredentialStore::in_memory("key", std::nullopt, runtime_credentials::StoreOptions{&clock, {}});
  const auto issued = with_store.credentials->create_pending("t", {});
  // Binding keys are looked up on the blocking pool.
  base::async::Runtime runtime(2);
  const auto resolve = [&](std::optional<std::string> token) {
    return runtime.block_on(resolve_principal(&with_store, std::move(token)));
  };
  EXPECT_EQ(resolve(std::nullopt).kind, K::Rejected);
  EXPECT_EQ(resolve("nope").kind, K::Rejected);
  // The deployment key still resolves to the deployment when a store is present; a key issued by
  // the store resolves to its binding, without control.
  EXPECT_EQ(resolve("key").principal, Principal::deployment(false));
  const auto p = resolve(issued.transport_key);
  EXPECT_EQ(p.principal, Principal::binding(issued.binding_id, false));
}

TEST(AcpSessionScope, OwnershipClaimsAndRefusals) {
  base::time::ManualClock clock;
  auto store = CredentialStore::in_memory(std::nullopt, std::nullopt, runtime_credentials::StoreOptions{&clock, {}});
  auto sinks = new_reply_registry();
  const std::string session = "sess_123e4567-e89b-12d3-a456-426614174000";
  const std::string channel = "acp_123e4567-e89b-12d3-a456-426614174000";
  // Four views of the same sinks: no binding at all, two bindings sharing one store, and binding A
  // without a store to prove its claims.
  const SessionScope unscoped(std::nullopt, nullptr, sinks), a("A", store, sinks), b("B", store, sinks),
      no_store("A", nullptr, sinks);
  EXPECT_TRUE(unscoped.owns_session("sess_not-a-uuid"));
  // An unscoped claim succeeds but records nothing: A does not own the session afterwards and can
  // still claim the channel itself.
  EXPECT_EQ(unscoped.claim_or_refusal(channel), std::nullopt);
  EXPECT_FALSE(a.owns_session(session));
  EXPECT_FALSE(a.owns_session(std::nullopt));
  EXPECT_FALSE(a.owns_session("sess_not-a-uuid"));
  EXPECT_EQ(a.claim_or_refusal(channel), std::nullopt);
  // The claim was made on the "acp_" channel, and the "sess_" id with the same UUID now counts as
  // owned. A session id without a valid UUID has no such channel, so a scoped caller never owns
  // it.
  EXPECT_TRUE(a.owns_session(session));
  EXPECT_EQ(a.claim_or_refusal(channel), std::nullopt);  // already its own
  const Refusal foreign{-32003, "Session belongs to another runtime binding"};
  EXPECT_EQ(b.claim_or_refusal(channel), foreign);
  EXPECT_FALSE(b.owns(channel));
  // Without a store ownership cannot be shown, so the claim is refused even to A, which holds the
  // channel in the shared store.
  EXPECT_EQ(no_store.claim_or_refusal(channel), foreign);
  EXPECT_FALSE(no_store.owns(channel));

  // A binding at its limit evicts its oldest claim past 60 s without a sink.
  for (std::size_t i = 1; i < session_owners::kMaxSessionsPerBinding; ++i) {
    // Starts at 1 because `channel` is already one claim, so the loop ends with A exactly at its
    // limit.
    ASSERT_EQ(a.claim_or_refusal("acp_" + std::to_string(i)), std::nullopt);
  }
  // The clock has not moved, so no claim is old enough to evict and the new one is refused, with
  // another code than for a foreign session.
  EXPECT_EQ(a.claim_or_refusal("acp_new"), (Refusal{-32000, "Too many sessions in use for this runtime binding"}));
  clock.advance(61s);
  // Gives the oldest claim a sink, which protects it. Eviction passes over it and takes the next
  // oldest, acp_1, to make room for acp_new.
  sinks->sinks[channel] = ReplySink{session, "conn", std::nullopt, nullptr, std::nullopt, 0, std::nullopt};
  EXPECT_EQ(a.claim_or_refusal("acp_new"), std::nullopt);
  EXPECT_TRUE(a.owns(channel)) << "a session with a sink is not evicted";
  EXPECT_FALSE(a.owns("acp_1"));
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

// Tunnel establishment, registration and retirement against an in-process
// client: the outcome of each answer the client can give, last-attach-wins
// between connections, the resume withdrawal, the retirement tasks, the
// per-connection limit, the handle's requests and the start-up warning.
#include "gateway/src/adapters/acp_server/tunnels.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "gateway/tests/adapters/acp_server/endpoint_fixture.hpp"
#include "gateway/tests/adapters/acp_server/fake_client.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace tunnel_cases {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using acp_test::Captured;
using acp_test::FakeAcpClient;
using Answer = std::function<std::optional<json::value>(const json::value&)>;

// Both establish() and put() file entries under this channel unless told otherwise. It sorts
// before the "acp_ffffffff-…" channel of the resume case, so an entry of that channel comes last
// in entries().
constexpr std::string_view kTunnelChannel = "acp_0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";

// The text must be valid JSON, since json::parse throws on anything else. The reply holds only the
// outcome and no id, because an Answer is asked for nothing more.
json::value result_of(std::string_view text) { return json::object{{"result", json::parse(text)}}; }

// A client whose MCP servers answer as given: "mcp/connect" with conn-1,
// conn-2, …, "initialize" with `version`, every other request with {}.
Answer hosting(std::string version = "2025-06-18") {
  // The counter sits behind a shared_ptr because the lambda is not mutable and std::function may
  // copy it: every copy goes on counting from the same number. Each call of hosting() makes its
  // own counter, so the first tunnel of each such client is conn-1.
  auto n = std::make_shared<int>(0);
  return [n, version](const json::value& f) -> std::optional<json::value> {
    const auto& method = f.at("method");
    if (method == "mcp/connect") {
      return result_of(R"({"connectionId":"conn-)" + std::to_string(++*n) + R"("})");
    }
    // The inner MCP method is nested in the params of "mcp/message", so both levels have to match.
    // "notifications/initialized" travels in the same outer method and must not be taken for the
    // handshake.
    if (method == "mcp/message" && f.at("params").at("method") == "initialize") {
      return result_of(R"({"protocolVersion":")" + version + R"(","capabilities":{}})");
    }
    // "mcp/disconnect" is answered here too, so closing a tunnel of a hosting client completes
    // instead of running into its time limit.
    return result_of("{}");
  };
}

// Keeps the order in which the frames were seen, which lets a test compare by index. Each frame
// must carry a string "method", as at() and as_string() throw otherwise.
std::vector<json::value> with_method(const std::vector<json::value>& frames, std::string_view method) {
  std::vector<json::value> out;
  for (const auto& f : frames) {
    if (f.at("method").as_string() == method) out.push_back(f);
  }
  return out;
}

// The establishments run on the runtime's workers while the test thread waits or polls, so what
// both sides touch is shared state: the registry behind its mutex, and what each client has seen.
// The runtime is declared first and therefore destroyed last, after the registry and the clients.
struct TunnelFixture : ::testing::Test {
  base::async::Runtime rt{2};
  std::shared_ptr<TunnelRegistry> registry = new_tunnel_registry();
  // The first limit bounds a request of the handshake, the second one "mcp/disconnect". Both are
  // short because several cases wait one of them out in full.
  TunnelTimings timings{200ms, 200ms};
  std::vector<std::shared_ptr<FakeAcpClient>> clients;

  ~TunnelFixture() override {
    // The destructor's body runs before any member is destroyed, so the queues are closed while
    // the runtime still exists.
    for (auto& c : clients) c->handle.outgoing->close();
  }
  std::shared_ptr<FakeAcpClient> client(Answer answer) {
    auto c = std::make_shared<FakeAcpClient>();
    // The list keeps each client until the fixture ends, also when the test has dropped its own
    // pointer, and it is how the destructor finds the queues to close.
    clients.push_back(c);
    base::async::spawn(rt.executor(), FakeAcpClient::serve(c, std::move(answer)), "tunnel test client");
    return c;
  }
  // Every call makes a new `closed` flag, so two owners of one client do not share it. A test that
  // wants a connection to count as closed sets the flag on the owner it then passes on. Generation
  // 20 gives the id "acp_conn_20".
  TunnelOwner owner(const std::shared_ptr<FakeAcpClient>& c, std::uint64_t generation) {
    return TunnelOwner{"acp_conn_" + std::to_string(generation), generation, c->handle,
                       std::make_shared<std::atomic<bool>>(false)};
  }
  // Runs on the workers, as the connection's tasks do: what the
  // establishment spawns then runs on after it has returned.
  std::optional<std::string> establish(std::string id, std::string name, TunnelOwner o) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = done->get_future();
    // The lambda captures nothing and takes all it needs as parameters: those are copied or moved
    // into the coroutine's frame, while captures would be gone with the temporary lambda at the
    // end of this statement.
    base::async::spawn(rt.executor(),
                       [](TunnelFixture* f, AcpMcpServer server, TunnelOwner owner,
                          std::shared_ptr<std::promise<std::optional<std::string>>> out) -> asio::awaitable<void> {
                         out->set_value(co_await establish_and_register_tunnel(
                             std::move(server), std::string(kTunnelChannel), f->registry, std::move(owner), f->timings));
                       }(this, AcpMcpServer{std::move(id), std::move(name)}, std::move(o), done),
                       "establish under test");
    // Blocks the test thread until the establishment has returned. An empty optional says only
    // that there was no error: a tunnel that stood down gives the same value as one that was
    // registered.
    return result.get();
  }
  // (server id, MCP connection id, connection generation) of every entry, in key order.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    std::lock_guard lock(registry->mutex);
    for (const auto& [key, h] : registry->tunnels) {
      // Server "srv" opened as conn-1 on generation 1 reads "srv=conn-1@1". The channel is left
      // out, so entries of two channels differ here only by their order and their values.
      out.push_back(key.second + "=" + h.connection_id + "@" + std::to_string(h.connection_generation));
    }
    return out;
  }
  // Places an entry directly, without a handshake, so the client sees no "mcp/connect" for it. The
  // same channel and id overwrite an earlier entry. Handles put for one client share its queue,
  // its pending requests and its id counter, as the tunnels of one connection do.
  void put(const std::string& id, const std::string& name, const std::shared_ptr<FakeAcpClient>& c,
           std::uint64_t connection_generation, std::string connection_id, std::string channel = std::string(kTunnelChannel)) {
    TunnelHandle h;
    h.connection_id = std::move(connection_id);
    h.server_name = name;
    h.acp_connection_id = "acp_conn_" + std::to_string(connection_generation);
    h.outgoing = c->handle.outgoing;
    h.pending = c->handle.pending;
    h.next_request_id = c->handle.next_request_id;
    h.connection_generation = connection_generation;
    std::lock_guard lock(registry->mutex);
    registry->tunnels.insert_or_assign({channel, id}, std::move(h));
  }
};

TEST_F(TunnelFixture, EachAnswerOfTheClientEndsTheEstablishmentAsItShould) {
  struct Case {
    std::string what;
    Answer answer;
    std::optional<std::string> error;  // none: registered
    bool disconnect;                   // "mcp/disconnect" for conn-1 follows
    std::optional<std::uint64_t> cancel;  // the request id an "mcp/cancel" names
  };
  // Replaces the answer to one request and leaves the rest to a hosting client. An empty `inner`
  // matches on the outer method alone and, through the short circuit, keeps at("method") away from
  // the params of "mcp/connect", which have no such key. A reply of nullopt means that the client
  // stays silent.
  auto failing = [](std::string_view method, std::string inner, std::optional<json::value> reply) -> Answer {
    auto host = hosting();
    return [=](const json::value& f) -> std::optional<json::value> {
      const bool hit = f.at("method").as_string() == method &&
                       (inner.empty() || f.at("params").at("method").as_string() == inner);
      return hit ? reply : host(f);
    };
  };
  const auto err = json::parse(R"({"error":{"code":-32000,"message":"nope"}})");
  // "mcp/disconnect" is expected from the moment a connection id is known: a failed "initialize"
  // has conn-1 to close, a failed "mcp/connect" has nothing. The cancelled ids follow from the
  // order of sending: "mcp/connect" is request 1 and "initialize" is request 2.
  const std::vector<Case> cases{
      {"the requested version", hosting(), std::nullopt, false, std::nullopt},
      {"an older accepted version", hosting("2024-11-05"), std::nullopt, false, std::nullopt},
      {"a version this broker does not speak", hosting("2099-01-01"),
       "inner MCP server answered protocolVersion 2099-01-01, which this gateway does not speak (requested "
       "2025-06-18, accepts 2025-06-18, 2025-03-26, 2024-11-05)",
       true, std::nullopt},
      {"a numeric version", failing("mcp/message", "initialize", result_of(R"({"protocolVersion":20250618})")),
       "inner MCP `initialize` result carried no `protocolVersion` string", true, std::nullopt},
      {"initialize answered with an error", failing("mcp/message", "initialize", err),
       R"(remote error: {"code":-32000,"message":"nope"})", true, std::nullopt},
      {"initialize never answered", failing("mcp/message", "initialize", std::nullopt), "request timed out", true, 2},
      {"mcp/connect answered with an error", failing("mcp/connect", "", err),
       R"(remote error: {"code":-32000,"message":"nope"})", false, std::nullopt},
      {"mcp/connect without a connection id", failing("mcp/connect", "", result_of(R"({"id":"x"})")),
       "mcp/connect: malformed result: missing field `connectionId`", false, std::nullopt},
      {"mcp/connect with a null connection id", failing("mcp/connect", "", result_of(R"({"connectionId":null})")),
       "mcp/connect: malformed result: invalid type: null, expected a string", false, std::nullopt},
      {"mcp/connect never answered", failing("mcp/connect", "", std::nullopt), "request timed out", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The registered cases leave "srv" behind, and without the clearing the failing case after
    // them would find that entry where it expects none.
    registry->tunnels.clear();
    auto peer = client(c.answer);
    EXPECT_EQ(establish("srv", "panel", owner(peer, 1)), c.error);
    const bool registered = !c.error;
    EXPECT_EQ(entries(), registered ? std::vector<std::string>{"srv=conn-1@1"} : std::vector<std::string>{});
    if (c.disconnect) {
      ASSERT_TRUE(test::eventually([&] { return with_method(peer->seen(), "mcp/disconnect").size() == 1; }));
      EXPECT_EQ(with_method(peer->seen(), "mcp/disconnect")[0].at("params"), json::parse(R"({"connectionId":"conn-1"})"));
    }
    // A surplus frame can only be ruled out by giving it time to arrive. The counts below are
    // therefore taken after a pause, also in the cases that expect no disconnect or cancel at all.
    std::this_thread::sleep_for(20ms);
    const auto frames = peer->seen();
    EXPECT_EQ(with_method(frames, "mcp/disconnect").size(), c.disconnect ? 1u : 0u);
    const auto cancels = with_method(frames, "mcp/cancel");
    ASSERT_EQ(cancels.size(), c.cancel ? 1u : 0u);
    if (c.cancel) {
      EXPECT_EQ(cancels[0].at("params").at("requestId").to_number<std::uint64_t>(), *c.cancel);
    }
    if (registered) {
      // The whole exchange, in order.
      ASSERT_EQ(frames.size(), 3u);
      // The two requests take ids 1 and 2 from the connection's counter. The closing notification
      // has no id, as nothing answers it, and the inner method's name sits beside the connection
      // id in the params.
      EXPECT_EQ(frames[0], json::parse(R"({"jsonrpc":"2.0","id":1,"method":"mcp/connect","params":{"acpId":"srv"}})"));
      EXPECT_EQ(frames[1], json::parse(R"({"jsonrpc":"2.0","id":2,"method":"mcp/message","params":{"connectionId":"conn-1",)"
                                       R"("method":"initialize","params":{"capabilities":{},"clientInfo":{"name":)"
                                       R"("velmar-gateway","version":"0.5.4"},"protocolVersion":"2025-06-18"}}})"));
      EXPECT_EQ(frames[2], json::parse(R"({"jsonrpc":"2.0","method":"mcp/message","params":{"connectionId":"conn-1",)"
                                       R"("method":"notifications/initialized"}})"));
    }
  }
}

// Generations decide, not the order of finishing: 10 stands down before 20, and 30 replaces 20.
TEST_F(TunnelFixture, TheNewerConnectionWinsWhicheverFinishesLast) {
  Captured log;
  auto older = client(hosting());
  auto newer = client(hosting());
  // The newer connection registers first; the older one finishes last.
  EXPECT_EQ(establish("new-id", "panel", owner(newer, 20)), std::nullopt);
  // Standing down is no failure, so the result is empty here as well; only the entries and the log
  // tell the two outcomes apart.
  EXPECT_EQ(establish("old-id", "panel", owner(older, 10)), std::nullopt);
  EXPECT_EQ(entries(), std::vector<std::string>{"new-id=conn-1@20"});
  EXPECT_TRUE(log.has("ACP: a newer attach already holds this name \xE2\x80\x94 standing down without registering"));
  // The loser closes the tunnel it has just opened on its own client. The winner's client must not
  // be asked to close anything.
  ASSERT_TRUE(test::eventually([&] { return with_method(older->seen(), "mcp/disconnect").size() == 1; }));
  EXPECT_TRUE(with_method(newer->seen(), "mcp/disconnect").empty());

  // A later attach of the same id on a newer connection replaces the entry
  // and closes the old tunnel.
  auto third = client(hosting());
  EXPECT_EQ(establish("new-id", "panel", owner(third, 30)), std::nullopt);
  EXPECT_EQ(entries(), std::vector<std::string>{"new-id=conn-1@30"});
  EXPECT_TRUE(log.has("replaced=1"));
  // The request goes to the client of generation 20, because the replaced handle carries that
  // connection's queue, and not to the client that has just attached.
  ASSERT_TRUE(test::eventually([&] { return with_method(newer->seen(), "mcp/disconnect").size() == 1; }));
  EXPECT_TRUE(log.has("ACP: tunnel registered \xE2\x80\x94 client MCP server attached"));

  // A connection that has closed stands down.
  auto closing = client(hosting());
  auto gone = owner(closing, 40);
  // The flag is set before the establishment starts, yet the client is still asked to disconnect
  // below: the handshake takes place and its tunnel is closed again instead of being registered.
  gone.closed->store(true);
  EXPECT_EQ(establish("other", "tools", gone), std::nullopt);
  EXPECT_EQ(entries(), std::vector<std::string>{"new-id=conn-1@30"});
  ASSERT_TRUE(test::eventually([&] { return with_method(closing->seen(), "mcp/disconnect").size() == 1; }));
}

TEST_F(TunnelFixture, ReplacedTunnelsAreClosedOneAfterAnotherPastAFailure) {
  Captured log;
  auto silent = client([](const json::value&) { return std::nullopt; });
  auto answering = client(hosting());
  // Three ids hold one name, on two clients. An attach under that name removes all three although
  // its own id "d" is new, which is why the log says replaced=3.
  put("a", "panel", silent, 1, "old-a");
  put("b", "panel", answering, 1, "old-b");
  put("c", "panel", answering, 1, "old-c");
  const auto started = std::chrono::steady_clock::now();
  auto fresh = client(hosting());
  EXPECT_EQ(establish("d", "panel", owner(fresh, 2)), std::nullopt);
  EXPECT_EQ(entries(), std::vector<std::string>{"d=conn-1@2"});
  EXPECT_TRUE(log.has("replaced=3"));
  ASSERT_TRUE(test::eventually([&] { return with_method(answering->seen(), "mcp/disconnect").size() == 2; }))
      << json::value_from(silent->seen());
  // "old-a" is on the silent client and comes first, so its disconnect has to use up its 200ms
  // before "old-b" and "old-c" are asked. Had the three been closed side by side, both answers
  // could have come sooner than that.
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.disconnect);
  const auto closed = with_method(answering->seen(), "mcp/disconnect");
  EXPECT_EQ(closed[0].at("params").at("connectionId"), "old-b");
  EXPECT_EQ(closed[1].at("params").at("connectionId"), "old-c");
  std::size_t debug_lines = 0;
  for (const auto& l : log.seen()) debug_lines += l.find("mcp/disconnect for a replaced tunnel did not complete") != std::string::npos;
  // Only the disconnect of "old-a" fails. The line being there once shows that the failure was
  // noted and did not stop the two after it.
  EXPECT_EQ(debug_lines, 1u);
}

TEST_F(TunnelFixture, AResumeWithdrawsOnlyWhatItsConnectionOrAnOlderOneAttached) {
  Captured log;
  auto peer = client(hosting());
  put("a", "one", peer, 5, "c-a");
  put("b", "two", peer, 5, "c-b");
  put("c", "three", peer, 9, "c-c");
  // The same server id and name on another channel: a withdrawal has to leave it alone, and it is
  // still there at the end.
  put("a", "one", peer, 5, "c-other", "acp_ffffffff-ffff-4fff-8fff-ffffffffffff");
  // Generation 7 re-declares "b": "a" goes, "c" belongs to a newer connection.
  EXPECT_EQ(withdraw_declarations(*registry, std::string(kTunnelChannel), {AcpMcpServer{"b", "two"}}, 7,
                                  rt.executor(), timings),
            1u);
  // (The other channel's key sorts last.)
  EXPECT_EQ(entries(), (std::vector<std::string>{"b=c-b@5", "c=c-c@9", "a=c-other@5"}));
  EXPECT_TRUE(log.has("ACP: resume withdrew declarations \xE2\x80\x94 retiring their tunnels"));
  EXPECT_TRUE(log.has("retired=1"));
  // An empty declaration list on the newest connection withdraws the rest.
  EXPECT_EQ(withdraw_declarations(*registry, std::string(kTunnelChannel), {}, 9, rt.executor(), timings), 2u);
  // Generation 9 takes "b" of generation 5 and also "c" of generation 9, so an entry of the
  // withdrawing connection itself counts as its own to retire.
  EXPECT_EQ(entries(), std::vector<std::string>{"a=c-other@5"});
  ASSERT_TRUE(test::eventually([&] { return with_method(peer->seen(), "mcp/disconnect").size() == 3; }));
  std::vector<std::string> closed;
  for (const auto& f : with_method(peer->seen(), "mcp/disconnect")) {
    closed.emplace_back(f.at("params").at("connectionId").as_string());
  }
  // The closed ids come from two separate withdrawals whose retirements may overlap, so the
  // comparison does not depend on the order of arrival.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"c-a", "c-b", "c-c"}));
  // Repeating the withdrawal finds nothing left on this channel and returns 0.
  EXPECT_EQ(withdraw_declarations(*registry, std::string(kTunnelChannel), {}, 9, rt.executor(), timings), 0u);
}

TEST_F(TunnelFixture, AConnectionEstablishesAtMost64AtOnce) {
  Captured log;
  auto peer = client([](const json::value&) { return std::nullopt; });  // keeps every establishment waiting
  base::async::TaskSet tasks(rt.executor());
  // None of the waiting establishments may time out during the test, or it would give its place
  // back and upset the count of 64.
  timings.request = 60s;
  std::vector<AcpMcpServer> first;
  for (int i = 0; i < 60; ++i) first.push_back({"s" + std::to_string(i), "n" + std::to_string(i)});
  spawn_acp_tunnels(first, std::string(kTunnelChannel), registry, owner(peer, 1), tasks, timings);
  std::vector<AcpMcpServer> more;
  for (int i = 0; i < 8; ++i) more.push_back({"m" + std::to_string(i), "x" + std::to_string(i)});
  // With 60 already waiting, four of these eight still fit and four are refused. The count carries
  // over from the call before, and the refusals of one call share a single warning.
  spawn_acp_tunnels(more, std::string(kTunnelChannel), registry, owner(peer, 1), tasks, timings);
  ASSERT_TRUE(test::eventually([&] { return with_method(peer->seen(), "mcp/connect").size() == 64; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(with_method(peer->seen(), "mcp/connect").size(), 64u);
  std::size_t warnings = 0;
  for (const auto& l : log.seen()) warnings += l.find("too many tunnels establishing on this connection") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
  EXPECT_TRUE(log.has("max=64"));
  // The establishments would otherwise wait for their 60 seconds; aborting them lets join() return
  // at once.
  tasks.abort();
  rt.block_on(tasks.join());
}

// The limit counts tunnels open as well as those being set up: a
// connection cannot pile up more by declaring them a few at a time.
TEST_F(TunnelFixture, AConnectionHoldsAtMost64TunnelsOpen) {
  Captured log;
  auto peer = client(hosting());
  base::async::TaskSet tasks(rt.executor());
  // Waits for the whole batch before it returns, so that the next batch meets tunnels that are
  // open and not ones still being set up. The id is part of the name ("s3" is named "ns3"), so no
  // two servers replace each other by name.
  const auto declare = [&](std::string_view prefix, int from, int to) {
    std::vector<AcpMcpServer> servers;
    for (int i = from; i < to; ++i) servers.push_back({std::string(prefix) + std::to_string(i), "n" + std::string(prefix) + std::to_string(i)});
    spawn_acp_tunnels(servers, std::string(kTunnelChannel), registry, owner(peer, 1), tasks, timings);
    rt.block_on(tasks.join());
  };
  // Four batches of 20 declare 80 servers: three batches make 60, and the fourth adds four more
  // before it reaches 64.
  for (int batch = 0; batch < 4; ++batch) declare("s", batch * 20, batch * 20 + 20);
  EXPECT_EQ(entries().size(), 64u) << "the 65th declaration and those after it are refused";
  EXPECT_TRUE(log.has("too many tunnels establishing on this connection"));
  // Declaring an open server again replaces it, also at the limit.
  declare("s", 0, 1);
  EXPECT_EQ(entries().size(), 64u);
  // 64 connects for the admitted servers and one for the second "s0". The 16 refused ones were
  // turned away before anything was sent to the client.
  EXPECT_EQ(with_method(peer->seen(), "mcp/connect").size(), 65u) << "the redeclared server was opened again";
  // Another connection has its own count.
  std::vector<AcpMcpServer> theirs{{"o1", "other"}};
  spawn_acp_tunnels(theirs, std::string(kTunnelChannel), registry, owner(peer, 2), tasks, timings);
  rt.block_on(tasks.join());
  // The client is the same and only the owner's generation and connection id differ, which is
  // enough for a separate count: 64 entries and one more.
  EXPECT_EQ(entries().size(), 65u);
}

TEST_F(TunnelFixture, TheHandlesRequestsAndTheirFailures) {
  auto silent = client([](const json::value&) { return std::nullopt; });
  // This handle is never put in the registry: its requests need only the MCP connection id, the
  // queue, the pending requests and the id counter.
  TunnelHandle h;
  h.connection_id = "c-1";
  h.outgoing = silent->handle.outgoing;
  h.pending = silent->handle.pending;
  h.next_request_id = silent->handle.next_request_id;
  // Unanswered: exactly one "mcp/cancel" naming the request.
  auto timed_out = rt.block_on(mcp_message_request(h.client(), h.connection_id, "tools/call",
                                                   json::parse(R"({"name":"x"})"), 100ms));
  EXPECT_EQ(std::get<std::string>(timed_out), "request timed out");
  ASSERT_TRUE(test::eventually([&] { return silent->seen().size() == 2; }));
  EXPECT_EQ(silent->seen()[0], json::parse(R"({"jsonrpc":"2.0","id":1,"method":"mcp/message","params":)"
                                           R"({"connectionId":"c-1","method":"tools/call","params":{"name":"x"}}})"));
  EXPECT_EQ(silent->seen()[1], json::parse(R"({"jsonrpc":"2.0","method":"mcp/cancel","params":{"requestId":1}})"));

  struct Case {
    std::string what;
    std::optional<std::string> reply;
    std::string message;     // mcp_message: the value as JSON or the failure
    std::optional<std::string> disconnect;  // mcp_disconnect's failure
  };
  // Only mcp_message reports an error answer. For a disconnect any answer counts as done, so the
  // last column is empty in each row. An answer with neither "result" nor "error" reads as a null
  // result.
  const std::vector<Case> cases{
      {"a result", R"({"result":{"tools":[]}})", R"({"tools":[]})", std::nullopt},
      {"an error", R"({"error":{"code":-1,"message":"m"}})", R"(remote error: {"code":-1,"message":"m"})", std::nullopt},
      {"neither", R"({})", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = client([&](const json::value&) { return json::parse(*c.reply); });
    TunnelHandle t = h;
    t.outgoing = peer->handle.outgoing;
    t.pending = peer->handle.pending;
    t.next_request_id = peer->handle.next_request_id;
    auto got = rt.block_on(t.mcp_message("tools/list", std::nullopt, 5));
    EXPECT_EQ(got ? json::serialize(got.value()) : got.error(), c.message);
    EXPECT_EQ(rt.block_on(t.disconnect(5)), c.disconnect);
    // Absent params are left out of the inner request and not sent as null.
    EXPECT_FALSE(peer->seen()[0].at("params").as_object().contains("params"));
  }
  // The connection ends while a disconnect waits, and after it.
  auto ending = client([](const json::value&) { return std::nullopt; });
  auto waiting = std::async(std::launch::async, [&] {
    return rt.block_on(mcp_disconnect(ending->handle, "c-9", 10s));
  });
  // The connection may end only once the request is out. Dropped earlier, the call would fail with
  // "connection closed", the text for a request that finds the connection already gone, which is
  // checked further down.
  ASSERT_TRUE(test::eventually([&] { return ending->seen().size() == 1; }));
  ending->drop();
  EXPECT_EQ(waiting.get(), std::optional<std::string>("connection closed before response"));
  EXPECT_EQ(rt.block_on(mcp_disconnect(ending->handle, "c-9", 10s)), std::optional<std::string>("connection closed"));
  // Unlike a request that timed out, one that failed because its connection ended is not followed
  // by a cancel.
  EXPECT_EQ(with_method(ending->seen(), "mcp/cancel").size(), 0u);
}

TEST(TunnelTimeoutWarning, WarnsExactlyWhenTheIdleLimitEndsTheTurnFirst) {
  struct Case {
    std::uint64_t configured, idle;
    bool warns;
  };
  // Equal limits already warn, because the idle limit then leaves the tunnel's own limit no room:
  // 170 against 170 warns, 170 against 171 does not. With 600 against 180 the line names 180 as
  // the ceiling that really applies.
  for (const auto& c : std::vector<Case>{{170, 170, true}, {170, 171, false}, {170, 30, true}, {169, 170, false},
                                         {600, 180, true}}) {
    SCOPED_TRACE(std::to_string(c.configured) + " vs " + std::to_string(c.idle));
    Captured log;
    warn_if_tunnel_timeout_is_ineffective(c.configured, c.idle);
    EXPECT_EQ(log.has("[mcp] tunnel_timeout_seconds is at or above the ACP prompt idle timeout"), c.warns);
    if (c.warns) {
      EXPECT_TRUE(log.has("configured=" + std::to_string(c.configured)));
      EXPECT_TRUE(log.has("effective_ceiling=" + std::to_string(c.idle)));
    }
  }
}

}  // namespace tunnel_cases
}  // namespace velmar::gateway::adapters::acp_server

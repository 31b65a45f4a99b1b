// The permission relay against an in-process client: the answer table, the
// retry window across a lost connection, the time-out, and the cancel watch
// (with the relay guard the turn's idle limit looks at).
#include "gateway/src/adapters/acp_server/relay.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/async/runtime.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/tests/adapters/acp_server/fake_client.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace relay_cases {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using acp_test::FakeAcpClient;

// The registry and the session operations are keyed by the channel, while frames sent to the
// client carry the session id. The two constants differ only in their prefix, so a mix-up shows in
// the compared texts.
constexpr std::string_view kRelayChannel = "acp_5b0e4a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c";
constexpr std::string_view kRelaySession = "sess_5b0e4a3c-1f2d-4e6a-9b8c-7d6e5f4a3b2c";

// GoogleTest builds a new fixture for each test, so the runtime, the registry, the operations and
// any changed timings are not carried over from one test to the next.
struct RelayFixture : ::testing::Test {
  base::async::Runtime rt{2};
  std::shared_ptr<ReplyRegistry> registry = new_reply_registry();
  std::shared_ptr<lib::SessionOperations> operations = lib::SessionOperations::create();
  RelayTimings timings;

  // The answer limit is far longer than the retry window, so a test that waits for the window does
  // not run into the time-out. A window of 400ms at 20ms intervals leaves room for about twenty
  // tries.
  RelayFixture() {
    timings.answer = 5s;
    timings.retry_window = 400ms;
    timings.retry_interval = 20ms;
  }
  // Puts the client's sink under the channel, replacing the one already there, which is how a test
  // plays a reconnect. With relay set to false the sink can still send frames but has no client to
  // ask for permission.
  void install(const std::shared_ptr<FakeAcpClient>& client, bool relay = true) {
    ReplySink sink;
    sink.session_id = std::string(kRelaySession);
    sink.connection_id = "acp_conn_test";
    sink.outgoing = client->handle.outgoing;
    if (relay) sink.client = client->handle;
    // The map is shared with relays running on the runtime's threads, so it is changed only under
    // the registry's mutex.
    std::lock_guard lock(registry->mutex);
    registry->sinks.insert_or_assign(std::string(kRelayChannel), std::move(sink));
  }
  // The callback gets the request and returns the members of the response, either a result or an
  // error. Returning nothing leaves the request unanswered. It runs on the runtime's threads, so
  // whatever it refers to must outlive the exchange.
  std::shared_ptr<FakeAcpClient> client(std::function<std::optional<json::value>(const json::value&)> answer) {
    auto c = std::make_shared<FakeAcpClient>();
    base::async::spawn(rt.executor(), FakeAcpClient::serve(c, std::move(answer)), "relay test client");
    return c;
  }
  // Blocks the test's thread until there is an outcome. The timings are read at the time of the
  // call, so a test shortens them beforehand.
  lib::PermissionOutcome relay(json::value params) {
    return rt.block_on(request_permission(registry, operations, std::string(kRelayChannel), std::move(params), timings));
  }
  // Starts a relay in the background; its outcome lands in the future.
  std::future<lib::PermissionOutcome> start(json::value params) {
    auto done = std::make_shared<std::promise<lib::PermissionOutcome>>();
    auto fut = done->get_future();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine's frame, whereas captures would be gone with the temporary lambda at the first
    // suspension. The fixture is passed as a plain pointer, so the relay has to finish while the
    // test is still running.
    base::async::spawn(
        rt.executor(),
        [](RelayFixture* f, json::value p, std::shared_ptr<std::promise<lib::PermissionOutcome>> out)
            -> asio::awaitable<void> {
          out->set_value(co_await request_permission(f->registry, f->operations, std::string(kRelayChannel),
                                                     std::move(p), f->timings));
        }(this, std::move(params), done),
        "relay under test");
    return fut;
  }
};

// Besides two proper options the list has an object without an optionId and a bare number. The
// relay has to cope with both when it checks the chosen option, and still forward them as they
// came. The sessionId is the agent's own and must not reach the client.
json::value offer() {
  return json::parse(R"({"sessionId":"agent-own-id","toolCall":{"toolCallId":"t1"},)"
                     R"("options":[{"optionId":"allow","kind":"allow_once","name":"Allow"},)"
                     R"({"optionId":"deny","kind":"reject_once","name":"Deny"},{"kind":"odd"},7]})");
}

// Gives the failure's text. Other outcomes become a text in angle brackets, so an unexpected
// answer or cancellation appears in the message of the failed comparison.
std::string failure_of(const lib::PermissionOutcome& o) {
  const auto* f = std::get_if<lib::PermissionFailure>(&o);
  if (f) return f->text;
  if (const auto* v = std::get_if<json::value>(&o)) return "<an answer: " + json::serialize(*v) + ">";
  return "<cancelled>";
}

// An answer is accepted only if it is well formed and selects an option that was offered, or says
// cancelled. Extra members such as "_meta" are passed back untouched.
TEST_F(RelayFixture, TheClientsAnswerIsCheckedAndReturnedUnchanged) {
  struct Case {
    std::string what;
    std::string reply;          // the client's response members
    // When this is empty, the case expects a failure with the text in the next member.
    std::optional<std::string> answer;  // the relay's answer, or else:
    std::string failure;
  };
  const std::vector<Case> cases{
      {"an offered option", R"({"result":{"outcome":{"outcome":"selected","optionId":"allow"},"_meta":{"k":1}}})",
       R"({"outcome":{"outcome":"selected","optionId":"allow"},"_meta":{"k":1}})", ""},
      {"cancelled", R"({"result":{"outcome":{"outcome":"cancelled"}}})", R"({"outcome":{"outcome":"cancelled"}})", ""},
      {"an option that was not offered", R"({"result":{"outcome":{"outcome":"selected","optionId":"root"}}})",
       std::nullopt, "session/request_permission selected unknown option root"},
      {"a JSON-RPC error", R"({"error":{"code":-32000,"message":"no"}})", std::nullopt,
       R"(remote error: {"code":-32000,"message":"no"})"},
      {"no outcome", R"({"result":{"choice":"allow"}})", std::nullopt,
       "malformed session/request_permission response: missing field `outcome`"},
      {"neither result nor error", R"({})", std::nullopt,
       "malformed session/request_permission response: invalid type: null, expected struct RequestPermissionResponse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = json::parse(c.reply);
    // The callback refers to this iteration's reply. That is enough, because the relay below
    // finishes before the iteration ends.
    auto peer = client([&](const json::value&) { return reply; });
    install(peer);
    const auto outcome = relay(offer());
    if (c.answer) {
      const auto* got = std::get_if<json::value>(&outcome);
      ASSERT_TRUE(got) << failure_of(outcome);
      EXPECT_EQ(*got, json::parse(*c.answer));
    } else {
      EXPECT_EQ(failure_of(outcome), c.failure);
    }
    // The forwarded request: the client's own session id, the rest as sent.
    const auto frames = peer->seen();
    // Exactly one frame, also in the failing cases: a bad answer is final and does not lead to
    // another try within the retry window.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("method"), "session/request_permission");
    auto want = offer();
    // Only the session id is replaced. The odd options from the offer are still in the expected
    // params, so dropping them would fail here.
    want.as_object()["sessionId"] = kRelaySession;
    EXPECT_EQ(frames[0].at("params"), want);
    // No entry for the request may stay behind once it is answered, whether the answer was
    // accepted or not.
    EXPECT_EQ(peer->pending(), 0u);
    peer->handle.outgoing->close();
  }
}

TEST_F(RelayFixture, RefusalsThatNeedNoClient) {
  // No sink at all: retried for the window, then its text.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(relay(offer())), "ACP session output sink is unavailable");
  // A missing sink may only mean that the client is reconnecting, so the relay must not give up
  // before the whole window has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings.retry_window);

  auto peer = client([](const json::value&) { return std::nullopt; });
  install(peer, /*relay=*/false);
  // Here the sink exists but has no client to ask, and the refusal has a text of its own,
  // different from that of a missing sink.
  EXPECT_EQ(failure_of(relay(offer())), "ACP permission relay required at turn start but is no longer available");
  install(peer);
  // The client could answer now, but an array has no sessionId to replace, so the params are
  // refused before anything is sent.
  EXPECT_EQ(failure_of(relay(json::parse("[1]"))), "session/request_permission params must be an object");
  // Covers both refusals above: neither of them put a frame on the connection.
  EXPECT_TRUE(peer->seen().empty());
  peer->handle.outgoing->close();
}

TEST_F(RelayFixture, AnUnansweredRequestTimesOutWithOneCancelAndIsNotRetried) {
  // Shortened so that the silent client runs into the answer limit quickly.
  timings.answer = 100ms;
  auto peer = client([](const json::value&) { return std::nullopt; });
  install(peer);
  EXPECT_EQ(failure_of(relay(offer())), "request timed out");
  // The relay's outcome can be ready before the client has read the cancel frame, so the test
  // polls. Two frames are the request and its cancellation; a retry would have sent the request
  // again.
  ASSERT_TRUE(test::eventually([&] { return peer->seen().size() == 2; }));
  const auto frames = peer->seen();
  // The cancellation names the request by its id, which is 1 for the first request on a
  // connection.
  EXPECT_EQ(frames[1], json::parse(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})"));
  EXPECT_EQ(peer->pending(), 0u);
  peer->handle.outgoing->close();
}

TEST_F(RelayFixture, AClientThatReconnectsWithinTheWindowGetsTheRequestAgain) {
  auto first = client([](const json::value&) { return std::nullopt; });
  install(first);
  auto outcome = start(offer());
  // Waits until the request has arrived, so that the drop hits a relay waiting for its answer and
  // not one that has yet to send.
  ASSERT_TRUE(test::eventually([&] { return first->seen().size() == 1; }));
  first->drop();
  {
    // The session is gone from the registry for a while, then resumed.
    std::lock_guard lock(registry->mutex);
    registry->sinks.erase(std::string(kRelayChannel));
  }
  // Well inside the 400ms window, and long enough for several tries at 20ms intervals to find no
  // sink.
  std::this_thread::sleep_for(100ms);
  auto second = client([](const json::value&) {
    return json::parse(R"({"result":{"outcome":{"outcome":"selected","optionId":"deny"}}})");
  });
  // Installed under the same channel, where the waiting relay looks for a sink on its next try.
  install(second);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  const auto got = outcome.get();
  ASSERT_TRUE(std::holds_alternative<json::value>(got)) << failure_of(got);
  EXPECT_EQ(std::get<json::value>(got).at("outcome").at("optionId"), "deny");
  // The new client is asked once, even though the relay tried several times in between.
  ASSERT_EQ(second->seen().size(), 1u);
  EXPECT_EQ(second->seen()[0].at("params").at("sessionId").as_string(), kRelaySession);
  // Once the relay is over it must no longer count as in flight, or it would go on holding the
  // turn's idle limit.
  EXPECT_TRUE(test::eventually([&] { return relays_in_flight(*registry, kRelayChannel) == 0; }));
  second->handle.outgoing->close();
}

TEST_F(RelayFixture, WithoutAReconnectTheWindowEndsWithTheLastFailure) {
  auto peer = client([](const json::value&) { return std::nullopt; });
  install(peer);
  auto outcome = start(offer());
  ASSERT_TRUE(test::eventually([&] { return peer->seen().size() == 1; }));
  // The connection ends; its sink stays with a closed queue.
  peer->drop();
  // The relay is expected to end after the window of 400ms; ten seconds is only a bound for slow
  // machines.
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // The text is that of the lost connection and not that of a missing sink, because the sink was
  // left in the registry.
  EXPECT_EQ(failure_of(outcome.get()), "connection closed");
}

TEST_F(RelayFixture, CancellingTheTurnEndsTheRelayAndClosesTheClientsDialog) {
  auto peer = client([](const json::value&) { return std::nullopt; });
  install(peer);
  auto outcome = start(offer());
  // The question has to be with the client before the cancellation starts, otherwise there would
  // be no dialog to close.
  ASSERT_TRUE(test::eventually([&] { return peer->seen().size() == 1; }));
  // The relay holds the turn's idle limit while it waits.
  EXPECT_EQ(relays_in_flight(*registry, kRelayChannel), 1u);
  // Opens a turn on the channel for the cancellation to act on. It is opened after the relay began
  // waiting, so the relay has to notice a turn that starts later.
  auto turn = operations->prompt(kRelayChannel);
  ASSERT_TRUE(operations->start_cancellation(kRelayChannel));
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  // Cancellation is an outcome of its own, not a failure with a text, so the caller can tell the
  // two apart.
  EXPECT_TRUE(std::holds_alternative<lib::PermissionCancelled>(outcome.get()));
  ASSERT_TRUE(test::eventually([&] { return peer->seen().size() == 2; }));
  // Without this frame the client would go on showing a question whose answer nobody waits for.
  EXPECT_EQ(peer->seen()[1], json::parse(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":1}})"));
  EXPECT_EQ(peer->pending(), 0u);
  EXPECT_TRUE(test::eventually([&] { return relays_in_flight(*registry, kRelayChannel) == 0; }));
  peer->handle.outgoing->close();
}

}  // namespace relay_cases
}  // namespace velmar::gateway::adapters::acp_server

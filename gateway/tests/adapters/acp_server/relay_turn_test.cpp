// The permission relay over a real "/acp" connection during a prompt turn:
// the client sees the question under its own session id and its answer
// goes back; a decision that takes longer than the turn's idle limit does
// not end the turn; cancelling the turn answers "cancelled" and closes the
// client's dialog.
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>

#include "base/time/clock.hpp"
#include "gateway/src/adapters/acp_server/relay.hpp"
#include "gateway/tests/adapters/acp_server/broker.hpp"

namespace velmar::gateway::adapters::acp_server::testing {
namespace {

const json::value kTurnOffer = json::parse(
    R"({"sessionId":"agent-1","toolCall":{"toolCallId":"t1"},"options":[{"optionId":"allow","kind":"allow_once","name":"Allow"}]})");

std::future<lib::PermissionOutcome> relay_in_background(Broker& b, std::string channel) {
  auto done = std::make_shared<std::promise<lib::PermissionOutcome>>();
  auto fut = done->get_future();
  base::async::spawn(
      b.rt.executor(),
      [](std::shared_ptr<ReplyRegistry> registry, std::shared_ptr<lib::SessionOperations> ops, std::string ch,
         std::shared_ptr<std::promise<lib::PermissionOutcome>> out) -> asio::awaitable<void> {
        RelayTimings timings;
        json::value params = kTurnOffer;
        out->set_value(co_await request_permission(registry, ops, std::move(ch), std::move(params), timings));
      }(b.registry, b.app->session_operations, std::move(channel), done),
      "relay in a turn");
  return fut;
}

// The next frame that is a broker request of `method`.
json::value next_request(Client& c, std::string_view method) {
  for (;;) {
    auto f = c.next();
    if (f.is_null()) return f;
    const auto& o = f.as_object();
    if (o.contains("method") && o.at("method").as_string() == method) return f;
  }
}

TEST(AcpRelayTurn, TheClientDecidesForLongerThanTheIdleLimitAndItsAnswerReachesTheAgent) {
  base::time::ManualClock clock;
  Broker b(Broker::Options{true, [&clock](lib::AppState&, AcpEndpoint& e) {
                             e.timings.clock = &clock;
                             e.timings.prompt_idle = 5000ms;
                           }});
  Client c(b);
  c.initialize();
  const auto session =
      c.new_session(json::parse(R"({"cwd":"/tmp","mcpServers":[],"_meta":{"velmar-ext/permissionPolicy":"relay"}})"));
  const auto channel = channel_of(session);
  const auto id = c.prompt(session, "may I");
  const auto event = b.event_for(channel);
  auto relayed = relay_in_background(b, channel);
  const auto asked = next_request(c, "session/request_permission");
  ASSERT_TRUE(asked.is_object());
  EXPECT_EQ(asked.at("params").at("sessionId").as_string(), session);
  EXPECT_EQ(asked.at("params").at("toolCall"), kTurnOffer.at("toolCall"));

  // Three idle periods pass while the person decides; the turn stays.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(test::eventually([&] { return clock.pending() == 1; }));
    clock.advance(5000ms);
  }
  EXPECT_EQ(c.call("ping/none", json::object()).at("error").at("code"), -32601) << "the turn still runs";
  json::object answer;
  answer["jsonrpc"] = "2.0";
  answer["id"] = asked.at("id");
  answer["result"] = json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"}})");
  c.send(json::serialize(answer));
  ASSERT_EQ(relayed.wait_for(10s), std::future_status::ready);
  const auto outcome = relayed.get();
  ASSERT_TRUE(std::holds_alternative<json::value>(outcome));
  EXPECT_EQ(std::get<json::value>(outcome), answer.at("result"));

  b.reply(event, say("send_message", "done"));
  const auto ended = c.answer_of(id);
  EXPECT_EQ(ended.at("result").at("stopReason"), "end_turn") << ended;
  c.close();
  b.wait_for_no_connections();
}

TEST(AcpRelayTurn, CancellingTheTurnAnswersCancelledAndClosesTheDialog) {
  Broker b;
  Client c(b);
  c.initialize();
  const auto session =
      c.new_session(json::parse(R"({"cwd":"/tmp","mcpServers":[],"_meta":{"velmar-ext/permissionPolicy":"relay"}})"));
  const auto channel = channel_of(session);
  b.script("hold on", {until_cancel(), say("finish_turn:cancelled", "")});
  const auto id = c.prompt(session, "hold on");
  (void)b.event_for(channel);
  auto relayed = relay_in_background(b, channel);
  const auto asked = next_request(c, "session/request_permission");
  ASSERT_TRUE(asked.is_object());
  // The turn's cancellation begins (as a client's session/cancel starts it
  // with a native cancel hook).
  ASSERT_TRUE(b.app->session_operations->start_cancellation(channel));
  ASSERT_EQ(relayed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<lib::PermissionCancelled>(relayed.get()));
  const auto cancel = next_request(c, "$/cancel_request");
  ASSERT_TRUE(cancel.is_object());
  EXPECT_EQ(cancel.at("params").at("requestId"), asked.at("id"));
  EXPECT_TRUE(test::eventually([&] { return relays_in_flight(*b.registry, channel) == 0; }));
  // The turn the test started ends: its hold is let go and the agent's side
  // finishes it as cancelled.
  b.release();
  EXPECT_EQ(c.answer_of(id).at("result").at("stopReason"), "cancelled");
  c.close();
  b.wait_for_no_connections();
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server::testing

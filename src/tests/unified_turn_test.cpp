// Whole turns through the unified adapter: a gateway event published on the
// broadcast goes through the bridge, the intake, the unified dispatcher, the
// router and the pool to the fake agent, and the turn's replies reach the
// recording reply operation of the event's platform in the router's order.
#include <gtest/gtest.h>

#include <mutex>

#include "base/async/broadcast.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/dispatch/router_target.hpp"
#include "core/src/gateway/intake.hpp"
#include "core/tests/dispatch/agent_fixture.hpp"
#include "gateway/src/lib/acp_registries.hpp"
#include "gateway/src/schema/schema.hpp"
#include "src/tests/fake_tunnels.hpp"
#include "src/tests/throw_count.hpp"
#include "src/unified_adapter.hpp"

namespace velmar::app {
namespace {

namespace json = boost::json;
namespace lib = gateway::lib;
using core::dispatch::testing::agent_chunk;
using core::dispatch::testing::answer;
using gateway::schema::GatewayReply;
using namespace std::chrono_literals;

class OpenSinks final : public lib::ReplySinks {
 public:
  lib::OrError<bool> permission_relay_required(std::string_view) const override { return lib::OrError<bool>::ok(false); }
};

struct Replies {
  std::mutex mu;
  std::vector<GatewayReply> got;
  lib::ReplyOperation op() {
    return [this](const GatewayReply& r, lib::ReplyInputs) -> boost::asio::awaitable<std::optional<bool>> {
      std::lock_guard lock(mu);
      got.push_back(r);
      co_return std::nullopt;
    };
  }
  std::vector<GatewayReply> copy() {
    std::lock_guard lock(mu);
    return got;
  }
};

std::string command_and_text(const GatewayReply& r) {
  return r.command.value_or("-") + "|" + r.content.text;
}

class UnifiedTurn : public core::dispatch::testing::AgentFixture {
 protected:
  Replies telegram;
  Replies acp;
  std::shared_ptr<core::dispatch::Dispatcher> dispatcher;
  std::unique_ptr<base::async::BroadcastChannel<std::string>> events;

  void start(json::object on, bool with_reactions = false) {
    start_pool(on, on);
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture's router, again with trust for both platforms and (unless
    // asked for) no reactions.
    core::config::ReactionsConfig reactions;
    reactions.enabled = with_reactions;
    auto r = std::make_shared<core::adapter::AdapterRouter>(pool, reactions, core::config::TableMode::Code, 1800, 30,
                                                            core::config::StringMap{}, (dir / "home").string());
    core::trust::TrustConfig open;
    open.allow_all_users = true;
    core::trust::PlatformTrustConfigs trust;
    trust.insert("telegram", open);
    trust.insert("acp", open);
    r->with_trust(std::move(trust));
    core::adapter::TurnTimings t;
    t.liveness_check = 200ms;
    r->with_turn_timings(t);
    router = r;

    auto state = std::make_shared<lib::AppState>();
    state->telegram_bot_token = lib::Secret("token");
    state->telegram_streaming = false;
    state->reply_sinks = std::make_shared<OpenSinks>();
    auto regs = std::make_shared<lib::Registrations>();
    lib::WebhookRegistration tg;
    tg.reply = telegram.op();
    regs->add_webhook("telegram", std::move(tg));
    lib::AcpRegistration a;
    a.reply = acp.op();
    regs->set_acp(std::move(a));
    auto adapter = std::make_shared<UnifiedGatewayAdapter>(state, regs);

    dispatcher = core::dispatch::Dispatcher::with_idle_timeout(core::dispatch::router_target(router), 1, 24000, false,
                                                               10s);
    std::filesystem::create_directories(dir / "inbound");
    auto ctx = core::gateway::build_gateway_event_context(core::config::SttConfig{}, adapter, dispatcher, router,
                                                          (dir / "inbound").string());
    events = std::make_unique<base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
    base::async::spawn(rt.executor(), core::gateway::run_unified_bridge(core::gateway::subscribe_bridge(*events), ctx), "bridge");
  }

  void TearDown() override {
    if (events) events->close();
    if (dispatcher) dispatcher->shutdown();
    AgentFixture::TearDown();
  }

  // Publishes a message event as the platform's webhook code would.
  std::string publish(std::string platform, std::string channel_id, std::string text) {
    gateway::schema::ChannelInfo ch;
    ch.id = std::move(channel_id);
    ch.type = "dm";
    gateway::schema::SenderInfo sender;
    sender.id = "u1";
    sender.name = "ann";
    sender.display_name = "Ann";
    auto ev = gateway::schema::GatewayEvent::create(std::move(platform), std::move(ch), std::move(sender),
                                                    std::move(text), "m1", {});
    events->send(gateway::schema::write_event(ev));
    return ev.event_id;
  }
};

TEST_F(UnifiedTurn, AWebhookTurnReachesItsPlatformWithoutAgentTraffic) {
  json::array prompt{agent_chunk("hello "), agent_chunk("from the agent"),
                     json::object{{"notify", json::object{{"method", "session/update"},
                                                          {"params", json::object{{"sessionId", "sess_fake1"},
                                                                                  {"update", json::object{{"sessionUpdate", "tool_call"},
                                                                                                          {"toolCallId", "t1"},
                                                                                                          {"title", "Read"},
                                                                                                          {"status", "completed"}}}}}}}},
                     json::object{{"reply", json::object{{"stopReason", "end_turn"}}}}};
  start(json::object{{"session/prompt", std::move(prompt)}});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string event_id = publish("telegram", "c1", "hi");
  ASSERT_TRUE(tunnel_fakes::eventually(
      [&] {
        auto got = telegram.copy();
        return std::any_of(got.begin(), got.end(), [](const GatewayReply& r) { return !r.command; });
      },
      20000ms));
  std::this_thread::sleep_for(300ms);  // anything the turn still sends
  auto got = telegram.copy();
  std::vector<std::string> shapes;
  for (const auto& r : got) shapes.push_back(command_and_text(r));
  // The intake's receipt on the trigger message, then the answer.
  ASSERT_EQ(shapes.size(), 2u) << ::testing::PrintToString(shapes);
  EXPECT_EQ(shapes[0], "add_reaction|\U0001F440");
  EXPECT_EQ(got[0].reply_to, "m1");
  EXPECT_EQ(got[1].command, std::nullopt);
  EXPECT_NE(shapes[1].find("hello from the agent"), std::string::npos) << shapes[1];
  EXPECT_EQ(got[1].reply_to, event_id);
  EXPECT_EQ(got[1].channel.id, "c1");
  // Raw agent traffic never reaches a webhook platform.
  for (const auto& r : got) {
    EXPECT_NE(r.command, "agent_update");
    EXPECT_NE(r.command, "agent_error");
  }
  EXPECT_TRUE(acp.copy().empty());
}

TEST_F(UnifiedTurn, AnAcpAnswerIsNeverSplit) {
  const std::string long_answer(10000, 'a');
  start(json::object{{"session/prompt", answer(long_answer)}});
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string channel = "acp_6a1f0c2e-5b7d-4e3f-9a8b-0c1d2e3f4a5b";
  const std::string event_id = publish("acp", channel, "hi");
  auto texts = [&] {
    std::vector<GatewayReply> plain;
    for (auto& r : acp.copy())
      if (!r.command || r.command->starts_with("finish_turn:")) plain.push_back(r);
    return plain;
  };
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return !texts().empty(); }, 20000ms));
  std::this_thread::sleep_for(200ms);
  auto plain = texts();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].content.text, long_answer);
  EXPECT_EQ(plain[0].reply_to, event_id);
  EXPECT_EQ(plain[0].channel.id, channel);
  // The turn's replies came in the router's order: updates before the answer.
  auto all = acp.copy();
  ASSERT_FALSE(all.empty());
  const auto answer_at = std::find_if(all.begin(), all.end(), [](const GatewayReply& r) {
    return !r.command || r.command->starts_with("finish_turn:");
  });
  ASSERT_NE(answer_at, all.end());
  EXPECT_EQ(command_and_text(all.front()), "add_reaction|\U0001F440");
  for (auto it = all.begin() + 1; it != answer_at; ++it) EXPECT_EQ(it->command, "agent_update") << command_and_text(*it);
  EXPECT_TRUE(telegram.copy().empty());
}


// Expected outcomes of a turn (a timer that is not needed any more, a race
// one side lost, the end of a stream) come back as values: a turn that goes
// well raises no C++ exception anywhere on its way through the bridge, the
// intake, the dispatcher, the router, the pool and the agent connection.
TEST_F(UnifiedTurn, AGoodTurnRaisesNoException) {
  // With the status reactions, whose stall timers every sign of progress stops.
  start(json::object{{"session/prompt", answer("fine")}}, true);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string channel = "acp_0b5c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";
  auto answers = [&] {
    std::size_t n = 0;
    for (auto& r : acp.copy())
      if (!r.command || r.command->starts_with("finish_turn:")) ++n;
    return n;
  };
  // The first turn also starts the session and its agent.
  publish("acp", channel, "one");
  ASSERT_TRUE(tunnel_fakes::eventually([&] { return answers() == 1; }, 20000ms));
  std::this_thread::sleep_for(100ms);
  const std::uint64_t before = testing::cxx_throws();
  const std::uint64_t raised_before = testing::exceptions_raised();
  for (std::size_t turn = 2; turn <= 4; ++turn) {
    publish("acp", channel, "again");
    ASSERT_TRUE(tunnel_fakes::eventually([&] { return answers() == turn; }, 20000ms));
  }
  EXPECT_EQ(testing::cxx_throws() - before, 0u) << "last: " << testing::last_thrown_type();
  EXPECT_EQ(testing::exceptions_raised() - raised_before, 0u) << "rethrown through awaitable frames";
}

}  // namespace
}  // namespace velmar::app

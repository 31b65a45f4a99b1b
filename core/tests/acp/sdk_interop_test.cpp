#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "core/src/acp/connection.hpp"
#include "test/support/peers.hpp"

namespace velmar::core::acp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

#define CO_ASSERT_TRUE(cond)                   \
  if (!(cond)) {                               \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                 \
  }

// The agent speaks through the published SDK, which validates every request
// and answers -32602 to params it does not accept.
TEST(SdkInterop, HandshakePromptPermissionLoadAndCancel) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers are not installed");
  base::async::Runtime rt{2};
  LaunchSpec launch{"node", {test::source_dir() + "/core/tests/acp/peers/sdk_agent.mjs", test::peers_dir()}, "/", {}, {}};
  auto body = [&]() -> asio::awaitable<void> {
    Timeouts t;
    t.request = 5s;
    t.session_request = 5s;
    const std::vector<std::chrono::milliseconds> no_backoff;
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, t);
    EXPECT_EQ(conn->agent_name(), "sdk-agent");
    EXPECT_TRUE(conn->load_session());
    const std::vector<json::value> servers;
    std::optional<json::value> meta = json::object{{"velmar-ext/note", "x"}};
    auto sid = co_await conn->session_new("/", servers, meta);
    EXPECT_EQ(sid, "sdk-session-1");

    std::vector<ContentBlock> blocks{ContentBlock::text("hello")};
    auto turn = co_await conn->session_prompt(blocks, std::nullopt);
    std::string text;
    bool saw_tool = false, saw_plan = false;
    std::optional<json::value> stop;
    while (auto m = co_await base::async::with_timeout(turn.notifications.receive(), 10s)) {
      if (m->method == "session/request_permission") {
        const json::value* params = m->params ? &*m->params : nullptr;
        co_await conn->permission_responder(*m->id).respond(build_permission_response(params));
        continue;
      }
      if (!m->method && m->numeric_id() == turn.id) {
        CO_ASSERT_TRUE(m->result);
        stop = m->result->at("stopReason");
        break;
      }
      if (auto e = classify_notification(*m)) {
        if (auto* tx = std::get_if<event::Text>(&*e)) text += tx->text;
        saw_tool |= std::holds_alternative<event::ToolStart>(*e) || std::holds_alternative<event::ToolDone>(*e);
        saw_plan |= std::holds_alternative<event::Plan>(*e);
      }
    }
    conn->prompt_done(std::nullopt);
    EXPECT_EQ(text, "you said: hello permission: allow");
    EXPECT_TRUE(saw_tool);
    EXPECT_TRUE(saw_plan);
    CO_ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, "end_turn");

    co_await conn->session_load("sdk-session-1", "/", servers, std::nullopt);
    EXPECT_EQ(conn->session_id(), "sdk-session-1");

    // A turn the broker gives up on: the cancel reaches the agent, whose late
    // answer still arrives on the turn's channel.
    std::vector<ContentBlock> wait{ContentBlock::text("wait")};
    auto second = co_await conn->session_prompt(wait, std::nullopt);
    auto first = co_await base::async::with_timeout(second.notifications.receive(), 10s);
    CO_ASSERT_TRUE(first && first->method == "session/update");
    co_await conn->abandon_request(second.id);
    std::optional<json::value> cancelled;
    while (auto m = co_await base::async::with_timeout(second.notifications.receive(), 10s)) {
      if (!m->method && m->numeric_id() == second.id && m->result) {
        cancelled = m->result->at("stopReason");
        break;
      }
    }
    conn->prompt_done(std::nullopt);
    CO_ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "cancelled");
    EXPECT_TRUE(conn->alive());
  };
  rt.block_on(body());
}

}  // namespace
}  // namespace velmar::core::acp

// run_prompt through the session pool: the connection lock, the missing
// connection, and the instructions update handed to exactly one prompt.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/acp/redact.hpp"
#include "core/src/adapter/router.hpp"
#include "core/tests/adapter/fake_adapter.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::adapter {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeAdapter;

class RouterPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(::system("node --version > /dev/null 2>&1") == 0, "node is not installed");
    json::object script;
    script["dump"] = (dir / "dump.jsonl").string();
    test::write_file(dir / "script.json", json::serialize(script));
    std::filesystem::create_directories(dir / "work");
    acp::PoolSettings s;
    s.agent.command = "node";
    s.agent.args = {test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs", (dir / "script.json").string()};
    s.agent.working_dir = (dir / "work").string();
    s.max_sessions = 4;
    s.state_dir = dir / "home" / ".velmar";
    s.timeouts.backoff = {};
    s.timeouts.shutdown_wait = 500ms;
    s.timeouts.connection.request = 8000ms;
    s.timeouts.connection.session_request = 8000ms;
    s.timeouts.connection.stop_grace = 300ms;
    pool = std::make_shared<acp::SessionPool>(rt.executor(), std::move(s));
    adapter = std::make_shared<FakeAdapter>();
  }
  void TearDown() override {
    if (!pool) return;
    pool.reset();
    acp::wait_for_stopping_agents();
  }

  AdapterRouter router() const {
    AdapterRouter r(pool, config::ReactionsConfig{}, config::TableMode::Code, 1800, 30, {}, dir.path().string());
    TurnTimings t;
    t.liveness_check = 200ms;
    r.with_turn_timings(t);
    return r;
  }
  PromptRequest request(std::string key) {
    PromptRequest req;
    req.adapter = adapter;
    req.channel = chat::ChannelRef{"fake", "c1", std::nullopt, std::nullopt, std::nullopt};
    req.session_key = std::move(key);
    req.blocks.push_back(acp::ContentBlock::text("hi"));
    return req;
  }
  template <class F>
  void run(F body) {
    rt.block_on(asio::co_spawn(rt.executor(), body(), asio::use_awaitable));
  }
  // The "_meta" of every prompt the agents received, "" for none.
  std::vector<std::string> prompt_metas() const {
    std::vector<std::string> out;
    std::ifstream in(dir / "dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto d = json::parse(line);
      if (!d.as_object().contains("line")) continue;
      auto l = json::parse(d.at("line").as_string());
      if (!l.as_object().contains("method") || l.at("method") != "session/prompt") continue;
      const auto* meta = l.at("params").as_object().if_contains("_meta");
      out.push_back(meta ? json::serialize(*meta) : std::string());
    }
    return out;
  }

  base::async::Runtime rt{2};
  test::TempDir dir;
  std::shared_ptr<acp::SessionPool> pool;
  std::shared_ptr<FakeAdapter> adapter;
};

TEST_F(RouterPoolTest, MissingConnectionFailsAndSendsNothing) {
  run([&]() -> asio::awaitable<void> {
    auto r = router();
    std::string message;
    try {
      auto req = request("fake:acp_secret");
      co_await r.run_prompt(std::move(req));
    } catch (const base::Error& e) {
      message = e.message();
    }
    EXPECT_EQ(message, "no connection for thread fake:" + acp::hash_tag("secret"));
  });
  EXPECT_TRUE(adapter->calls().empty());
}

TEST_F(RouterPoolTest, InstructionsUpdateReachesOnePromptAndSurvivesARefusedTurn) {
  run([&]() -> asio::awaitable<void> {
    std::optional<std::string> cwd = (dir / "work").string();
    std::vector<json::value> servers;
    std::optional<json::value> meta = json::object{{"tarkel-ext/instructionsUpdate", "be brief"}};
    co_await pool->get_or_create("fake:c1", cwd, servers, meta);
    auto r = router();
    // The turn ends before the prompt is written: the update is kept.
    adapter->fail("agent_permission_relay_required", 1);
    bool failed = false;
    // Requests are built in named variables: g++ 12 destroys a temporary
    // inside a co_await expression twice.
    auto first = request("fake:c1"), second = request("fake:c1"), third = request("fake:c1");
    try {
      co_await r.run_prompt(std::move(first));
    } catch (const base::Error&) {
      failed = true;
    }
    EXPECT_TRUE(failed);
    co_await r.run_prompt(std::move(second));
    co_await r.run_prompt(std::move(third));
  });
  EXPECT_EQ(prompt_metas(), (std::vector<std::string>{R"({"tarkel-ext/instructionsUpdate":"be brief"})", ""}));
  EXPECT_EQ(adapter->calls_of("send_message").size(), 2u);
}

}  // namespace
}  // namespace velmar::core::adapter

// What the prompt turn's loop costs the broker per agent message: the Node
// fake agent floods one turn with `session/update` text chunks. The
// yardstick is `BM_TurnLoop/client_alone`, the ACP client reading the same
// stream with no turn around it; `send_once` and `edit_streaming` are the
// turn delivering once at the end and editing a placeholder as it goes.
// Process CPU time is the broker's share (the agent is a child process);
// the agent's start and session set-up are left out of the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/adapter/router.hpp"
#include "core/tests/adapter/fake_adapter.hpp"

namespace acp = velmar::core::acp;
namespace adapter = velmar::core::adapter;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr int kNotifications = 50'000;

enum Mode : std::int64_t { kClientAlone = 0, kSendOnce = 1, kEditStreaming = 2 };

// The agent's script: every prompt is answered by the flood, then end_turn.
std::filesystem::path write_script(const std::filesystem::path& dir) {
  json::object reply{{"reply", json::object{{"stopReason", "end_turn"}}}};
  json::array prompt{json::object{{"flood_notify", kNotifications}}, std::move(reply)};
  json::object on{{"session/prompt", std::move(prompt)}};
  json::object script{{"on", std::move(on)}};
  const auto path = dir / "turn-bench-agent.json";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return {};
  const std::string text = json::serialize(script);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

asio::awaitable<std::shared_ptr<acp::AcpConnection>> open_session(acp::LaunchSpec launch, std::string cwd) {
  acp::Timeouts t;
  t.request = std::chrono::seconds(30);
  t.session_request = std::chrono::seconds(30);
  auto conn = acp::AcpConnection::spawn(co_await asio::this_coro::executor, launch, t);
  co_await conn->initialize();
  std::vector<json::value> servers;
  co_await conn->session_new(cwd, servers, std::nullopt);
  co_return conn;
}

asio::awaitable<void> read_alone(std::shared_ptr<acp::AcpConnection> conn) {
  std::vector<acp::ContentBlock> blocks{acp::ContentBlock::text("x")};
  auto turn = co_await conn->session_prompt(blocks, std::nullopt);
  for (;;) {
    auto m = co_await turn.notifications.receive();
    if (!m || m->is_response()) break;
  }
  conn->prompt_done(std::nullopt);
}

asio::awaitable<void> run_turn(std::shared_ptr<acp::AcpConnection> conn, adapter::PromptRequest req,
                               std::string home) {
  velmar::core::config::ReactionsConfig reactions;
  adapter::AdapterRouter router(nullptr, reactions, velmar::core::config::TableMode::Code, 1800, 30, {},
                                std::move(home));
  co_await router.run_prompt_on(*conn, std::move(req), std::nullopt);
}

void BM_TurnLoop(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  const std::filesystem::path agent =
      std::filesystem::path(VELMAR_BENCH_SOURCE_DIR) / "core" / "tests" / "acp" / "peers" / "fake_agent.mjs";
  const auto dir = std::filesystem::temp_directory_path();
  const auto script = write_script(dir);
  if (script.empty()) {
    state.SkipWithError("cannot write the agent script");
    return;
  }
  acp::LaunchSpec launch;
  launch.command = "node";
  launch.args = {agent.string(), script.string()};
  launch.cwd = dir.string();
  launch.inherit_env.push_back("PATH");
  velmar::base::async::Runtime rt{2};
  for (auto _ : state) {
    state.PauseTiming();
    std::string cwd = dir.string();
    auto opened = asio::co_spawn(rt.executor(), open_session(launch, std::move(cwd)), asio::use_awaitable);
    std::shared_ptr<acp::AcpConnection> conn = rt.block_on(std::move(opened));
    auto fake = std::make_shared<adapter::testing::FakeAdapter>();
    fake->streaming = mode == kEditStreaming;
    state.ResumeTiming();
    if (mode == kClientAlone) {
      auto turn = asio::co_spawn(rt.executor(), read_alone(conn), asio::use_awaitable);
      rt.block_on(std::move(turn));
    } else {
      adapter::PromptRequest req;
      req.adapter = fake;
      req.channel = velmar::core::chat::ChannelRef{"fake", "c1", std::nullopt, std::nullopt, std::nullopt};
      req.session_key = "fake:c1";
      req.blocks.push_back(acp::ContentBlock::text("hello agent"));
      std::string home = dir.string();
      auto turn = asio::co_spawn(rt.executor(), run_turn(conn, std::move(req), std::move(home)), asio::use_awaitable);
      rt.block_on(std::move(turn));
    }
    state.PauseTiming();
    conn.reset();
    acp::wait_for_stopping_agents();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kNotifications);
  std::filesystem::remove(script);
}
BENCHMARK(BM_TurnLoop)
    ->ArgName("mode")
    ->Arg(kClientAlone)
    ->Arg(kSendOnce)
    ->Arg(kEditStreaming)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

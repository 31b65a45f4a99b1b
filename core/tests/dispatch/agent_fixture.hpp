// A real router over a real session pool whose agents are the scriptable fake
// agent, started by the two-phase wrapper: the first agent process follows
// one script, every later one (a restored session) another.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::dispatch::testing {

namespace json = boost::json;
using namespace std::chrono_literals;

// One script step that makes the agent send a notification. The session id is hard-coded, so
// chunks look the same whichever process plays them.
inline json::object agent_chunk(std::string text) {
  return json::object{{"notify",
                       json::object{{"method", "session/update"},
                                    {"params", json::object{{"sessionId", "sess_fake1"},
                                                            {"update", json::object{{"sessionUpdate",
                                                                                     "agent_message_chunk"},
                                                                                    {"content",
                                                                                     json::object{{"type", "text"},
                                                                                                  {"text", text}}}}}}}}}};
}
// The prompt's answer: one chunk, then the end of the turn.
inline json::array answer(std::string text) {
  return json::array{agent_chunk(std::move(text)), json::object{{"reply", json::object{{"stopReason", "end_turn"}}}}};
}
// A script for a turn that fails: one JSON-RPC error step in place of the chunk and reply that
// answer() gives. As a rule for the first process only, it makes a retry on a later process
// succeed.
inline json::array session_lost() {
  return json::array{json::object{{"error", json::object{{"code", -32002}, {"message", "Session not found"}}}}};
}

class AgentFixture : public ::testing::Test {
 protected:
  // Call first in each test: the two scripts' "on" rules for the first agent
  // process and for later ones.
  void start_pool(json::object first_on, json::object later_on, json::array later_start = {}) {
    VELMAR_REQUIRE_PEER(std::system("node --version > /dev/null 2>&1") == 0, "node is not installed");
    // Both scripts name the same dump file, so agent_methods() sees the processes as one sequence.
    json::object first{{"on", std::move(first_on)}, {"dump", (dir / "dump.jsonl").string()}};
    json::object later{{"on", std::move(later_on)}, {"dump", (dir / "dump.jsonl").string()}};
    if (!later_start.empty()) later["start"] = std::move(later_start);
    write(dir / "first.json", json::serialize(first));
    write(dir / "later.json", json::serialize(later));
    std::filesystem::create_directories(dir / "work");
    acp::PoolSettings s;
    s.agent.command = "node";
    // The flag file is only named here, not created. A test that writes it before the first firing
    // makes even the first process follow the later script.
    s.agent.args = {test::source_dir() + "/core/tests/dispatch/peers/two_phase_agent.mjs", (dir / "first.json").string(),
                    (dir / "later.json").string(), (dir / "flag").string()};
    s.agent.working_dir = (dir / "work").string();
    s.max_sessions = 4;
    s.state_dir = dir / "home" / ".velmar";
    s.timeouts.backoff = {};
    s.timeouts.shutdown_wait = 500ms;
    s.timeouts.connection.request = 8000ms;
    s.timeouts.connection.session_request = 8000ms;
    s.timeouts.connection.stop_grace = 300ms;
    // The settings are moved away here, so every change to s has to come above this line.
    pool = std::make_shared<acp::SessionPool>(rt.executor(), std::move(s));
    auto r = std::make_shared<adapter::AdapterRouter>(pool, config::ReactionsConfig{}, config::TableMode::Code, 1800, 30,
                                                      config::StringMap{}, (dir / "home").string());
    adapter::TurnTimings t;
    t.liveness_check = 200ms;
    // The timings are set through r because router points to a const object and could not be
    // changed afterwards.
    r->with_turn_timings(t);
    router = r;
  }
  void TearDown() override {
    router.reset();
    // A test that ended before start_pool() made the pool has nothing to shut down.
    if (!pool) return;
    // The shutdown is a coroutine that runs on rt, so it belongs here, while the runtime member is
    // still alive.
    rt.block_on(boost::asio::co_spawn(rt.executor(), pool->shutdown(), boost::asio::use_awaitable));
    pool.reset();
    // Agents work and write their dump under dir, which is deleted with the fixture, so they have
    // to be gone before TearDown returns.
    acp::wait_for_stopping_agents();
  }
  // body stays in this frame until block_on returns, so a coroutine lambda can use its captures,
  // references included, to its end.
  template <class F>
  void run(F body) {
    rt.block_on(boost::asio::co_spawn(rt.executor(), body(), boost::asio::use_awaitable));
  }
  // Methods the agents received, in order, across every process.
  std::vector<std::string> agent_methods() const {
    // A dump entry is JSON whose "line" holds the received message as text, hence the second
    // parse. Entries without "line" and messages without "method", such as responses, are skipped.
    // With no dump file the loop does not run and the result is empty, which is how tests see that
    // no agent was asked anything.
    std::vector<std::string> out;
    std::ifstream in(dir / "dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto d = json::parse(line);
      if (!d.as_object().contains("line")) continue;
      auto l = json::parse(d.at("line").as_string());
      if (const auto* m = l.as_object().if_contains("method")) out.push_back(std::string(m->as_string()));
    }
    return out;
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p) << text;
  }

  // Declared first and so destroyed last: the pool and router below run on its executor.
  base::async::Runtime rt{2};
  test::TempDir dir;
  std::shared_ptr<acp::SessionPool> pool;
  std::shared_ptr<const adapter::AdapterRouter> router;
};

}  // namespace velmar::core::dispatch::testing

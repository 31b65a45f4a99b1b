// "/health" and "/statusz" over a real listener, the agent-process count over
// a stand-in /proc, and a bind failure that leaves the broker running.
#include "src/unified_server.hpp"

#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;

void make_process(const test::TempDir& proc, const std::string& pid, const std::string& cmdline) {
  std::filesystem::create_directories(proc / pid);
  test::write_file(proc / pid / "cmdline", cmdline);
}

TEST(Statusz, CountsAgentProcessesOverNumericEntriesOnly) {
  test::TempDir proc;
  make_process(proc, "100", std::string("node\0/usr/lib/claude-agent-acp/index.js\0", 39));
  make_process(proc, "101", std::string("claude-agent-acp\xff\0", 18));  // invalid UTF-8 is replaced, still found
  make_process(proc, "102", std::string("bash\0", 5));
  make_process(proc, "self", "claude-agent-acp");  // not a process number
  std::filesystem::create_directories(proc / "103");  // no cmdline: skipped
  EXPECT_EQ(count_agent_processes(proc.path()), 2u);
  EXPECT_EQ(count_agent_processes(proc / "missing"), 0u);

  Statusz statusz(proc.path());
  auto first = boost::json::parse(statusz.body()).as_object();
  EXPECT_EQ(first.at("agent_processes").to_number<std::uint64_t>(), 2u);
  // Within a second the count is served from the cache.
  make_process(proc, "104", "claude-agent-acp");
  EXPECT_EQ(boost::json::parse(statusz.body()).at("agent_processes").to_number<std::uint64_t>(), 2u);
  std::string body = statusz.body();
  EXPECT_LT(body.find("acp_connections"), body.find("agent_processes"));
  EXPECT_LT(body.find("agent_processes"), body.find("\"status\":\"ok\""));
  EXPECT_LT(body.find("\"status\""), body.find("uptime_seconds"));
}

TEST(UnifiedServer, AnswersHealthAndStatuszAndSurvivesABindFailure) {
  base::async::Runtime rt{2};
  test::TempDir proc;
  UnifiedSetup setup;
  setup.listen = "127.0.0.1:0";
  setup.proc = proc.path();
  auto server = start_unified_server(rt.executor(), setup);
  for (int i = 0; i < 200 && server->port.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server->port.load(), 0);

  base::http::Client client(rt.executor());
  auto get = [&](std::string path) {
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(server->port.load()) + path;
    req.timeout = 5s;
    return rt.block_on(client.fetch(std::move(req)));
  };
  auto health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  auto statusz = get("/statusz");
  EXPECT_EQ(statusz.status, 200);
  auto o = boost::json::parse(statusz.body).as_object();
  EXPECT_EQ(o.at("status").as_string(), "ok");
  EXPECT_EQ(o.at("agent_processes").to_number<std::uint64_t>(), 0u);
  EXPECT_GE(o.at("uptime_seconds").to_number<std::int64_t>(), 0);
  EXPECT_EQ(get("/nope").status, 404);

  // A second server on the same port logs its bind failure and never listens.
  UnifiedSetup clash = setup;
  clash.listen = "127.0.0.1:" + std::to_string(server->port.load());
  auto second = start_unified_server(rt.executor(), clash);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(second->port.load(), 0);
  EXPECT_EQ(get("/health").body, "ok");
}

}  // namespace
}  // namespace velmar::app

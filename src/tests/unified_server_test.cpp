// "/health" and "/statusz" over a real listener, the agent-process count, and
// a bind failure that leaves the broker running.
#include "src/unified_server.hpp"

#include <signal.h>

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/process/child.hpp"
#include "core/src/acp/connection.hpp"
#include "test/support/eventually.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;

TEST(Statusz, KeysInOrderAndTheCountItIsGiven) {
  std::uint64_t n = 7;
  Statusz statusz([&n] { return n; });
  EXPECT_EQ(boost::json::parse(statusz.body()).at("agent_processes").to_number<std::uint64_t>(), 7u);
  n = 3;  // read at every request
  const std::string body = statusz.body();
  EXPECT_EQ(boost::json::parse(body).at("agent_processes").to_number<std::uint64_t>(), 3u);
  EXPECT_LT(body.find("acp_connections"), body.find("agent_processes"));
  EXPECT_LT(body.find("agent_processes"), body.find("\"status\":\"ok\""));
  EXPECT_LT(body.find("\"status\""), body.find("uptime_seconds"));
}

// The program's own count: the agents this broker started while they live,
// and no other process, whatever its command line holds.
TEST(Statusz, CountsTheAgentsThisBrokerStartedWhileTheyLive) {
  base::async::Runtime rt{2};
  const Statusz statusz;
  const auto count = [&] { return boost::json::parse(statusz.body()).at("agent_processes").to_number<std::uint64_t>(); };
  const std::uint64_t before = count();
  // A process that is not this broker's agent, named like the one agent program the count once looked for.
  base::process::Command other{"sh", {"-c", "sleep 30", "claude-agent-acp"}, {{"PATH", "/usr/bin:/bin"}}};
  auto foreign = base::process::Child::spawn(rt.executor(), other);
  core::acp::LaunchSpec launch{"cat", {}, "/", {}, {}};
  auto first = core::acp::AcpConnection::spawn(rt.executor(), launch);
  auto second = core::acp::AcpConnection::spawn(rt.executor(), launch);
  EXPECT_EQ(count(), before + 2);
  second->kill_agent();
  EXPECT_TRUE(test::eventually([&] { return count() == before + 1; }, 10s)) << count();
  first.reset();  // dropped: its group is stopped
  EXPECT_TRUE(test::eventually([&] { return count() == before; }, 10s)) << count();
  core::acp::wait_for_stopping_agents();
  second.reset();
  core::acp::wait_for_stopping_agents();
  EXPECT_EQ(count(), before);
  foreign.signal_group(SIGKILL);
}

TEST(UnifiedServer, PageAddressesReachTheListenerFromThisMachine) {
  const struct {
    const char* fault;
    const char* bound;
    const char* want;
  } cases[] = {
      {"a loopback address is changed", "127.0.0.1:8080", "http://127.0.0.1:8080/chat"},
      {"an IPv6 address loses its brackets", "[::1]:9000", "http://[::1]:9000/chat"},
      {"the IPv4 unspecified address is shown, which no browser opens", "0.0.0.0:8080", "http://127.0.0.1:8080/chat"},
      {"the IPv6 unspecified address is shown", "[::]:8080", "http://[::1]:8080/chat"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_url(c.bound, "/chat"), c.want) << c.fault;
}

TEST(UnifiedServer, AnswersHealthAndStatuszAndSurvivesABindFailure) {
  base::async::Runtime rt{2};
  UnifiedSetup setup;
  setup.listen = "127.0.0.1:0";
  setup.agent_processes = [] { return std::uint64_t{0}; };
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

// Health checks, idle eviction and the concurrency cap on a manual clock,
// against the scripted SDK server over stdio.
#include <gtest/gtest.h>

#include "mcp/tests/mcp/runtime_peer_support.hpp"

namespace velmar::mcp::mcp {
namespace {

using namespace std::chrono_literals;
using testing::count_method;
using testing::scripted_stdio;

class RuntimeHealthTest : public testing::RuntimeFixture {
 protected:
  RuntimeOptions options() override {
    auto o = RuntimeFixture::options();
    o.clock = &clock_;
    return o;
  }
  std::filesystem::path record(const std::string& name) { return home_.path() / (name + ".jsonl"); }
  // Waits until a task sleeps on the manual clock.
  void sleeping() {
    EXPECT_TRUE(test::eventually([&] { return clock_.pending() > 0; }, 5s)) << "nothing sleeps on the clock";
  }
  // Advances the manual clock by `by` and lets the woken tasks run.
  void advance(std::chrono::seconds by) {
    clock_.advance(by);
    std::this_thread::sleep_for(50ms);
  }

  base::time::ManualClock clock_;
};

TEST_F(RuntimeHealthTest, UnansweredPingsTripTheBreakerAndDisconnect) {
  // Catches: a failed ping not counted, the server left connected once the
  // breaker trips, the health check going on after its disconnect.
  testing::LogLines log("velmar=info,mcp.ping=warn");
  make(R"({"mcpServers":{"s":)" +
       scripted_stdio(record("s"), "hang-ping", R"(,"ping_interval_secs":30,"ping_timeout_secs":1)") + "}}");
  rt_.block_on(manager_->connect("s"));
  for (std::size_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE("ping " + std::to_string(i));
    EXPECT_EQ(status("s"), "connected");
    sleeping();
    advance(30s);
    ASSERT_TRUE(test::eventually([&] { return log.count("ping failed: ") == i; }));
  }
  ASSERT_TRUE(test::eventually([&] { return status("s") == "idle"; }));
  EXPECT_EQ(connect_error("s").rfind(R"(mcp server "s" circuit-breaker open — retry in )", 0), 0u);
  advance(30s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_method(record("s"), "ping"), 3) << "the health check outlived its disconnect";
  EXPECT_NE(log.matching("ping failed: ")[0].find("server=s"), std::string::npos);
}

TEST_F(RuntimeHealthTest, AnsweredPingResetsFailuresOthersRecorded) {
  // Catches: a good ping not closing the breaker, so two failed tool calls
  // and one late failure trip a healthy server.
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record("s"), "", R"(,"ping_interval_secs":30)") + "}}");
  rt_.block_on(manager_->connect("s"));
  manager_->breaker().record_failure("s");
  manager_->breaker().record_failure("s");
  sleeping();
  advance(30s);
  ASSERT_TRUE(test::eventually([&] { return count_method(record("s"), "ping") == 1; }));
  std::this_thread::sleep_for(100ms);
  manager_->breaker().record_failure("s");
  EXPECT_FALSE(manager_->breaker().is_tripped("s"));
}

TEST_F(RuntimeHealthTest, NoIntervalMeansNoPing) {
  // Catches: a health check started without ping_interval_secs, or for 0.
  for (const char* extra : {"", R"(,"ping_interval_secs":0)"}) {
    SCOPED_TRACE(extra);
    std::filesystem::remove(record("s"));
    make(R"({"mcpServers":{"s":)" + scripted_stdio(record("s"), "", extra) + "}}");
    rt_.block_on(manager_->connect("s"));
    advance(3600s);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_method(record("s"), "ping"), 0);
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

TEST_F(RuntimeHealthTest, IdleServersAreEvictedButNotOnesWithCallsInFlight) {
  // Catches: no sweep, a sweep that evicts a server in use, or one that
  // evicts before idle_ttl has passed.
  testing::LogLines log;
  make(R"({"idle_ttl_secs":600,"mcpServers":{"a":)" + scripted_stdio(record("a"), "") + R"(,"b":)" +
       scripted_stdio(record("b"), "") + "}}");
  manager_->start_eviction_loop();
  rt_.block_on(manager_->connect("a"));
  rt_.block_on(manager_->connect("b"));
  auto guard = rt_.block_on(manager_->begin_call("b"));
  sleeping();
  advance(540s);
  EXPECT_EQ(status("a"), "connected") << "evicted before idle_ttl";
  advance(120s);
  ASSERT_TRUE(test::eventually([&] { return status("a") == "idle"; }));
  EXPECT_EQ(status("b"), "connected");
  // The line follows the eviction.
  EXPECT_TRUE(test::eventually([&] { return log.count("evicting idle mcp server (idle_ttl elapsed) server=a") == 1; }));
  EXPECT_EQ(log.count("evicting idle mcp server (idle_ttl elapsed) server=b"), 0u);
  guard.reset();
  advance(60s);
  ASSERT_TRUE(test::eventually([&] { return status("b") == "idle"; }));
}

TEST_F(RuntimeHealthTest, EvictionsCheckAgainUnderTheLock) {
  // The sweep and the cap choose their victim under the read lock; between
  // that and the write lock a call may begin or the server may go down.
  using detail::TakeDown;
  struct Case {
    const char* fault;
    bool connected, busy;
    std::chrono::seconds idle_for;
    TakeDown why;
    bool taken;
  };
  const Case cases[] = {
      {"the cap evicts a server whose call began after it looked", true, true, 0s, TakeDown::CapEviction, false},
      {"the sweep evicts a server whose call began after it looked", true, true, 700s, TakeDown::IdleEviction, false},
      {"the sweep evicts a server used again after it looked", true, false, 100s, TakeDown::IdleEviction, false},
      {"an eviction counts a server that is already down", false, false, 700s, TakeDown::CapEviction, false},
      {"the cap waits for idle_ttl", true, false, 0s, TakeDown::CapEviction, true},
      {"the sweep spares a server idle long enough", true, false, 700s, TakeDown::IdleEviction, true},
      {"a disconnect spares a server in use", true, true, 0s, TakeDown::Always, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    make(R"({"idle_ttl_secs":600,"mcpServers":{"a":)" + scripted_stdio(record("a"), "") + "}}");
    if (c.connected) rt_.block_on(manager_->connect("a"));
    std::optional<CallGuard> guard;
    if (c.busy) guard = rt_.block_on(manager_->begin_call("a"));
    const auto now = clock_.now_steady() + c.idle_for;
    EXPECT_EQ(rt_.block_on(detail::take_down(*manager_, "a", c.why, now)), c.taken);
    EXPECT_EQ(status("a"), c.taken || !c.connected ? "idle" : "connected");
    guard.reset();
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

TEST_F(RuntimeHealthTest, NoEvictionWhenIdleTtlIsZero) {
  make(R"({"idle_ttl_secs":0,"mcpServers":{"a":)" + scripted_stdio(record("a"), "") + "}}");
  manager_->start_eviction_loop();
  rt_.block_on(manager_->connect("a"));
  advance(100000s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status("a"), "connected");
}

TEST_F(RuntimeHealthTest, CapEvictsTheLeastRecentlyUsedIdleServer) {
  struct Case {
    const char* fault;
    bool a_busy, b_busy;
    const char* a, *b, *c;  // statuses after connecting c
  };
  const Case cases[] = {
      {"the cap not kept, or the wrong server evicted", false, false, "idle", "connected", "connected"},
      {"a server in use evicted", false, true, "idle", "connected", "connected"},
      {"a server in use evicted to keep the cap", true, true, "connected", "connected", "connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    testing::LogLines log;
    make(R"({"max_concurrent_servers":2,"mcpServers":{"a":)" + scripted_stdio(record("a"), "") + R"(,"b":)" +
         scripted_stdio(record("b"), "") + R"(,"c":)" + scripted_stdio(record("c"), "") + "}}");
    rt_.block_on(manager_->connect("a"));
    advance(1s);
    rt_.block_on(manager_->connect("b"));
    std::optional<CallGuard> ga, gb;
    if (c.a_busy) ga = rt_.block_on(manager_->begin_call("a"));
    if (c.b_busy) gb = rt_.block_on(manager_->begin_call("b"));
    rt_.block_on(manager_->connect("c"));
    EXPECT_EQ(status("a"), c.a);
    EXPECT_EQ(status("b"), c.b);
    EXPECT_EQ(status("c"), c.c);
    const auto evictions = log.count("evicting LRU mcp server to honor concurrency cap");
    EXPECT_EQ(evictions, std::string(c.a) == "idle" ? 1u : 0u);
    ga.reset();
    gb.reset();
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

}  // namespace
}  // namespace velmar::mcp::mcp

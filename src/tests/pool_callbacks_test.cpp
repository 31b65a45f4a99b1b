// The gateway side's callbacks and request workers over a real session pool
// without agents: what they answer for unknown sessions, the trust gate, and
// the cancel queue's folding of repeated keys.
#include "src/pool_callbacks.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "core/src/adapter/router.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;

struct PoolFixture : ::testing::Test {
  base::async::Runtime rt{2};
  test::TempDir home;
  std::shared_ptr<core::acp::SessionPool> pool;
  std::shared_ptr<core::adapter::AdapterRouter> router;

  PoolFixture() {
    core::config::AgentConfig agent;
    agent.command = "/bin/false";
    agent.working_dir = home.path().string();
    pool = std::make_shared<core::acp::SessionPool>(
        rt.executor(), core::acp::PoolSettings::from_config(agent, core::config::PoolConfig{}, home.path()));
    router = std::make_shared<core::adapter::AdapterRouter>(pool, core::config::ReactionsConfig{},
                                                            core::config::TableMode::Code, 1800, 30,
                                                            core::config::StringMap{}, home.path().string());
    core::trust::PlatformTrustConfigs trust;
    trust.insert("acp", core::trust::TrustConfig(true, {}, false, false, {"alice"}));
    router->with_trust(std::move(trust));
  }
};

TEST_F(PoolFixture, CallbacksAnswerForSessionsThePoolDoesNotHold) {
  auto cb = make_pool_callbacks(rt.executor(), pool, router);
  auto snap = rt.block_on(cb.pool_execution_snapshot("never-seen"));
  EXPECT_EQ(snap, (boost::json::object{{"state", "dormant"}}));
  EXPECT_TRUE(rt.block_on(cb.pool_session_ids()).empty());
  auto cancelled = rt.block_on(cb.pool_cancel_session("sess_0123456789abcdef"));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->rfind("no session for thread acp:#", 0), 0u) << *cancelled;
  EXPECT_EQ(cancelled->find("0123456789abcdef"), std::string::npos) << "the raw id must not show";
  auto refreshed = rt.block_on(cb.pool_refresh_credentials("x", boost::json::value(nullptr), boost::json::value("new")));
  EXPECT_EQ(refreshed, "No session to refresh");
  cb.pool_cleanup_idle();  // returns at once; the sweep runs on its own
  EXPECT_NO_THROW(rt.block_on(cb.pool_stop_session("never-seen"))) << "a session the pool does not hold stops nothing";

  // The gate never treats a request as a direct message.
  EXPECT_TRUE(cb.trust_gate("acp", "alice", "any"));
  EXPECT_FALSE(cb.trust_gate("acp", "bob", "any"));
}

TEST_F(PoolFixture, WorkersAnswerOrSkipAsTheirRequestersNeed) {
  base::async::TaskSet workers(rt.executor());
  auto q = start_pool_workers(workers, pool);
  // A configuration request for a session that is not running.
  auto reply = std::make_shared<base::async::Oneshot<RpcResult>>();
  ASSERT_EQ(q.pool_config_tx->try_send(AcpPoolConfigRequest{"acp:none", std::nullopt, std::nullopt, reply}),
            base::async::TrySendResult::Sent);
  auto got = rt.block_on(base::async::with_timeout(reply->receive(), 5s));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<core::acp::RpcFailure>(*got));
  EXPECT_EQ(std::get<core::acp::RpcFailure>(*got),
            (core::acp::RpcFailure{-32004, "Session is not running; send a message to resume it"}));

  // Liveness of an unknown key.
  auto alive = std::make_shared<base::async::Oneshot<bool>>();
  ASSERT_EQ(q.pool_alive_tx->try_send(AliveRequest{"acp:none", alive}), base::async::TrySendResult::Sent);
  EXPECT_EQ(rt.block_on(base::async::with_timeout(alive->receive(), 5s)), false);

  // A reset of an unknown key is silently nothing; the worker goes on.
  q.pool_reset_tx->send("acp:none");
  auto alive2 = std::make_shared<base::async::Oneshot<bool>>();
  ASSERT_EQ(q.pool_alive_tx->try_send(AliveRequest{"acp:none", alive2}), base::async::TrySendResult::Sent);
  EXPECT_EQ(rt.block_on(base::async::with_timeout(alive2->receive(), 5s)), false);
}

// Shutdown aborts and joins the set the workers belong to: after that no
// worker holds the pool, so the pool and what holds it are freed at exit.
TEST_F(PoolFixture, AbortingTheWorkerSetEndsEveryWorker) {
  const auto holders_before = pool.use_count();
  base::async::TaskSet workers(rt.executor());
  auto q = start_pool_workers(workers, pool);
  EXPECT_EQ(workers.size_approx(), 5u);
  EXPECT_GT(pool.use_count(), holders_before);
  workers.abort();
  rt.block_on(base::async::with_timeout(workers.join(), 5s));
  EXPECT_EQ(pool.use_count(), holders_before) << "a worker still holds the pool";
}

TEST(AcpPoolCancel, RepeatedKeysFoldAndNotificationsAreKept) {
  base::async::Runtime rt{1};
  auto [tx, rx] = AcpPoolCancel::create();
  tx->send("acp:a");
  tx->send("acp:a");
  tx->send("acp:b");
  // The notifications came before the wait: it returns at once.
  rt.block_on(base::async::with_timeout(rx->notified(), 1s));
  // Both handles share the signal: the sender's handle may wait as well.
  rt.block_on(base::async::with_timeout(tx->notified(), 1s));
  auto keys = rx->drain();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"acp:a", "acp:b"}));
  EXPECT_TRUE(rx->drain().empty());
}

}  // namespace
}  // namespace velmar::app

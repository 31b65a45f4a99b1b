// The long connection among the platform's start-up tasks: started in the
// long-connection mode only, and ended by the platform's stop watch.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gateway/src/adapters/feishu/registration.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class FeishuWsStart : public FeishuFixture {};

TEST_F(FeishuWsStart, TheTaskRunsInLongConnectionModeOnlyAndEndsOnTheStopWatch) {
  struct Case {
    const char* fault;
    ConnectionMode mode;
    bool spawned;
  };
  const std::vector<Case> cases = {
      {"the long connection not started in its mode", ConnectionMode::WebSocket, true},
      {"the long connection started in webhook mode", ConnectionMode::Webhook, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    auto cfg = test_config();
    cfg.connection_mode = c.mode;
    auto st = std::make_shared<lib::AppState>();
    st->feishu = adapter(cfg);
    base::async::Watch<bool> shutdown(false);
    // The registration gets a shutdown subscription too, but this watch never turns. The tasks
    // must end through the stop watch that start_tasks returns.
    lib::TaskInputs in{rt.executor(), st, shutdown.subscribe(), ""};
    const auto reg = feishu_registration();
    auto tasks = rt.block_on(reg.start_tasks(std::move(in)));
    // Both members are expected in webhook mode as well, where no long connection is spawned, so
    // the shutdown steps below are the same for both cases.
    ASSERT_TRUE(tasks.stop && tasks.tasks);
    EXPECT_EQ(logs.has("unified: feishu websocket task spawned"), c.spawned) << logs.all();
    if (c.spawned) {
      // The fake has no address service: the attempt fails and the task waits.
      const auto until = std::chrono::steady_clock::now() + 5s;
      // The task logs from the runtime while this thread polls, so the line is awaited for up to 5
      // s.
      while (!logs.has("feishu websocket error, reconnecting...") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(logs.has("feishu websocket error, reconnecting...")) << logs.all();
      EXPECT_TRUE(logs.has("/callback/ws/endpoint") || logs.has("feishu ws endpoint")) << logs.all();
    }
    tasks.stop->send(true);
    // Drops this side's hold on the watch after the value is sent and before the join, so the
    // tasks must end without it being kept here.
    tasks.stop.reset();
    rt.block_on(base::async::with_timeout(tasks.tasks->join(), 5s));
    // The join returning is not enough: the group must also hold no task any more.
    EXPECT_EQ(tasks.tasks->size_approx(), 0U) << "a task outlived the stop watch";
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

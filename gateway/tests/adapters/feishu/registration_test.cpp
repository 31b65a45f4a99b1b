/*
 * Exercises what feishu_registration returns: building the adapter from environment variables or a
 * config section, mounting the webhook route and starting the background tasks. These operations
 * meet in one AppState, whose feishu pointer holds the adapter; it has to be set before a route or
 * task can use it, and it stays null when the credentials are incomplete. The route test talks to
 * a real HTTP server on loopback. The task tests count what start_tasks spawned and, where
 * something runs, end it through the returned stop watch and a bounded join.
 */
#include "gateway/src/adapters/feishu/registration.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>

#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "core/src/config/config.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

TEST(FeishuRegistration, FromTheEnvironmentAndFromTheSection) {
  base::async::Runtime rt{1};
  const auto reg = feishu_registration();
  // Created before the first adapter, so the checks for leaked secrets below cover both ways of
  // configuring it.
  LogLines logs;
  // The encrypt key is left out on purpose: the verification token is then the only webhook
  // credential when l1_authenticated is asked the first time.
  velmar::test::ScopedEnv id("FEISHU_APP_ID", "env-app"), secret("FEISHU_APP_SECRET", "env-secret"),
      key("FEISHU_ENCRYPT_KEY", std::nullopt), token("FEISHU_VERIFICATION_TOKEN", "env-token"),
      path("FEISHU_WEBHOOK_PATH", "/env/path");
  lib::AppState s;
  reg.from_env(s, rt.executor());
  ASSERT_TRUE(s.feishu);
  EXPECT_EQ(s.feishu->config().app_id, "env-app");
  EXPECT_EQ(reg.route_path(s), "/env/path");
  EXPECT_FALSE(reg.l1_authenticated(s)) << "a verification token alone counts as authenticated";

  core::config::Config cfg;
  cfg.feishu = core::config::FeishuConfig{};
  cfg.feishu->app_id = "section-app";
  cfg.feishu->encrypt_key = base::log::Secret("section-key");
  cfg.feishu->allowed_users = std::vector<std::string>{"ou_a", " ou_b"};
  // Without this reset the assertion after apply_config could be met by the adapter left over from
  // the environment.
  s.feishu.reset();
  reg.apply_config(s, rt.executor(), cfg);
  ASSERT_TRUE(s.feishu);
  EXPECT_EQ(s.feishu->config().app_id, "section-app");
  EXPECT_EQ(s.feishu->config().app_secret.expose(), "env-secret") << "the section's missing key from the environment";
  // The section lists " ou_b" with a leading space; the adapter must hold it trimmed, or that user
  // would not match.
  EXPECT_EQ(s.feishu->config().allowed_users, (std::vector<std::string>{"ou_a", "ou_b"}));
  // The section brings an encrypt key, which the environment half lacked, and that turns the
  // answer to true.
  EXPECT_TRUE(reg.l1_authenticated(s));
  EXPECT_FALSE(logs.has("section-key"));
  EXPECT_FALSE(logs.has("env-secret"));
  EXPECT_FALSE(logs.has("env-token"));

  // Overrides the variable a second time in the same scope. Locals are destroyed in reverse order,
  // so this override is undone before the earlier one.
  velmar::test::ScopedEnv no_secret("FEISHU_APP_SECRET", std::nullopt);
  // The section still has no app_secret and the variable is now gone, so no adapter is built. The
  // two last checks then run on a null feishu pointer and expect false and an empty path.
  s.feishu.reset();
  reg.apply_config(s, rt.executor(), cfg);
  EXPECT_FALSE(s.feishu) << "an adapter without a secret";
  EXPECT_TRUE(logs.has("FEISHU_APP_ID set but FEISHU_APP_SECRET is empty"));
  EXPECT_FALSE(reg.l1_authenticated(s));
  EXPECT_EQ(reg.route_path(s), "");
}

class FeishuRegistrationRoute : public FeishuFixture {};

TEST_F(FeishuRegistrationRoute, TheRouteAnswers503OnceShuttingDownAndRefusesOtherMethods) {
  auto st = std::make_shared<lib::AppState>();
  auto cfg = test_config();
  // Must equal the token in the challenge bodies sent below.
  cfg.verification_token = Secret("vt");
  st->feishu = adapter(cfg);
  // The flag is shared through the state, so a change made after the route is mounted reaches
  // later requests.
  st->shutting_down = std::make_shared<std::atomic<bool>>(false);
  base::http::Router router;
  lib::RouteInputs in;
  in.state = st;
  feishu_registration().mount_routes(router, in);
  base::http::Server server(rt.executor(), std::move(router));
  // Port 0 lets the system pick a free port; send reads the real one back from server.port().
  rt.block_on(server.bind(base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  base::http::Client client(rt.executor());
  auto send = [&](std::string method, std::string body) {
    base::http::Request req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/webhook/feishu";
    req.body = std::move(body);
    return rt.block_on(client.fetch(std::move(req)));
  };
  auto r = send("POST", R"({"challenge":"c1","token":"vt"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"challenge":"c1"})");
  EXPECT_EQ(send("GET", "").status, 405);
  // 2,097,153 is 2 x 1,048,576 + 1, one byte more than 2 MiB.
  EXPECT_EQ(send("POST", std::string(2'097'153, ' ')).status, 413) << "past the server's own limit";
  st->shutting_down->store(true);
  // The same body was answered with 200 above, so the flag alone accounts for the 503.
  r = send("POST", R"({"challenge":"c1","token":"vt"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "shutting down");
  rt.block_on(server.stop());
}

TEST_F(FeishuRegistrationRoute, StartupWaitsForTheIdentityWithinItsLimitThenRetries) {
  LogLines logs;
  // The bot lookup is scripted to stall, so the wait set below is what ends it.
  fake().script(boost::json::object{{"bot", boost::json::array{"stall"}}});
  auto o = options();
  o.timings.identity_wait = 300ms;
  auto st = std::make_shared<lib::AppState>();
  auto cfg = test_config();
  cfg.connection_mode = ConnectionMode::Webhook;  // no long connection among the tasks
  cfg.card_streaming_mode = StreamingMode::Off;    // nor the card reaper
  st->feishu = std::make_shared<FeishuAdapter>(cfg, rt.executor(), o);
  // Nothing is sent on this watch in the test; the tasks are ended through the stop watch that
  // start_tasks hands back.
  base::async::Watch<bool> shutdown(false);
  lib::TaskInputs in{rt.executor(), st, shutdown.subscribe(), ""};
  const auto start = std::chrono::steady_clock::now();
  const auto reg = feishu_registration();
  auto tasks = rt.block_on(reg.start_tasks(std::move(in)));
  // Ten times the 300 ms wait: loose enough for a slow machine, yet it fails if start-up hangs on
  // the stalled lookup.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(logs.has("unified: feishu bot identity resolution timed out; continuing without bot identity")) << logs.all();
  ASSERT_TRUE(tasks.stop && tasks.tasks);
  // The long connection and the card reaper are configured away, so the one task left is the
  // identity retry.
  EXPECT_EQ(tasks.tasks->size_approx(), 1u) << "no retry task while the identity is unknown";
  // The token refresh of the abandoned lookup released the cache's lock.
  EXPECT_EQ(rt.block_on([&]() -> boost::asio::awaitable<std::string> {
              co_return (co_await st->feishu->get_token()).expose();
            }()),
            "t-1");
  tasks.stop->send(true);
  // The time limit turns a task that ignores the stop into a failure after 5 s instead of a hung
  // test program.
  rt.block_on(base::async::with_timeout(tasks.tasks->join(), 5s));
  EXPECT_EQ(tasks.tasks->size_approx(), 0u);
}

TEST_F(FeishuRegistrationRoute, AResolvedIdentityNeedsNoRetry) {
  LogLines logs;
  auto st = std::make_shared<lib::AppState>();
  auto cfg = test_config();
  cfg.connection_mode = ConnectionMode::Webhook;  // no long connection among the tasks
  cfg.card_streaming_mode = StreamingMode::Off;    // nor the card reaper
  st->feishu = adapter(cfg);
  base::async::Watch<bool> shutdown(false);
  lib::TaskInputs in{rt.executor(), st, shutdown.subscribe(), ""};
  const auto reg = feishu_registration();
  auto tasks = rt.block_on(reg.start_tasks(std::move(in)));
  EXPECT_TRUE(logs.has("feishu bot identity resolved bot_open_id=ou_bot")) << logs.all();
  ASSERT_TRUE(tasks.tasks);
  // The mode settings are those of the timeout test, which counted one task; the difference is
  // that the lookup succeeded here.
  EXPECT_EQ(tasks.tasks->size_approx(), 0u);
}

TEST_F(FeishuRegistrationRoute, TheCardReaperRunsUnlessStreamingIsOffAndEndsAtTheStopWatch) {
  // State, log capture and tasks are new in each round, so a log line from one mode cannot satisfy
  // the check of the next.
  for (auto mode : {StreamingMode::Auto, StreamingMode::Card, StreamingMode::Off}) {
    SCOPED_TRACE(static_cast<int>(mode));
    LogLines logs;
    auto st = std::make_shared<lib::AppState>();
    auto cfg = test_config();
    cfg.connection_mode = ConnectionMode::Webhook;
    cfg.card_streaming_mode = mode;
    auto o = options();
    // On the real clock the reaper's waits elapse without the test having to advance time.
    o.clock = &base::time::real_clock();
    st->feishu = std::make_shared<FeishuAdapter>(cfg, rt.executor(), o);
    base::async::Watch<bool> shutdown(false);
    lib::TaskInputs in{rt.executor(), st, shutdown.subscribe(), ""};
    const auto reg = feishu_registration();
    auto tasks = rt.block_on(reg.start_tasks(std::move(in)));
    const bool reaper = mode != StreamingMode::Off;
    EXPECT_EQ(logs.has("unified: feishu card-streaming idle reaper started"), reaper);
    EXPECT_FALSE(logs.has("unified: feishu websocket task spawned")) << "a long connection in webhook mode";
    EXPECT_EQ(tasks.tasks->size_approx(), reaper ? 1u : 0u);
    tasks.stop->send(true);
    // Drops the test's handle on the sending side right after the send; the tasks must still see
    // the stop and finish.
    tasks.stop.reset();
    EXPECT_NO_THROW(rt.block_on(base::async::with_timeout(tasks.tasks->join(), 5s))) << "a task outlived the stop watch";
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

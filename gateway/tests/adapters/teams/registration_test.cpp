#include "gateway/src/adapters/teams/registration.hpp"

#include <gtest/gtest.h>

#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "core/src/config/config.hpp"
#include "gateway/tests/adapters/teams/teams_fixture.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

TEST(TeamsRegistration, FromTheEnvironmentAndFromTheSection) {
  base::async::Runtime rt{1};
  const auto reg = teams_registration();
  {
    LogLines logs;
    velmar::test::ScopedEnv id("TEAMS_APP_ID", "env-app"), secret("TEAMS_APP_SECRET", "env-secret"),
        tenants("TEAMS_ALLOWED_TENANTS", "t1"), oauth("TEAMS_OAUTH_ENDPOINT", std::nullopt);
    lib::AppState s;
    reg.from_env(s, rt.executor());
    ASSERT_TRUE(s.teams);
    EXPECT_EQ(s.teams->config().app_id, "env-app");
    EXPECT_TRUE(logs.has("INFO velmar_gateway: teams adapter configured"));

    // A [teams] section replaces the variables as a whole; its tenant entries
    // are joined and split again, and an empty endpoint falls back.
    core::config::Config cfg;
    cfg.teams = core::config::TeamsConfig{};
    cfg.teams->app_id = "section-app";
    cfg.teams->app_secret = base::log::Secret("section-secret");
    cfg.teams->allowed_tenants = std::vector<std::string>{"a, b", " c", ""};
    cfg.teams->oauth_endpoint = "";
    s.teams.reset();
    reg.apply_config(s, rt.executor(), cfg);
    ASSERT_TRUE(s.teams);
    EXPECT_EQ(s.teams->config().app_id, "section-app");
    EXPECT_EQ(s.teams->config().app_secret.expose(), "section-secret");
    EXPECT_EQ(s.teams->config().allowed_tenants, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.teams->config().oauth_endpoint, core::config::kTeamsDefaultOauthEndpoint);
    EXPECT_FALSE(logs.has("section-secret"));
  }
  {
    velmar::test::ScopedEnv id("TEAMS_APP_ID", std::nullopt), secret("TEAMS_APP_SECRET", std::nullopt);
    lib::AppState s;
    reg.from_env(s, rt.executor());
    EXPECT_FALSE(s.teams) << "an adapter without settings";
    core::config::Config cfg;
    cfg.teams = core::config::TeamsConfig{};
    cfg.teams->app_id = "section-app";  // no secret anywhere
    reg.apply_config(s, rt.executor(), cfg);
    EXPECT_FALSE(s.teams) << "an adapter without a secret";
  }
}

TEST(TeamsRegistration, TheRouteRefusesOnceShuttingDownAndBodiesThatAreNotUtf8) {
  base::async::Runtime rt{2};
  auto st = std::make_shared<lib::AppState>();
  TeamsConfig c;
  c.app_id = "app";
  st->teams = std::make_shared<TeamsAdapter>(std::move(c), rt.executor());
  st->teams_conversations = std::make_shared<lib::TeamsConversations>();
  st->shutting_down = std::make_shared<std::atomic<bool>>(false);
  base::http::Router router;
  lib::RouteInputs in;
  in.state = st;
  teams_registration().mount_routes(router, in);
  base::http::Server server(rt.executor(), std::move(router));
  rt.block_on(server.bind(base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  base::http::Client client(rt.executor());
  auto post = [&](std::string body) {
    base::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/webhook/teams";
    req.body = std::move(body);
    return rt.block_on(client.fetch(std::move(req)));
  };
  const auto bad = post("{\"type\":\"message\",\"text\":\"\xc3\x28\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "");
  EXPECT_EQ(post("{}").status, 401) << "the handler did not run";
  st->shutting_down->store(true);
  const auto late = post("{}");
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.body, "shutting down");
  rt.block_on(server.stop(std::chrono::milliseconds(200)));
}

}  // namespace
}  // namespace velmar::gateway::adapters::teams

// The shipped `velmar run` with Teams from the TEAMS_ variables and the
// Bot Framework's default endpoints, reached through HTTPS_PROXY (the CONNECT
// proxy serves login.botframework.com, login.microsoftonline.com and
// smba.trafficmanager.net with certificates of the test CA and hands the
// streams to the Node fake of the Bot Framework), trusted through
// SSL_CERT_FILE. The webhook answers 413, 401, 400, 401, 403 and 400 (a body
// that is not UTF-8) as it should, 200 to a valid activity, whose text
// reaches the scripted agent; the answer goes to the encoded conversation
// path with the inbound activity as "replyToId" after one token request, and
// a streamed answer posts no partial texts; SIGTERM ends the run with 0.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/http/client.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "src/tests/loopback_netns.hpp"
#include "src/tests/running_program.hpp"
#include "src/tests/webhook_run.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/tls.hpp"
#include "test/support/tls_proxy.hpp"

namespace velmar::app {
namespace {

using namespace std::chrono_literals;
using gateway::adapters::test_fakes::FakeService;
using gateway::adapters::test_fakes::requests_to;
using testing::RunningProgram;

constexpr std::string_view kTeamsAppId = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kTeamsServiceUrl = "https://smba.trafficmanager.net/amer/";

// A POST to the Teams route: every answer is a bare status.
int teams_post(RunningProgram& p, std::vector<base::http::Header> headers, std::string body) {
  const auto answer = testing::post_json(p, "/webhook/teams", std::move(headers), std::move(body));
  EXPECT_EQ(answer.body, "");
  return answer.status;
}

TEST(RunTeams, ValidatesActivitiesAndRepliesThroughTheConnector) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  if (testing::ran_in_loopback_namespace()) return;
  FakeService bf("teams/fake_teams.mjs");
  ASSERT_TRUE(bf.up());
  auto proxy =
      testing::proxy_to(bf.port(), {"login.botframework.com", "login.microsoftonline.com", "smba.trafficmanager.net"});

  RunningProgram program;
  const auto& home = program.home();
  test::write_file(home / "agent.json",
                   testing::streamed_agent_script((home / "agent.dump").string(), {"teams ", "answer"}, 2000));
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" +
                                             (home / "agent.json").string() + "\"]\nworking_dir = \"" +
                                             home.path().string() + "\"\n");
  testing::Env env{{"TEAMS_APP_ID", std::string(kTeamsAppId)},
                   {"TEAMS_APP_SECRET", "teams-app-secret-value"},
                   {"TEAMS_ALLOWED_TENANTS", "tenant-1"},
                   {"TEAMS_ALLOWED_USERS", "29:user"}};
  for (auto& e : testing::outside_through(*proxy)) env.push_back(std::move(e));
  program.start((home / "config.toml").string(), std::move(env));
  ASSERT_TRUE(program.healthy()) << program.log();
  EXPECT_NE(program.log().find("INFO velmar_gateway: teams adapter configured"), std::string::npos);
  EXPECT_NE(program.log().find("unified: teams adapter enabled path=/webhook/teams"), std::string::npos);

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  boost::json::object claims{{"serviceurl", kTeamsServiceUrl}, {"nbf", now - 5}, {"exp", now + 600},
                             {"iss", "https://api.botframework.com"}, {"aud", kTeamsAppId}};
  const std::string token = bf.mint(boost::json::object{{"claims", claims}});
  const std::vector<base::http::Header> bearer{{"Authorization", "Bearer " + token}};
  auto activity = [](std::string tenant) {
    return boost::json::serialize(boost::json::object{
        {"type", "message"},
        {"id", "1712345678901"},
        {"channelId", "msteams"},
        {"serviceUrl", kTeamsServiceUrl},
        {"from", boost::json::object{{"id", "29:user"}, {"name", "Ann Lee"}}},
        {"conversation", boost::json::object{{"id", "a:1;messageid=2"}, {"tenantId", tenant}}},
        {"text", "hello from teams"}});
  };

  EXPECT_EQ(teams_post(program, bearer, std::string(262145, ' ')), 413);
  EXPECT_EQ(teams_post(program, {}, activity("tenant-1")), 401);
  EXPECT_EQ(teams_post(program, bearer, "{\"type\":"), 400);
  EXPECT_EQ(teams_post(program, {{"Authorization", "Bearer x.y.z"}}, activity("tenant-1")), 401);
  EXPECT_EQ(teams_post(program, bearer, activity("tenant-2")), 403);
  EXPECT_EQ(teams_post(program, bearer, "{\"type\":\"message\",\"text\":\"\xff\"}"), 400);
  for (const char* line : {"teams webhook body too large size=262145", "teams webhook: missing authorization header",
                           "teams: invalid activity JSON", "teams JWT validation failed",
                           "teams: tenant not in allowlist tenant=tenant-2"}) {
    EXPECT_TRUE(test::eventually([&] { return program.log().find(line) != std::string::npos; })) << line;
  }

  EXPECT_EQ(teams_post(program, bearer, activity("tenant-1")), 200);
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& r : bf.requests())
          if (std::string_view(r.at("target").as_string()).ends_with("/activities")) return true;
        return false;
      },
      60s))
      << program.log();
  EXPECT_NE(test::read_file(home / "agent.dump").find("hello from teams"), std::string::npos);
  std::this_thread::sleep_for(1s);  // any partial text the stream would still post
  const auto all = bf.requests();
  std::vector<boost::json::object> posts;
  for (const auto& r : all)
    if (std::string_view(r.at("target").as_string()).ends_with("/activities")) posts.push_back(r.as_object());
  ASSERT_EQ(posts.size(), 1u) << "partial texts posted";
  EXPECT_EQ(posts[0].at("host"), "smba.trafficmanager.net");
  EXPECT_EQ(posts[0].at("target"), "/amer/v3/conversations/a%3A1%3Bmessageid%3D2/activities");
  const auto body = boost::json::parse(std::string(posts[0].at("body").as_string())).as_object();
  EXPECT_EQ(body.at("replyToId"), "1712345678901");
  EXPECT_EQ(body.at("text"), "teams answer");
  EXPECT_EQ(std::string(body.at("from").at("id").as_string()), kTeamsAppId);
  EXPECT_EQ(requests_to(all, "POST", "/botframework.com/oauth2/v2.0/token").size(), 1u);
  EXPECT_EQ(requests_to(all, "GET", "/v1/.well-known/openidconfiguration").size(), 1u);

  const std::string log = program.log();
  EXPECT_EQ(log.find("teams-app-secret-value"), std::string::npos);
  EXPECT_EQ(log.find("bf-token-"), std::string::npos);
}

}  // namespace
}  // namespace velmar::app

// What the Teams tests share: the fake of the Bot Framework (one per test
// program), adapters pointed at it, tokens minted by jose on the fake.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "gateway/src/adapters/teams/config.hpp"
#include "gateway/tests/adapters/fake_service.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"

namespace velmar::gateway::adapters::teams {

using test_fakes::FakeService;
using test_fakes::LogLines;

// The fake is built on the first call and then shared by the whole test program, so scripts, keys
// and logged requests outlive a single test unless they are reset.
inline FakeService& teams_fake() {
  static FakeService fake("teams/fake_teams.mjs");
  return fake;
}

inline constexpr std::string_view kAppId = "11111111-2222-3333-4444-555555555555";
inline constexpr std::string_view kServiceUrl = "https://smba.trafficmanager.net/amer/";

class TeamsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to come first, because the two calls below talk to the fake and need it running.
    VELMAR_REQUIRE_PEER(teams_fake().up(), "the Bot Framework fake (node test/peers/teams) is not available");
    teams_fake().reset();
    // The list must hold the channelId that activity_json() sends, or the default token would be
    // refused at the endorsement check.
    teams_fake().call("/__endorsements", boost::json::object{{"list", boost::json::array{"msteams"}}});
  }

  FakeService& fake() { return teams_fake(); }

  // Whole seconds from the manual clock the adapter also reads, so an offset given to claims()
  // stays exact however long a test runs.
  std::int64_t now() const {
    return std::chrono::floor<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  }

  TeamsConfig config(std::vector<std::string> tenants = {}) {
    TeamsConfig c;
    c.app_id = std::string(kAppId);
    c.app_secret = base::log::Secret("s3cret-app-value");
    c.oauth_endpoint = fake().base() + "/botframework.com/oauth2/v2.0/token";
    c.openid_metadata = fake().base() + "/v1/.well-known/openidconfiguration";
    c.allowed_tenants = std::move(tenants);
    return c;
  }

  std::shared_ptr<TeamsAdapter> adapter(std::vector<std::string> tenants = {}) {
    TeamsOptions o;
    // The adapter keeps a pointer to the fixture's clock, so it must not be used after the fixture
    // is gone.
    o.clock = &clock;
    o.timings.key_fetch_timeout = std::chrono::seconds(2);
    o.timings.request_timeout = std::chrono::seconds(5);
    o.timings.connect_timeout = std::chrono::seconds(5);
    return std::make_shared<TeamsAdapter>(config(std::move(tenants)), rt.executor(), std::move(o));
  }

  // A negative exp_offset gives a token that has already expired: claims(-61) ran out 61 seconds
  // before now().
  boost::json::object claims(std::int64_t exp_offset = 600, std::string_view service_url = kServiceUrl) {
    return boost::json::object{{"serviceurl", service_url}, {"nbf", now() - 10},  {"exp", now() + exp_offset},
                               {"iss", "https://api.botframework.com"}, {"aud", kAppId}};
  }
  // Entries of extra such as "alg", "kid" or "key" travel beside the claims and steer the signing.
  // A "claims" entry in extra would be overwritten.
  std::string mint(boost::json::object claims, boost::json::object extra = {}) {
    extra["claims"] = std::move(claims);
    return fake().mint(extra);
  }

  // The defaults agree with claims() on the service URL, so the pair validates unless a test
  // changes one side.
  static std::string activity_json(std::string_view text = "hello", std::string_view service_url = kServiceUrl) {
    boost::json::object a{{"type", "message"},
                          {"id", "1712345678901"},
                          {"channelId", "msteams"},
                          {"serviceUrl", service_url},
                          {"from", boost::json::object{{"id", "29:user"}, {"name", "Ann Lee"}}},
                          {"conversation", boost::json::object{{"id", "a:1;messageid=2"},
                                                               {"conversationType", "personal"},
                                                               {"tenantId", "tenant-1"}}},
                          {"text", text}};
    return boost::json::serialize(a);
  }

  base::async::Runtime rt{2};
  // Starts at the real time because the fake is a separate process that cannot see this clock.
  base::time::ManualClock clock{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
};

}  // namespace velmar::gateway::adapters::teams

#include "gateway/src/adapters/teams/config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/async/runtime.hpp"
#include "gateway/src/adapters/teams/records.hpp"
#include "gateway/src/records/reader.hpp"
#include "test/support/env.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

TEST(TeamsConfigReader, AsksItsKeysInOrderAndBuildsTheSettings) {
  std::vector<std::string> asked;
  std::map<std::string, std::string, std::less<>> values = {{"TEAMS_APP_ID", "app"},
                                                             {"TEAMS_APP_SECRET", "sec"},
                                                             {"TEAMS_OAUTH_ENDPOINT", ""},
                                                             {"TEAMS_ALLOWED_TENANTS", " t1 ,, t2 ,\u00a0,"}};
  auto lookup = [&](std::string_view key) -> std::optional<std::string> {
    asked.emplace_back(key);
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const auto c = TeamsConfig::from_reader(lookup);
  ASSERT_TRUE(c);
  EXPECT_EQ(asked, (std::vector<std::string>{"TEAMS_APP_ID", "TEAMS_APP_SECRET", "TEAMS_OAUTH_ENDPOINT",
                                             "TEAMS_OPENID_METADATA", "TEAMS_ALLOWED_TENANTS"}));
  EXPECT_EQ(c->app_id, "app");
  EXPECT_EQ(c->app_secret.expose(), "sec");
  EXPECT_EQ(c->oauth_endpoint, "") << "a present empty endpoint replaced by the default";
  EXPECT_EQ(c->openid_metadata, "https://login.botframework.com/v1/.well-known/openidconfiguration");
  EXPECT_EQ(c->allowed_tenants, (std::vector<std::string>{"t1", "t2"}));
}

TEST(TeamsConfigReader, TheEnvironmentPathAndItsMissingSettings) {
  struct Case {
    const char* fault;
    std::optional<std::string> app_id, secret, tenants;
    bool built;
    std::vector<std::string> want_tenants;
  };
  const std::vector<Case> cases = {
      {"empty credentials taken as missing", "", "", std::nullopt, true, {}},
      {"an adapter built without a secret", "app", std::nullopt, std::nullopt, false, {}},
      {"an adapter built without an app id", std::nullopt, "sec", std::nullopt, false, {}},
      {"commas and blanks taken as tenants", "a", "s", " , ,", true, {}},
      {"duplicates dropped or order changed", "a", "s", "b,a,b", true, {"b", "a", "b"}},
      {"a value that is not UTF-8 taken", "a", "s", "t1,\xff", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    velmar::test::ScopedEnv id("TEAMS_APP_ID", c.app_id), secret("TEAMS_APP_SECRET", c.secret),
        tenants("TEAMS_ALLOWED_TENANTS", c.tenants), oauth("TEAMS_OAUTH_ENDPOINT", std::nullopt),
        openid("TEAMS_OPENID_METADATA", std::nullopt);
    const auto cfg = TeamsConfig::from_env();
    ASSERT_EQ(cfg.has_value(), c.built);
    if (!cfg) continue;
    EXPECT_EQ(cfg->allowed_tenants, c.want_tenants);
    EXPECT_EQ(cfg->oauth_endpoint, "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token");
  }
}

TEST(TeamsConfigReader, TrailingSlash) {
  EXPECT_EQ(ensure_trailing_slash("https://smba.example/amer/"), "https://smba.example/amer/");
  EXPECT_EQ(ensure_trailing_slash("https://smba.example/amer"), "https://smba.example/amer/");
  EXPECT_EQ(ensure_trailing_slash(""), "/");
}

TEST(TeamsTenants, TheFirstPlaceHoldingAnIdDecidesAndTheListMatchesExactly) {
  base::async::Runtime rt{1};
  auto make = [&](std::vector<std::string> tenants) {
    TeamsConfig c;
    c.allowed_tenants = std::move(tenants);
    return std::make_unique<TeamsAdapter>(std::move(c), rt.executor());
  };
  auto activity = [](std::optional<std::string> tenant, std::optional<std::string> channel_data,
                     std::optional<std::string> conversation) {
    Activity a;
    a.type = "message";
    if (tenant) a.tenant = TenantInfo{tenant};
    if (channel_data) a.channel_data = ChannelData{TenantInfo{channel_data}};
    if (conversation) {
      a.conversation.emplace();
      a.conversation->tenant_id = conversation;
    }
    return a;
  };
  struct Case {
    const char* fault;
    Activity activity;
    std::optional<std::string> resolved;
    bool admitted_by_t1;
  };
  const std::vector<Case> cases = {
      {"the activity's tenant not read first", activity("t1", "t2", "t3"), "t1", true},
      {"the channel data's tenant not read second", activity(std::nullopt, "t1", "t3"), "t1", true},
      {"the conversation's tenant not read last", activity(std::nullopt, std::nullopt, "t1"), "t1", true},
      {"an empty tenant id passed over", activity("", std::nullopt, "t1"), "", false},
      {"letter case ignored", activity("T1", std::nullopt, std::nullopt), "T1", false},
      {"an activity without a tenant admitted", activity(std::nullopt, std::nullopt, std::nullopt), std::nullopt,
       false},
  };
  const auto listed = make({"t1"});
  const auto open = make({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(c.activity.resolved_tenant_id(), c.resolved);
    EXPECT_EQ(listed->check_tenant(c.activity), c.admitted_by_t1);
    EXPECT_TRUE(open->check_tenant(c.activity)) << "an empty list refused a tenant";
  }
}

TEST(TeamsRecords, RefusalsNameTheirRecord) {
  struct Case {
    const char* fault;
    std::string body;
    std::string error_start;  // "" when it reads
  };
  const std::vector<Case> cases = {
      {"an activity without type accepted", R"({"text":"x"})", "missing field `type`"},
      {"a string taken as the sender", R"({"type":"message","from":"u"})",
       "from: invalid type: string \"u\", expected struct ChannelAccount"},
      {"a number taken as the conversation", R"({"type":"message","conversation":1})",
       "conversation: invalid type: integer `1`, expected struct ConversationAccount"},
      {"a string taken as the tenant", R"({"type":"message","tenant":"t"})",
       "tenant: invalid type: string \"t\", expected struct TenantInfo"},
      {"a list taken as channel data", R"({"type":"message","channelData":[]})",
       "channelData: invalid type: sequence, expected struct ChannelData"},
      {"a text isGroup accepted", R"({"type":"message","conversation":{"isGroup":"yes"}})",
       "conversation.isGroup: invalid type: string \"yes\", expected a boolean"},
      {"a repeated text taken last", R"({"type":"message","text":"a","text":"b"})", "duplicate field `text`"},
      {"null optional members refused", R"({"type":"message","text":null,"from":null,"tenant":{"id":null}})", ""},
      {"unknown members refused", R"({"type":"message","entities":[{"type":"mention"}],"locale":"en"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string err;
    try {
      read_activity(c.body);
    } catch (const records::ReadError& e) {
      err = e.message();
    }
    if (c.error_start.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    }
  }
  EXPECT_TRUE(read_jwks(R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQAB"}]})").keys[0].endorsements.empty());
  for (std::string_view bad : {R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQAB","endorsements":null}]})",
                               R"({"keys":[{"kty":"RSA","n":"AQ","e":"AQAB","endorsements":"msteams"}]})"}) {
    EXPECT_THROW(read_jwks(bad), records::ReadError) << bad;
  }
  try {
    read_token_response(R"({"error":"invalid_client","error_description":"AADSTS"})");
    ADD_FAILURE();
  } catch (const records::ReadError& e) {
    EXPECT_TRUE(e.message().starts_with("missing field `access_token`")) << e.message();
  }
  EXPECT_THROW(read_token_response(R"({"access_token":"t","expires_in":-1})"), records::ReadError);
  EXPECT_THROW(read_openid_config(R"({"issuer":"x"})"), records::ReadError);
}

}  // namespace
}  // namespace velmar::gateway::adapters::teams

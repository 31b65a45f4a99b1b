#include "gateway/src/adapters/googlechat/adapter.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "gateway/tests/adapters/googlechat/googlechat_fixture.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

using test_fakes::requests_to;

class GchatTokens : public GchatFixture {
 protected:
  std::optional<std::string> token(GoogleChatAdapter& a) {
    auto t = rt.block_on(a.get_token());
    return t ? std::optional<std::string>(t->expose()) : std::nullopt;
  }
  std::vector<boost::json::object> token_requests() { return requests_to(fake().requests(), "POST", "/token"); }
};

TEST_F(GchatTokens, TheAssertionIsWhatGoogleChecksAndTheFormHasItsTwoFieldsInOrder) {
  LogLines logs;
  auto a = adapter(sa_key());
  const auto t = token(*a);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->starts_with("ya29.fake-"));
  const auto requests = token_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  const auto& verdict = r.at("assertion").as_object();
  EXPECT_TRUE(verdict.at("ok").as_bool()) << boost::json::serialize(verdict);
  EXPECT_EQ(verdict.at("header"), boost::json::parse(R"({"alg":"RS256","typ":"JWT"})"));
  const auto& c = verdict.at("claims").as_object();
  EXPECT_EQ(c.at("iat").as_int64(), now());
  EXPECT_EQ(c.at("scope"), "https://www.googleapis.com/auth/chat.bot");
  // The claims in their documented order.
  std::vector<std::string> keys;
  for (const auto& kv : c) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"aud", "exp", "iat", "iss", "scope"}));
  const std::string body(r.at("body").as_string());
  EXPECT_TRUE(body.starts_with("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=ey"))
      << body;
  EXPECT_EQ(r.at("headers").at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(r.at("headers").as_object().contains("authorization"));
  EXPECT_TRUE(logs.has("googlechat access token refreshed (expires in 3600s)"));
  // Neither the key, the assertion nor the token reaches a log line.
  const std::string all = logs.all();
  EXPECT_EQ(all.find(*t), std::string::npos);
  EXPECT_EQ(all.find(body.substr(body.find("assertion=") + 10, 40)), std::string::npos);
  EXPECT_EQ(all.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(GchatTokens, LifetimesDecideWhenTheNextRequestGoes) {
  struct Case {
    const char* fault;
    const char* answer;
    std::int64_t reused_until;  // whole seconds after the fetch; -1: never reused
  };
  const std::vector<Case> cases = {
      {"the hour not served from the cache", "ok:3600", 3299},
      {"a five-minute token reused", "ok:300", -1},
      {"a two-minute token reused", "ok:120", -1},
      {"a token of no lifetime reused", "ok:0", -1},
      {"an absent lifetime not taken as an hour", "ok:absent", 3299},
      {"a negative lifetime taken as given", "ok:-1", 3299},
      {"a fractional lifetime taken as given", "ok:1.5", 3299},
      {"a textual lifetime read as a number", "ok:string", 3299},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    fake().script(boost::json::object{{"token", boost::json::array{c.answer, c.answer, c.answer}}});
    auto a = adapter(sa_key());
    const auto first = token(*a);
    ASSERT_TRUE(first);
    if (c.reused_until < 0) {
      EXPECT_NE(token(*a), first);
      EXPECT_EQ(token_requests().size(), 2u);
      continue;
    }
    clock.advance(std::chrono::seconds(c.reused_until));
    EXPECT_EQ(token(*a), first);
    EXPECT_EQ(token_requests().size(), 1u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_NE(token(*a), first);
    EXPECT_EQ(token_requests().size(), 2u);
  }
}

TEST_F(GchatTokens, FailedExchangesLogTheirTextAndGiveNoToken) {
  struct Case {
    const char* fault;
    const char* answer;
    std::string error;  // the ERROR line's start
  };
  const std::vector<Case> cases = {
      {"an error answer without a description read as a token", "error",
       "googlechat token refresh failed: token exchange failed: unknown error"},
      {"the description not reported", "description",
       "googlechat token refresh failed: token exchange failed: Invalid JWT Signature."},
      {"an HTML answer read as JSON", "html", "googlechat token refresh failed: token exchange parse failed: "},
      {"a huge answer read whole", "huge",
       "googlechat token refresh failed: token exchange parse failed: response body larger than 1048576 bytes"},
      {"a hung token endpoint waited on without a limit", "stall",
       "googlechat token refresh failed: token exchange request failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    fake().script(boost::json::object{{"token", boost::json::array{c.answer}}});
    auto a = adapter(sa_key(), base::log::Secret("static-token-value"));
    EXPECT_EQ(token(*a), std::nullopt) << "the static token was tried after a failed refresh";
    EXPECT_TRUE(logs.has(c.error)) << logs.all();
    EXPECT_FALSE(logs.has("static-token-value"));
  }
}

TEST_F(GchatTokens, TwentyConcurrentCallersMakeOneRequest) {
  auto a = adapter(sa_key());
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(
        rt.executor(),
        [](GoogleChatAdapter& a, std::atomic<int>& done, std::mutex& mu,
           std::set<std::string>& seen) -> boost::asio::awaitable<void> {
          auto t = co_await a.get_token();
          std::lock_guard lock(mu);
          seen.insert(t ? t->expose() : "none");
          ++done;
        }(*a, done, mu, seen),
        boost::asio::detached);
  }
  ASSERT_TRUE(velmar::test::eventually([&] { return done == 20; }, std::chrono::seconds(30)));
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.count("none"), 0u);
  EXPECT_EQ(token_requests().size(), 1u);
}

TEST_F(GchatTokens, FromPartsChoosesTheKeyAndLogsWhatItRefuses) {
  velmar::test::TempDir dir;
  velmar::test::write_file(dir / "key.json", sa_key().expose());
  const std::string missing = (dir / "missing.json").string();
  struct Case {
    const char* fault;
    std::optional<base::log::Secret> text;
    std::optional<std::string> file;
    std::optional<base::log::Secret> static_token;
    std::string log;         // "" when nothing is warned
    bool service_account;    // the token comes from the exchange
    std::string token;       // else this one ("" for none)
  };
  const std::vector<Case> cases = {
      {"the key file read although the key text is given", sa_key(), missing, std::nullopt, "", true, ""},
      {"an empty key text skipped for the file", base::log::Secret(""), (dir / "key.json").string(),
       base::log::Secret("static-1"), "googlechat SA key error: invalid SA key JSON: ", false, "static-1"},
      {"the key file not read", std::nullopt, (dir / "key.json").string(), std::nullopt, "", true, ""},
      {"a missing key file not reported", std::nullopt, missing, std::nullopt,
       "failed to read Google Chat SA key file '" + missing + "': ", false, ""},
      {"a key without client_email accepted", base::log::Secret(R"({"private_key":"x"})"), std::nullopt,
       std::nullopt, "googlechat SA key error: missing client_email in SA key", false, ""},
      {"a key without private_key accepted", base::log::Secret(R"({"client_email":"a@b"})"), std::nullopt,
       std::nullopt, "googlechat SA key error: missing private_key in SA key", false, ""},
      {"the static token preferred to an accepted key", sa_key(), std::nullopt, base::log::Secret("static-2"), "",
       true, ""},
      {"the static token not used alone", std::nullopt, std::nullopt, base::log::Secret("static-3"), "", false,
       "static-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    auto a = GoogleChatAdapter::from_parts(c.text, c.file, c.static_token, std::nullopt, rt.executor(), options());
    EXPECT_EQ(a->token_cache() != nullptr, c.service_account);
    EXPECT_EQ(a->jwt_verifier(), nullptr);
    if (c.log.empty()) {
      EXPECT_EQ(logs.count("WARN"), 0u) << logs.all();
    } else {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    }
    const auto t = token(*a);
    if (c.service_account) {
      EXPECT_TRUE(t && t->starts_with("ya29.fake-"));
    } else {
      EXPECT_EQ(t.value_or(""), c.token);
      EXPECT_EQ(token_requests().size(), 0u);
    }
  }
}

TEST_F(GchatTokens, AKeyThatIsNoPemFailsEveryRequestAndLeavesTheStaticTokenUnused) {
  LogLines logs;
  auto key = boost::json::parse(sa_key().expose()).as_object();
  key["private_key"] = "-----BEGIN PRIVATE KEY-----\nU0VDUkVU\n-----END PRIVATE KEY-----\n";
  auto a = adapter(base::log::Secret(boost::json::serialize(key)), base::log::Secret("static-4"));
  ASSERT_NE(a->token_cache(), nullptr);
  EXPECT_EQ(logs.count("WARN"), 0u);
  EXPECT_EQ(token(*a), std::nullopt);
  EXPECT_EQ(token(*a), std::nullopt);
  EXPECT_EQ(logs.count("googlechat token refresh failed: JWT build error: RSA key parse error: "), 2u) << logs.all();
  EXPECT_EQ(token_requests().size(), 0u);
  EXPECT_FALSE(logs.has("U0VDUkVU"));
}

TEST_F(GchatTokens, TheAudienceGivesAVerifierAndItsLine) {
  LogLines logs;
  auto a = adapter(std::nullopt, std::nullopt, std::string("aud-x"));
  ASSERT_NE(a->jwt_verifier(), nullptr);
  EXPECT_EQ(a->jwt_verifier()->audience(), "aud-x");
  EXPECT_TRUE(logs.has("googlechat webhook JWT verification enabled (audience=aud-x)"));
  EXPECT_EQ(a->api_base(), fake().base() + "/v1");
  GoogleChatOptions defaults;
  auto shipped = GoogleChatAdapter::from_parts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, rt.executor(),
                                               defaults);
  EXPECT_EQ(shipped->api_base(), "https://chat.googleapis.com/v1");
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat

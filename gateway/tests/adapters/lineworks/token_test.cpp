/*
 * Checks the adapter's two cached lookups, the access token and the bot's name, against a scripted
 * fake service. The token side covers the signed assertion, the time at which a token goes stale,
 * the error texts, and a refresh shared by concurrent callers. Time comes from the fixture's clock
 * and moves only when a test advances it, so lifetimes of a day are checked without waiting.
 * Whether a value was cached or fetched is read from the number of requests that the fake
 * recorded.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/tests/adapters/lineworks/lineworks_fixture.hpp"

namespace velmar::gateway::adapters::lineworks {
namespace {

using namespace std::chrono_literals;

class LineWorksToken : public LineWorksFixture {
 protected:
  // Goes through the adapter's own cache, so a second call on the same adapter may be answered
  // without a request. The secret is unwrapped here only to be compared.
  std::string token(LineWorksAdapter& a) {
    return rt.block_on(a.token_cache().get_token(client, a.config(), a.shared_limits())).expose();
  }
  std::string token_error(LineWorksAdapter& a) {
    try {
      (void)token(a);
    } catch (const base::Error& e) {
      return e.message();
    }
    // Returned in place of an error text, so an unexpected success shows up as a plain mismatch in
    // the caller's comparison.
    return "no error";
  }
  base::http::Client client{rt.executor()};
};

TEST_F(LineWorksToken, TheAssertionIsOneThatJoseVerifies) {
  LogLines logs;
  auto a = adapter();
  const std::string t = token(*a);
  auto reqs = requests("POST", "/oauth2/v2.0/token");
  ASSERT_EQ(reqs.size(), 1u);
  // The fake checks the assertion itself and records its verdict with the request, so the
  // signature is judged by other code than the code that made it.
  const auto& verdict = reqs[0].at("assertion").as_object();
  EXPECT_TRUE(verdict.at("ok").as_bool()) << boost::json::serialize(verdict);
  EXPECT_EQ(reqs[0].at("headers").as_object().at("content-type").as_string(), "application/x-www-form-urlencoded");
  EXPECT_TRUE(logs.has("INFO velmar_gateway::adapters::lineworks: lineworks access token refreshed (expires in 86400s)"))
      << logs.all();
  EXPECT_FALSE(logs.has(t)) << "the token logged";
  EXPECT_FALSE(logs.has("client-secret-value")) << "the client secret logged";
}

// A token is fresh until 300 seconds before its end: 86,400 gives 86,100, and the hour assumed for
// a missing or negative lifetime gives 3,300. A lifetime of 120 is below the margin, so that token
// is stale at once.
TEST_F(LineWorksToken, ATokenIsReusedUntilThreeHundredSecondsBeforeItsEnd) {
  const struct {
    const char* script;
    std::chrono::seconds reused_at;  // still the same token at this age
    std::chrono::seconds stale_at;   // a new one from this age on
    const char* fault;
  } cases[] = {
      {"ok:86400", 86'099s, 86'100s, "the margin not taken off the lifetime"},
      {"ok:120", 0s, 0s, "a lifetime under the margin taken as fresh"},
      {"ok:string", 86'099s, 86'100s, "a lifetime given as decimal text not read"},
      {"ok:-1", 3'299s, 3'300s, "a negative lifetime not replaced by an hour"},
      {"ok:absent", 3'299s, 3'300s, "a missing lifetime not replaced by an hour"},
  };
  for (const auto& c : cases) {
    fake().reset();
    SetUp();
    // The same answer twice, since the refresh at the end of the case must find a scripted reply
    // as well.
    fake().script(boost::json::object{{"token", boost::json::array{c.script, c.script}}});
    auto a = adapter();
    const auto start = clock.now_steady();
    const std::string first = token(*a);
    // Zero marks a token that is never reused, for which there is no fresh age to test.
    if (c.reused_at > 0s) {
      // Ages are counted from the start of the case, so the time already passed is taken off
      // before the clock moves.
      clock.advance(c.reused_at - (clock.now_steady() - start));
      EXPECT_EQ(token(*a), first) << c.fault;
      EXPECT_EQ(token_requests(), 1u) << c.fault;
    }
    // Usually a step of a single second, from the last fresh age to the first stale one, which
    // pins the boundary exactly.
    clock.advance(c.stale_at - std::chrono::duration_cast<std::chrono::seconds>(clock.now_steady() - start));
    EXPECT_NE(token(*a), first) << c.fault;
    EXPECT_EQ(token_requests(), 2u) << c.fault;
  }
}

TEST_F(LineWorksToken, RefusalsGiveTheirTextsAndLeaveTheCacheEmpty) {
  const struct {
    const char* script;
    std::string error;
    const char* fault;
  } cases[] = {
      {"error", "token exchange failed: invalid_client", "the \"error\" member not used without a description"},
      {"description", "token exchange failed: JWT expired", "the description not preferred"},
      {"long400", "token endpoint HTTP 400: " + [] {
         // 200 characters but 400 bytes, so a cut made by bytes would give a shorter text and
         // fail.
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\u00e9";
         return s;
       }(), "the refusal's text not cut at 200 characters"},
      {"huge", "token exchange parse failed: response body larger than 1048576 bytes", "a huge answer read whole"},
  };
  for (const auto& c : cases) {
    fake().script(boost::json::object{{"token", boost::json::array{c.script}}});
    auto a = adapter();
    EXPECT_EQ(token_error(*a), c.error) << c.fault;
    // The script holds one refusal, so this second call gets a normal token, provided that the
    // failure was not cached.
    EXPECT_NE(token(*a), "") << c.fault << ": the failed refresh was kept";
  }
  auto other = config();
  other.service_account = "someone-else";
  auto a = adapter(other);
  // rfind with position 0 matches only at the start, which makes it a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(token_error(*a).rfind("token endpoint HTTP 400: {\"error\":\"invalid_grant\"", 0), 0u)
      << "a wrong subject accepted";
  auto broken = config();
  broken.private_key = Secret(std::string("not a key"));
  auto b = adapter(broken);
  EXPECT_EQ(token_error(*b).rfind("JWT build error: RSA key parse error: ", 0), 0u);
  auto unreachable = config();
  unreachable.auth_base = "http://127.0.0.1:1";
  auto u = adapter(unreachable);
  EXPECT_EQ(token_error(*u).rfind("token exchange request failed: ", 0), 0u);
}

TEST_F(LineWorksToken, ConcurrentCallersShareOneRefreshAndOnlyTheFailedTokenIsDropped) {
  auto a = adapter();
  std::vector<std::future<Secret>> futures;
  for (int i = 0; i < 10; ++i) {
    futures.push_back(boost::asio::co_spawn(rt.executor(), a->token_cache().get_token(client, a->config(), a->shared_limits()),
                                            boost::asio::use_future));
  }
  // A set folds equal tokens together, so a size of one means that all ten callers got the same
  // token.
  std::set<std::string> tokens;
  for (auto& f : futures) tokens.insert(f.get().expose());
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(token_requests(), 1u) << "concurrent callers sent their own requests";
  const std::string first = *tokens.begin();
  // Dropping is conditional on the value. A caller whose old token was refused late must not throw
  // away a newer one that another caller has already fetched.
  rt.block_on(a->token_cache().invalidate_if("another-token"));
  EXPECT_EQ(token(*a), first) << "a token other than the failed one dropped";
  rt.block_on(a->token_cache().invalidate_if(first));
  EXPECT_NE(token(*a), first) << "the failed token kept";
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(LineWorksToken, TheBotNameIsLookedUpOnceAndNotRetriedForAMinuteAfterAFailure) {
  LogLines logs;
  auto named = config();
  named.bot_name = "Configured";
  // A lookup sent here could not succeed, so the name can only have come from the configuration.
  named.api_base = "http://127.0.0.1:1/v1.0";
  auto n = adapter(named);
  EXPECT_EQ(rt.block_on(n->bot_name(client)), "Configured") << "the configured name not used";
  EXPECT_EQ(fake().requests().size(), 0u);

  // One answer for each lookup that is expected: a failure, an answer without a name, then a good
  // one. A lookup too many or too few would shift the results below.
  fake().script(boost::json::object{{"bot", boost::json::array{"500", "noname", "ok"}}});
  auto a = adapter();
  const auto bots = [&] { return requests("GET", "/v1.0/bots/bot-1").size(); };
  EXPECT_EQ(rt.block_on(a->bot_name(client)), std::nullopt);
  EXPECT_TRUE(logs.has("WARN velmar_gateway::adapters::lineworks: lineworks: bot info request failed status=500"))
      << logs.all();
  clock.advance(30s);
  EXPECT_EQ(rt.block_on(a->bot_name(client)), std::nullopt);
  EXPECT_EQ(bots(), 1u) << "a lookup sent within a minute of a failure";
  // 61 seconds after the first failure in all. The answer without a name counts as a failure too
  // and starts another minute, hence the further advance below.
  clock.advance(31s);
  EXPECT_EQ(rt.block_on(a->bot_name(client)), std::nullopt) << "an answer without botName gave a name";
  EXPECT_EQ(bots(), 2u) << "no lookup a minute after a failure";
  clock.advance(61s);
  EXPECT_EQ(rt.block_on(a->bot_name(client)), "Bot");
  EXPECT_EQ(rt.block_on(a->bot_name(client)), "Bot");
  EXPECT_EQ(bots(), 3u) << "a resolved name not cached";
  EXPECT_TRUE(logs.has("lineworks: resolved bot name for mention gating bot_name=Bot")) << logs.all();
  // Copied by value on purpose: the vector of requests is a temporary and is gone after this
  // statement.
  const auto auth = requests("GET", "/v1.0/bots/bot-1")[0].at("headers").as_object().at("authorization").as_string();
  EXPECT_EQ(std::string_view(auth).rfind("Bearer lw-token-", 0), 0u) << "the lookup carried no token";
}

}  // namespace
}  // namespace velmar::gateway::adapters::lineworks

/*
 * Runs a JWT verifier against a fake key server and checks the exact text it returns, where no
 * value means the token was accepted. The tests take the verifier from an adapter and keep it
 * across calls, so a fetched key set carries over from one check to the next, and a new adapter
 * starts without one. Caching is observed from outside, by counting the key-set requests the fake
 * has logged. Ages of the key set come from advancing the fixture's clock, so the order of the
 * steps in a test matters.
 */
#include "gateway/src/adapters/googlechat/verify.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "gateway/tests/adapters/googlechat/googlechat_fixture.hpp"

namespace velmar::gateway::adapters::googlechat {
namespace {

using test_fakes::requests_to;

class GchatVerify : public GchatFixture {
 protected:
  // Blocks until the coroutine finishes. The result is the error text, or nullopt for an accepted
  // header.
  std::optional<std::string> verify(GoogleChatJwtVerifier& v, std::string header) {
    return rt.block_on(v.verify(std::move(header)));
  }
  // Takes the bare token without its scheme and hands over the fixture's time, so both sides judge
  // expiry at the same moment.
  bool oracle_accepts(const std::string& token) {
    const auto verdict = fake().call(
        "/__oracle", boost::json::object{{"token", token}, {"audience", kAudience}, {"now", now()}});
    return verdict.at("ok").as_bool();
  }
  // Counts over the fake's whole request log, so the numbers in a test are running totals and not
  // fetches since the last check.
  std::size_t key_fetches() { return requests_to(fake().requests(), "GET", "/oauth2/v3/certs").size(); }
};

TEST_F(GchatVerify, TokensGetTheVerdictOfGooglesLibrary) {
  auto a = adapter(std::nullopt);
  GoogleChatJwtVerifier& v = *a->jwt_verifier();
  // A null value erases the claim and any other value replaces it, so this helper yields a missing
  // claim but not one that is present as JSON null.
  auto with = [&](std::string_view key, boost::json::value value) {
    auto c = claims();
    if (value.is_null()) {
      c.erase(key);
    } else {
      c[key] = std::move(value);
    }
    return mint(std::move(c));
  };
  struct Case {
    const char* fault;
    std::string header;
    std::string error;  // "" when valid
  };
  // The expiry pair fixes the leeway's edge: a token 60 seconds past its expiry still passes, one
  // at 61 is refused. The last case relies on the clock standing still: the set fetched for the
  // first case is less than a minute old, so the unknown kid fails without another request.
  const std::vector<Case> cases = {
      {"a valid token refused", "Bearer " + mint(claims()), ""},
      {"the scheme matched without case", "bearer " + mint(claims()), "missing Bearer prefix"},
      {"a bare scheme read past its end", "Bearer", "missing Bearer prefix"},
      {"an empty token taken as a token", "Bearer ", "invalid JWT header: token is not three dot-separated parts"},
      {"a token without kid looked up", "Bearer " + mint(claims(), {{"kid", nullptr}}), "no kid in JWT header"},
      {"the leeway not granted", "Bearer " + mint(claims(-60)), ""},
      {"a token past the leeway accepted", "Bearer " + mint(claims(-61)), "JWT validation failed: token expired"},
      {"a token without exp accepted", "Bearer " + with("exp", nullptr),
       "JWT validation failed: missing required claim exp"},
      {"an HMAC token accepted", "Bearer " + mint(claims(), {{"alg", "HS256"}}),
       "JWT validation failed: algorithm HS256 is not allowed"},
      {"an RS384 token accepted", "Bearer " + mint(claims(), {{"alg", "RS384"}}),
       "JWT validation failed: algorithm RS384 is not allowed"},
      {"a numeric e-mail taken as a string", "Bearer " + with("email", 5), "missing email claim"},
      {"another account's e-mail accepted", "Bearer " + with("email", "someone@example.com"),
       "email claim mismatch: expected chat@system.gserviceaccount.com, got someone@example.com"},
      {"another audience accepted", "Bearer " + with("aud", "https://other.example"),
       "JWT validation failed: audience does not match"},
      {"another issuer accepted", "Bearer " + with("iss", "accounts.google.com"),
       "JWT validation failed: issuer does not match"},
      {"a key outside the set accepted", "Bearer " + mint(claims(), {{"key", "stranger"}}),
       "JWT validation failed: signature does not verify"},
      {"an unknown key id fetched for at once", "Bearer " + mint(claims(), {{"kid", "zz"}}),
       "no matching JWK for kid=zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(verify(v, c.header).value_or(""), c.error);
    // "Bearer " is 7 characters. The size test must come first, since substr(7) on the 6-character
    // "Bearer" would throw.
    const std::string token = c.header.size() > 7 ? c.header.substr(7) : "";
    // The oracle judges tokens and not headers, so the lower-case scheme is left out: its token is
    // valid although the verifier refuses the header.
    if (c.header.starts_with("Bearer ") && !token.empty()) {
      EXPECT_EQ(oracle_accepts(token), c.error.empty()) << "google-auth-library disagrees";
    }
  }
  // One key-set fetch served every case.
  EXPECT_EQ(key_fetches(), 1u);
}

TEST_F(GchatVerify, KeySetIsCachedAnHourAndRefetchedForAnUnknownKeyOnlyWhenAMinuteOld) {
  auto a = adapter(std::nullopt);
  GoogleChatJwtVerifier& v = *a->jwt_verifier();
  EXPECT_EQ(verify(v, "Bearer " + mint(claims())), std::nullopt);
  // At 3,599 seconds the first set still serves; one second later its age is 3,600 and the next
  // call fetches again.
  clock.advance(std::chrono::seconds(3599));
  EXPECT_EQ(verify(v, "Bearer " + mint(claims())), std::nullopt);
  EXPECT_EQ(key_fetches(), 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(verify(v, "Bearer " + mint(claims())), std::nullopt);
  EXPECT_EQ(key_fetches(), 2u);

  // Google rotates its keys: a token of the new key fails at once while the
  // set is younger than a minute, then makes one fetch.
  const std::string kid(fake().call("/__rotate", boost::json::object{}).at("kid").as_string());
  // Must be minted after the rotation to carry the new kid.
  const std::string rotated = "Bearer " + mint(claims());
  // The set was refetched without any clock movement since, so its age is 0 seconds and the miss
  // is answered without a request.
  EXPECT_EQ(verify(v, rotated), "no matching JWK for kid=" + kid);
  EXPECT_EQ(key_fetches(), 2u);
  // Exactly 60 seconds is already old enough for the forced fetch, which finds the rotated key.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(verify(v, rotated), std::nullopt);
  EXPECT_EQ(key_fetches(), 3u);
}

TEST_F(GchatVerify, AFailedForcedFetchKeepsTheSetAndAnExpiredSetIsNotServedAfterOne) {
  auto a = adapter(std::nullopt);
  GoogleChatJwtVerifier& v = *a->jwt_verifier();
  // Valid for three hours because the same token is used again 3,660 seconds later; a refusal
  // there must come from the key set and not from the token's own expiry.
  const std::string good = "Bearer " + mint(claims(3 * 3600));
  EXPECT_EQ(verify(v, good), std::nullopt);
  // Makes the set old enough for the unknown kid to force a fetch, which then meets the scripted
  // failure. The error is that of parsing the body, not of the HTTP status.
  clock.advance(std::chrono::seconds(60));
  fake().script(boost::json::object{{"certs", boost::json::array{"500"}}});
  EXPECT_EQ(verify(v, "Bearer " + mint(claims(), {{"kid", "zz"}})),
            "JWKS parse error: missing field `keys` at line 1 column 19");
  // Still accepted from the earlier set. The total of 2 is the first fetch plus the failed one, so
  // this call made no request.
  EXPECT_EQ(verify(v, good), std::nullopt);
  EXPECT_EQ(key_fetches(), 2u);

  // The set is now 60 + 3,600 seconds old, past its hour, so the verifier has to fetch and may not
  // fall back on the old keys.
  clock.advance(std::chrono::seconds(3600));
  fake().script(boost::json::object{{"certs", boost::json::array{"notjson"}}});
  EXPECT_TRUE(verify(v, good).value_or("").starts_with("JWKS parse error: ")) << verify(v, good).value_or("");
}

TEST_F(GchatVerify, BrokenKeySetsFailWithTheirTexts) {
  struct Case {
    const char* fault;
    const char* script;
    // Compared as a prefix, so a case may leave the rest of the message open.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a stalled key fetch waited on without a limit", "stall", "JWKS fetch error: "},
      {"a huge key set read whole", "huge", "JWKS parse error: response body larger than 1048576 bytes"},
      {"a key set nested beyond the limit accepted", "deep", "JWKS parse error: "},
      {"HTML taken for a key set", "notjson", "JWKS parse error: syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new adapter for each case has no cached set, which forces the fetch that meets the
    // scripted answer.
    auto a = adapter(std::nullopt);
    fake().script(boost::json::object{{"certs", boost::json::array{c.script}}});
    // Real time, not the fixture's clock: the stalled case has to end through the verifier's own
    // limit within 30 seconds.
    const auto started = std::chrono::steady_clock::now();
    const std::string err = verify(*a->jwt_verifier(), "Bearer " + mint(claims())).value_or("");
    EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST_F(GchatVerify, ConcurrentUnknownKeysMakeOneForcedFetch) {
  auto a = adapter(std::nullopt);
  GoogleChatJwtVerifier& v = *a->jwt_verifier();
  EXPECT_EQ(verify(v, "Bearer " + mint(claims())), std::nullopt);
  // Past the minute, so a forced fetch is allowed and all twenty calls find the same old set.
  clock.advance(std::chrono::seconds(61));
  const std::string unknown = "Bearer " + mint(claims(), {{"kid", "nobody"}});
  std::atomic<int> done{0}, refused{0};
  for (int i = 0; i < 20; ++i) {
    // The lambda captures nothing and gets its data as parameters, because a coroutine keeps its
    // parameters in its frame but not the closure, which is gone after this statement. The
    // references stay valid because the test waits below for all twenty.
    boost::asio::co_spawn(
        rt.executor(),
        [](GoogleChatJwtVerifier& v, std::string h, std::atomic<int>& done,
           std::atomic<int>& refused) -> boost::asio::awaitable<void> {
          auto r = co_await v.verify(std::move(h));
          if (r == "no matching JWK for kid=nobody") ++refused;
          // Counted last, so once done reaches 20 each refusal has been counted too.
          ++done;
        }(v, unknown, done, refused),
        boost::asio::detached);
  }
  ASSERT_TRUE(velmar::test::eventually([&] { return done == 20; }, std::chrono::seconds(30)));
  EXPECT_EQ(refused, 20);
  // One fetch for the first token and one shared by the twenty.
  EXPECT_EQ(key_fetches(), 2u);
}

TEST(GchatEmailClaim, OnlyTheChatAccountAsAString) {
  using boost::json::object;
  EXPECT_EQ(verify_email_claim(object{{"email", "chat@system.gserviceaccount.com"}}), std::nullopt);
  // The address is compared with case, and the text quotes the claim as received.
  EXPECT_EQ(verify_email_claim(object{{"email", "CHAT@system.gserviceaccount.com"}}),
            "email claim mismatch: expected chat@system.gserviceaccount.com, got CHAT@system.gserviceaccount.com");
  EXPECT_EQ(verify_email_claim(object{{"email", nullptr}}), "missing email claim");
  EXPECT_EQ(verify_email_claim(object{}), "missing email claim");
}

}  // namespace
}  // namespace velmar::gateway::adapters::googlechat

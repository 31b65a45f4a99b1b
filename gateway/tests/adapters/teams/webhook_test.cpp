/*
 * Checks the Teams token validation and the webhook handler against the fake Bot Framework. The
 * validation tests mint a token on the fake, run validate_jwt to its end and compare the error
 * text; two of them also ask the fake's oracle for the verdict of Microsoft's own library. The
 * webhook tests post headers and a body, then look at the status, the log, the event tap and the
 * remembered conversations. Key fetches are counted from the fake's request log, so the counts
 * depend on the reset made before each test and on which adapter already holds keys.
 */
#include "gateway/src/adapters/teams/webhook.hpp"

#include <gtest/gtest.h>

#include "base/async/broadcast.hpp"
#include "gateway/src/adapters/teams/records.hpp"
#include "gateway/tests/adapters/teams/teams_fixture.hpp"

namespace velmar::gateway::adapters::teams {
namespace {

using test_fakes::requests_to;

class TeamsValidation : public TeamsFixture {
 protected:
  // An empty result means the token is valid, otherwise it holds the error text. The parsed
  // activity stays alive for the whole coroutine because block_on waits for it.
  std::optional<std::string> validate(TeamsAdapter& a, std::string header, const std::string& activity) {
    const Activity parsed = read_activity(activity);
    return rt.block_on(a.validate_jwt(std::move(header), parsed));
  }
  // Sends the same header and activity to the fake, so both judges see identical input. The
  // activity must be valid JSON, since it is parsed here before it is sent.
  bool oracle_accepts(const std::string& header, const std::string& activity) {
    return fake()
        .call("/__oracle", boost::json::object{{"auth", header},
                                               {"appId", kAppId},
                                               {"activity", boost::json::parse(activity)}})
        .at("ok")
        .as_bool();
  }
  // The adapter's key-set fetches (the oracle's own are told by their user agent).
  std::size_t key_fetches(std::string_view path = "/v1/.well-known/keys") {
    std::size_t n = 0;
    for (const auto& r : requests_to(fake().requests(), "GET", path)) {
      // A request without a user-agent header yields null here and is not counted.
      const auto* ua = r.at("headers").as_object().if_contains("user-agent");
      if (ua && std::string_view(ua->as_string()).starts_with("velmar/")) ++n;
    }
    return n;
  }
};

// One adapter serves every row, so the keys fetched for the first row are reused by the later
// ones. That is what makes the single fetch at the end a meaningful check.
TEST_F(TeamsValidation, TheTwelveChecksAgainstTheBotFrameworksOwnVerdict) {
  auto a = adapter();
  const std::string activity = activity_json();
  // Drops one top-level field of the activity and leaves the token as it is.
  auto without = [&](std::string_view key) {
    auto o = boost::json::parse(activity).as_object();
    o.erase(key);
    return boost::json::serialize(o);
  };
  // A null value removes the claim instead of sending a JSON null, so a row can test a missing
  // claim but not a null one.
  auto with_claim = [&](std::string_view key, boost::json::value v) {
    auto c = claims();
    if (v.is_null()) {
      c.erase(key);
    } else {
      c[key] = std::move(v);
    }
    return "Bearer " + mint(std::move(c));
  };
  // The fault names the misbehaviour a failing row would reveal, not the expected result. It
  // appears in the trace of a failed check.
  struct Case {
    const char* fault;
    std::string header;
    std::string activity;
    std::string error;      // "" when valid
    // The library's differences from the rules here: 300 s of leeway, RS512,
    // and neither "exp" nor the activity's serviceUrl required.
    bool oracle_differs;
  };
  // The tokens are minted while this table is built, and the manual clock stands still afterwards.
  // So the rows at -60 and -61 seconds sit exactly on either side of the adapter's 60 seconds of
  // leeway.
  const std::vector<Case> cases = {
      {"a valid RS256 token refused", "Bearer " + mint(claims()), activity, "", false},
      {"a valid RS384 token refused", "Bearer " + mint(claims(), {{"alg", "RS384"}}), activity, "", false},
      {"RS512 accepted", "Bearer " + mint(claims(), {{"alg", "RS512"}}), activity, "algorithm RS512 is not allowed",
       true},
      {"the scheme matched without case", "bearer " + mint(claims()), activity, "missing Bearer prefix", false},
      {"a token of two parts decoded", "Bearer abc.def", activity, "token is not three dot-separated parts", false},
      {"a token without kid looked up", "Bearer " + mint(claims(), {{"kid", nullptr}}), activity,
       "no kid in JWT header", false},
      {"an unknown kid refetched within the minute", "Bearer " + mint(claims(), {{"kid", "zz"}}), activity,
       "no matching JWK for kid=zz after refresh", false},
      {"an activity without channelId validated", "Bearer " + mint(claims()), without("channelId"),
       "activity missing channelId", false},
      {"another audience accepted", with_claim("aud", "other-app"), activity, "audience does not match", false},
      {"another issuer accepted", with_claim("iss", "https://api.botframework.com/"), activity,
       "issuer does not match", false},
      {"a token without exp accepted", with_claim("exp", nullptr), activity, "missing required claim exp", true},
      {"the leeway not granted", "Bearer " + mint(claims(-60)), activity, "", false},
      {"300 s of leeway granted", "Bearer " + mint(claims(-61)), activity, "token expired", true},
      {"a key outside the set accepted", "Bearer " + mint(claims(), {{"key", "stranger"}}), activity,
       "signature does not verify", false},
      {"an activity without serviceUrl validated", "Bearer " + mint(claims()), without("serviceUrl"),
       "activity missing serviceUrl", true},
      {"a token without serviceurl accepted", with_claim("serviceurl", nullptr), activity,
       "JWT missing serviceurl claim", false},
      {"a numeric serviceurl claim compared", with_claim("serviceurl", 5), activity, "JWT missing serviceurl claim",
       false},
      {"a trailing slash forgiven", "Bearer " + mint(claims(600, "https://smba.trafficmanager.net/amer")), activity,
       "serviceUrl mismatch: token=https://smba.trafficmanager.net/amer, activity=https://smba.trafficmanager.net/amer/",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(validate(*a, c.header, c.activity).value_or(""), c.error);
    // The oracle should accept exactly when the adapter does, unless the row says they differ. For
    // claims(-61) the error is "token expired", so empty() is false and oracle_differs is true:
    // the oracle must accept. For another audience both are false, so it must refuse.
    EXPECT_EQ(oracle_accepts(c.header, c.activity), c.error.empty() != c.oracle_differs)
        << "botframework-connector's verdict";
  }
  // The first row fills the key cache. The row with kid=zz finds no match, but less than a minute
  // has passed on the manual clock, so it must not cause a second fetch.
  EXPECT_EQ(key_fetches(), 1u);
}

// Each row runs two tokens: one with a wrong signature for the adapter, to show the order of its
// checks, and a properly signed one for the oracle.
TEST_F(TeamsValidation, EndorsementsAreCheckedBeforeTheSignature) {
  struct Case {
    const char* fault;
    // A null makes the fake publish a key without endorsements, as opposed to an empty list. The
    // adapter must answer both with the same error.
    boost::json::value endorsements;
    std::string error;
    bool oracle;  // botframework-connector accepts keys without endorsements
  };
  const std::vector<Case> cases = {
      {"a key without endorsements accepted", nullptr, "JWK has no endorsements — cannot verify channelId=msteams",
       true},
      {"an empty endorsement list accepted", boost::json::array{},
       "JWK has no endorsements — cannot verify channelId=msteams", true},
      {"another channel's key accepted", boost::json::array{"webchat", "skype"},
       R"(JWK endorsements ["webchat", "skype"] do not include channelId=msteams)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new key each time, so that the library's own key cache fetches it too.
    auto a = adapter();
    // The adapter of this row has no keys yet, so its first validation reads the key and the
    // endorsements set here. With an adapter kept from the row before, cached keys could hide the
    // change.
    fake().call("/__rotate", boost::json::object{});
    fake().call("/__endorsements", boost::json::object{{"list", c.endorsements}});
    // A stranger's signature shows the endorsement check comes first.
    const std::string stranger = "Bearer " + mint(claims(), {{"key", "stranger"}});
    EXPECT_EQ(validate(*a, stranger, activity_json()).value_or(""), c.error);
    // The oracle needs a good signature. With the stranger's key it would refuse every row, and
    // its verdict would say nothing about endorsements.
    const std::string header = "Bearer " + mint(claims());
    EXPECT_EQ(oracle_accepts(header, activity_json()), c.oracle);
  }
}

// Keys are reached in two steps, the OpenID document and then the key set it points to. The rows
// break one step at a time, by status, content, size or delay.
TEST_F(TeamsValidation, KeySetsAreFetchedThroughTheOpenIdDocumentWithinLimits) {
  struct Case {
    const char* fault;
    // Keyed by the endpoint to disturb. Each array holds a single answer, which the first fetch
    // uses up, so the second validation of the row gets the normal one.
    boost::json::object script;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a failed OpenID document used", {{"openid", boost::json::array{"500"}}}, "missing field `jwks_uri`"},
      {"an OpenID document without jwks_uri used", {{"openid", boost::json::array{"nouri"}}},
       "missing field `jwks_uri`"},
      {"a stalled OpenID document waited on", {{"openid", boost::json::array{"stall"}}}, "Timeout"},
      {"a stalled key set waited on", {{"keys", boost::json::array{"stall"}}}, "Timeout"},
      {"a huge key set read", {{"keys", boost::json::array{"huge"}}}, "response body larger than 1048576 bytes"},
      {"null endorsements taken as none", {{"keys", boost::json::array{"nullendorse"}}},
       "keys[0].endorsements: invalid type: null, expected a sequence"},
      {"a key set that is no JSON read", {{"keys", boost::json::array{"notjson"}}}, "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh adapter forces a fetch. Keys cached in an earlier row would let the token pass
    // without ever touching the script.
    auto a = adapter();
    fake().script(c.script);
    const std::string err = validate(*a, "Bearer " + mint(claims()), activity_json()).value_or("");
    // "Timeout" is a marker and not a prefix to compare: for stalled answers the wording is left
    // open and only some error is required. The other rows compare the start of the text, so what
    // a parser adds after it is free to vary.
    if (c.error_start == "Timeout") {
      EXPECT_FALSE(err.empty());
    } else {
      EXPECT_TRUE(err.starts_with(c.error_start)) << err;
    }
    // The next request fetches again and succeeds.
    EXPECT_EQ(validate(*a, "Bearer " + mint(claims()), activity_json()), std::nullopt);
  }
}

// Plays a key rotation: the old set is cached, a token with the new key is refused within the
// minute, and once the minute is over twenty validations at the same time must all succeed on one
// new fetch.
TEST_F(TeamsValidation, UnknownKeysRefetchOnlyAMinuteOnAndConcurrentOnesShareOneFetch) {
  LogLines logs;
  auto a = adapter();
  EXPECT_EQ(validate(*a, "Bearer " + mint(claims()), activity_json()), std::nullopt);
  EXPECT_TRUE(logs.has("teams JWKS keys refreshed count=1"));
  // The fake names its new key, and the expected error below needs that kid.
  const std::string kid(fake().call("/__rotate", boost::json::object{}).at("kid").as_string());
  const std::string rotated = "Bearer " + mint(claims());
  EXPECT_EQ(validate(*a, rotated, activity_json()), "no matching JWK for kid=" + kid + " after refresh");
  // Still the fetch of the first validation: the unknown kid alone did not cause another.
  EXPECT_EQ(key_fetches(), 1u);
  // Exactly 60 seconds must be enough to allow the refetch. The rotated token was minted with 600
  // seconds to live, so 540 remain and expiry does not interfere.
  clock.advance(std::chrono::seconds(60));
  std::atomic<int> done{0}, ok{0};
  // All twenty coroutines refer to this one activity, so it has to live until the last of them is
  // done.
  const Activity parsed = read_activity(activity_json());
  for (int i = 0; i < 20; ++i) {
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would sit in the temporary lambda object, which is gone
    // once the coroutine first suspends. The header is taken by value, so each coroutine owns its
    // copy.
    boost::asio::co_spawn(
        rt.executor(),
        [](TeamsAdapter& a, std::string h, const Activity& act, std::atomic<int>& done,
           std::atomic<int>& ok) -> boost::asio::awaitable<void> {
          auto r = co_await a.validate_jwt(std::move(h), act);
          // Counted before done, so that once done reaches 20 the value of ok is final.
          if (!r) ++ok;
          ++done;
        }(*a, rotated, parsed, done, ok),
        boost::asio::detached);
  }
  ASSERT_TRUE(velmar::test::eventually([&] { return done == 20; }, std::chrono::seconds(30)));
  EXPECT_EQ(ok, 20);
  // One fetch from the start of the test and one shared by all twenty.
  EXPECT_EQ(key_fetches(), 2u);
  // The OpenID document is read again for each key fetch, so its count rises in step and a changed
  // key address would be noticed.
  EXPECT_EQ(key_fetches("/v1/.well-known/openidconfiguration"), 2u);
}

// Calls the handler directly with a hand-built application state, without an HTTP server in
// between. Tests see its effects through the tap and the state.
class TeamsWebhook : public TeamsFixture {
 protected:
  void SetUp() override {
    TeamsFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before going on without the fake.
    if (HasFatalFailure() || IsSkipped()) return;
    // The only tenant admitted is the one activity_json() names, so an unedited activity passes
    // the tenant check.
    teams = adapter({"tenant-1"});
    auto s = std::make_shared<lib::AppState>();
    s->teams = teams;
    // Events the handler publishes go into the tap's channel, where next_event() picks them up.
    s->event_tx = tap.channel;
    s->teams_conversations = std::make_shared<lib::TeamsConversations>();
    s->shutting_down = std::make_shared<std::atomic<bool>>(false);
    state = s;
  }
  // Without a state of its own a call uses the fixture's. The return value is the HTTP status.
  int post(std::vector<base::http::Header> headers, std::string body,
           std::shared_ptr<const lib::AppState> s = nullptr) {
    return rt.block_on(webhook(s ? s : state, std::move(headers), std::move(body)));
  }
  // Gives a JSON null when nothing was published.
  boost::json::value next_event() { return tap.next(rt); }
  std::vector<base::http::Header> bearer() { return {{"Authorization", "Bearer " + mint(claims())}}; }

  std::shared_ptr<TeamsAdapter> teams;
  std::shared_ptr<const lib::AppState> state;
  test_fakes::EventTap tap;
};

// Some rows break two steps at once, and the status shows which is checked first. An oversized
// body without Authorization gives 413, a body that is not JSON without Authorization gives 401,
// and a bad token with a foreign tenant gives 401 and not 403.
TEST_F(TeamsWebhook, EachStepAnswersItsStatusInOrder) {
  auto edit = [](std::function<void(boost::json::object&)> f) {
    auto o = boost::json::parse(activity_json()).as_object();
    f(o);
    return boost::json::serialize(o);
  };
  std::string padded = activity_json();
  const std::string field = ",\"pad\":\"\"";
  // The pad goes in before the closing brace, and its length leaves room for the 9 characters of
  // the empty field. An activity of 300 bytes would get 262144 - 300 - 9 = 261835 letters, which
  // brings the body to exactly 262144 bytes.
  padded.insert(padded.size() - 1, ",\"pad\":\"" + std::string(262144 - padded.size() - field.size(), 'p') + "\"");
  ASSERT_EQ(padded.size(), 262144u);
  // A default state has no Teams adapter, which the handler must answer with 404.
  auto no_adapter = std::make_shared<lib::AppState>();
  struct Case {
    const char* fault;
    std::vector<base::http::Header> headers;
    std::string body;
    int status;
    // Left empty, it means that the row must pass without any warning in the log.
    std::string log;
    bool published;
    std::shared_ptr<const lib::AppState> state;
  };
  const std::vector<Case> cases = {
      {"a request without the adapter handled", bearer(), activity_json(), 404, "", false, no_adapter},
      {"a body over 256 KiB read", {}, std::string(262145, 'x'), 413, "teams webhook body too large size=262145",
       false, nullptr},
      {"a body of exactly 256 KiB refused", bearer(), padded, 200, "teams → gateway", true, nullptr},
      {"a request without Authorization parsed first", {}, "not json", 401,
       "teams webhook: missing authorization header", false, nullptr},
      {"a header that is not visible ASCII read", {{"Authorization", "Bearer \x01"}}, activity_json(), 401,
       "teams webhook: missing authorization header", false, nullptr},
      {"a malformed body validated first", bearer(), "{\"type\":", 400, "teams: invalid activity JSON", false,
       nullptr},
      {"a bad token accepted", {{"Authorization", "Bearer x.y.z"}}, activity_json(), 401,
       "teams JWT validation failed error=header is not base64url JSON", false, nullptr},
      {"a conversation update published", bearer(), edit([](auto& o) { o["type"] = "conversationUpdate"; }), 200, "",
       false, nullptr},
      {"a tenant outside the list admitted", bearer(),
       edit([](auto& o) { o["conversation"].as_object()["tenantId"] = "tenant-2"; }), 403,
       "teams: tenant not in allowlist tenant=tenant-2", false, nullptr},
      {"the tenant list checked before the token", {{"Authorization", "Bearer x.y.z"}},
       edit([](auto& o) { o["conversation"].as_object()["tenantId"] = "tenant-2"; }), 401,
       "teams JWT validation failed", false, nullptr},
      {"an activity without a tenant admitted", bearer(),
       edit([](auto& o) { o["conversation"].as_object().erase("tenantId"); }), 403,
       "teams: tenant not in allowlist tenant=unknown", false, nullptr},
      {"blank text published", bearer(), edit([](auto& o) { o["text"] = " \n\u3000"; }), 200, "", false, nullptr},
      {"an activity without text published", bearer(), edit([](auto& o) { o.erase("text"); }), 200, "", false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    // Clears the requests of the row before, or a key fetch made there would fail the check for no
    // requests below. The tokens were minted before this reset and must still verify after it.
    fake().reset();
    EXPECT_EQ(post(c.headers, c.body, c.state), c.status);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.has(c.log)) << logs.all();
    } else {
      EXPECT_EQ(logs.count("WARN"), 0u) << logs.all();
    }
    // Reading the tap for each row also keeps an unexpected event from being taken for the next
    // row's.
    EXPECT_EQ(!next_event().is_null(), c.published);
    // These answers fall before the token is looked at, so nothing may have been requested. A 401
    // counts only when no header was sent, because a bad token is refused by the validation
    // itself.
    if (c.status == 400 || c.status == 413 || c.status == 404 || (c.status == 401 && c.headers.empty())) {
      EXPECT_TRUE(fake().requests().empty()) << "keys fetched before the cheaper checks";
    }
  }
}

// Follows one message into the event, the log line and the two lookups that a reply relies on,
// then repeats it with the optional parts left out.
TEST_F(TeamsWebhook, APublishedMessageCarriesItsValuesAndRemembersItsServiceUrl) {
  LogLines logs;
  EXPECT_EQ(post(bearer(), activity_json("  hi <at>Bot</at>  ")), 200);
  const auto e = next_event();
  ASSERT_TRUE(e.is_object());
  EXPECT_EQ(e.at("platform"), "teams");
  EXPECT_EQ(e.at("channel"), boost::json::parse(R"({"id":"a:1;messageid=2","type":"personal","thread_id":null})"));
  EXPECT_EQ(e.at("sender"),
            boost::json::parse(R"({"id":"29:user","name":"Ann Lee","display_name":"Ann Lee","is_bot":false})"));
  // Outer blanks are trimmed, but the mention markup stays in the text.
  EXPECT_EQ(e.at("content").at("text"), "hi <at>Bot</at>");
  EXPECT_EQ(e.at("message_id"), "1712345678901");
  EXPECT_TRUE(logs.has("teams → gateway conversation=a:1;messageid=2 sender=Ann Lee tenant=tenant-1 service_url=" +
                       std::string(kServiceUrl)))
      << logs.all();
  // The entry is keyed by the full conversation id, including its ";messageid=2" part, and holds
  // the service URL first.
  EXPECT_EQ(state->teams_conversations->entries.at("a:1;messageid=2").first, kServiceUrl);
  // The adapter can lead from the gateway's own event id back to the id Teams gave the activity.
  EXPECT_EQ(teams->activity_of(std::string(e.at("event_id").as_string())), "1712345678901");

  // Without a conversation or a sender: the empty id, "personal", "Unknown".
  auto bare = boost::json::parse(activity_json()).as_object();
  bare.erase("conversation");
  bare.erase("from");
  // Erasing the conversation also removed its tenantId. The tenant is given at the top level
  // instead, or the allowlist would answer 403.
  bare["tenant"] = boost::json::object{{"id", "tenant-1"}};
  // Differs from the first message's URL, so the entry found below must come from this one. The
  // token has to be minted with the same URL, since the two are compared exactly.
  bare["serviceUrl"] = "https://smba.trafficmanager.net/emea/";
  EXPECT_EQ(post({{"Authorization", "Bearer " + mint(claims(600, "https://smba.trafficmanager.net/emea/"))}},
                 boost::json::serialize(bare)),
            200);
  const auto b = next_event();
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b.at("channel"), boost::json::parse(R"({"id":"","type":"personal","thread_id":null})"));
  EXPECT_EQ(b.at("sender").at("name"), "Unknown");
  EXPECT_EQ(state->teams_conversations->entries.at("").first, "https://smba.trafficmanager.net/emea/");
}

// Claim and activity both carry an empty URL. They are present and equal, so the token validates
// and the message is dropped only later, with a 200, a warning, no event and no stored entry.
TEST_F(TeamsWebhook, AnEmptyServiceUrlIsWarnedAndNothingIsStored) {
  LogLines logs;
  EXPECT_EQ(post({{"Authorization", "Bearer " + mint(claims(600, ""))}}, activity_json("hi", "")), 200);
  EXPECT_TRUE(logs.has("teams: activity missing service_url, cannot route replies"));
  EXPECT_TRUE(next_event().is_null());
  EXPECT_TRUE(state->teams_conversations->entries.empty());
}

}  // namespace
}  // namespace velmar::gateway::adapters::teams

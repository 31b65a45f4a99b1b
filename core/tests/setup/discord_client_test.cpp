// The wizard's Discord REST client against a loopback TLS fake.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/src/setup/discord_client.hpp"
#include "core/tests/setup/discord_fake.hpp"
#include "test/support/timing.hpp"

namespace velmar::core::setup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Carries the PLANTED marker that error_of searches for, and characters such as '/' and '=' that
// must reach the header unescaped.
constexpr const char* kClientToken = "PLANTED.token-value_1/=";

class Client : public ::testing::Test {
 protected:
  DiscordClientOptions options(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    DiscordClientOptions o;
    o.api_base = fake_.base();
    o.ca_file = velmar::test::test_pki().ca_cert;
    o.timeout = timeout;
    return o;
  }
  // Runs f and returns its detailed error text after checking that it does not hold the token. If
  // f does not throw, that is recorded as a failure and "" is returned.
  template <class F>
  std::string error_of(F f) {
    try {
      f();
    } catch (const base::Error& e) {
      EXPECT_THAT(e.detailed(), Not(HasSubstr("PLANTED"))) << "an error text holds the token";
      return e.detailed();
    }
    ADD_FAILURE() << "no error";
    return "";
  }
  testing::DiscordFake fake_;
};

TEST_F(Client, CallsCarryExactlyTheTwoHeaders) {
  fake_.set("/users/@me", {200, R"({"id":"1","username":"velmar-bot","extra":true})"});
  fake_.set("/users/@me/guilds", {200, R"([{"id":"10","name":"Alpha"},{"id":"20","name":"Beta","icon":null}])"});
  // Only type 0, Discord's text channels, is kept: of these six, ids 1 and 6 remain, in the order
  // of the reply.
  fake_.set("/guilds/20/channels",
            {200, R"([{"id":"1","name":"general","type":0},{"id":"2","name":"voice","type":2},
                      {"id":"3","name":"cat","type":4},{"id":"4","name":"news","type":5},
                      {"id":"5","name":"forum","type":15},{"id":"6","name":"dev","type":0}])"});
  DiscordClient client{base::log::Secret(kClientToken), options()};
  EXPECT_EQ(client.verify_token(), "velmar-bot");
  EXPECT_EQ(client.fetch_guilds(), (std::vector<NamedId>{{"10", "Alpha"}, {"20", "Beta"}}));
  EXPECT_EQ(client.fetch_channels("20"), (std::vector<NamedId>{{"1", "general"}, {"6", "dev"}}));
  const auto seen = fake_.seen();
  // Must be an ASSERT, since the lines below index three entries.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/v10/users/@me");
  EXPECT_EQ(seen[1].target, "/api/v10/users/@me/guilds");
  EXPECT_EQ(seen[2].target, "/api/v10/guilds/20/channels");
  for (const auto& s : seen) {
    // ElementsAre with one element also fails when the header is sent twice.
    EXPECT_THAT(s.authorization, ElementsAre(std::string("Bot ") + kClientToken));
    EXPECT_THAT(s.user_agent, ElementsAre("Velmar setup wizard"));
  }
}

TEST_F(Client, StatusDecodingAndServerIdFailures) {
  DiscordClient client{base::log::Secret(kClientToken), options()};
  fake_.set("/users/@me", {401, R"({"message": "401: Unauthorized", "code": 0})"});
  EXPECT_EQ(error_of([&] { client.verify_token(); }), "Token verification failed: HTTP 401 Unauthorized");
  fake_.set("/users/@me", {200, R"({"id":"1"})"});
  const auto missing = error_of([&] { client.verify_token(); });
  EXPECT_THAT(missing, StartsWith("error decoding response body"));
  EXPECT_THAT(missing, HasSubstr("missing field `username` in struct MeResponse"));
  fake_.set("/users/@me/guilds", {500, "{}"});
  EXPECT_EQ(error_of([&] { client.fetch_guilds(); }), "Failed to fetch guilds: HTTP 500 Internal Server Error");
  // The second id is a number instead of a string. One bad entry fails the whole list; the valid
  // first guild is not returned alone.
  fake_.set("/users/@me/guilds", {200, R"([{"id":"10","name":"A"},{"id":10,"name":"B"}])"});
  EXPECT_THAT(error_of([&] { client.fetch_guilds(); }), HasSubstr("struct Guild"));
  // 256 is one more than a byte can hold. It must be a decoding error: wrapped to 0, it would pass
  // as a text channel.
  fake_.set("/guilds/7/channels", {200, R"([{"id":"1","name":"big","type":256}])"});
  EXPECT_THAT(error_of([&] { client.fetch_channels("7"); }), HasSubstr("struct Channel"));
  // A server without text channels gives an empty list, not an error.
  fake_.set("/guilds/8/channels", {200, R"([{"id":"1","name":"c","type":4},{"id":"2","name":"v","type":2}])"});
  EXPECT_TRUE(client.fetch_channels("8").empty());
  fake_.set("/guilds/9/channels", {403, "{}"});
  EXPECT_EQ(error_of([&] { client.fetch_channels("9"); }), "Failed to fetch channels: HTTP 403 Forbidden");
  // The id becomes part of the request path, so "../users/@me" could lead to another endpoint. The
  // unchanged count shows that it is refused before anything is sent.
  const auto before = fake_.seen().size();
  EXPECT_EQ(error_of([&] { client.fetch_channels("../users/@me"); }), "Invalid server id from Discord: ../users/@me");
  EXPECT_EQ(fake_.seen().size(), before);
}

TEST_F(Client, ASilentServerFailsAtTheTimeLimit) {
  // The reply is held back for 3000 ms while the client gives up after 400 ms. With kSlowdown at
  // 1, the 2500 ms bound lies between the two, so a client that simply waited for the reply would
  // fail.
  fake_.set("/users/@me", {200, R"({"id":"1","username":"late"})", 3000});
  DiscordClient client{base::log::Secret(kClientToken), options(std::chrono::milliseconds(400))};
  const auto start = std::chrono::steady_clock::now();
  const auto error = error_of([&] { client.verify_token(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500) * velmar::test::kSlowdown);
  EXPECT_THAT(error, StartsWith("error sending request for url (https://"));
  EXPECT_THAT(error, HasSubstr("timed out"));
}

}  // namespace
}  // namespace velmar::core::setup

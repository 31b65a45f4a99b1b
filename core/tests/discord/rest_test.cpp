// The REST client and DiscordAdapter against the loopback fake: bodies,
// targets, errors, rate limits and deadlines.
#include <gtest/gtest.h>

#include "core/src/discord/adapter.hpp"
#include "core/src/discord/ids.hpp"
#include "core/src/discord/rest_api.hpp"
#include "core/tests/discord/fake_discord.hpp"
#include "test/support/timing.hpp"

namespace velmar::core::discord {
namespace {

using testing::Answer;
using testing::FakeDiscord;
using testing::on_workers;
using testing::Recorded;
namespace json = boost::json;

class DiscordRest : public ::testing::Test {
 protected:
  base::async::Runtime rt_{3};
  FakeDiscord fake_{rt_};
  std::shared_ptr<RestClient> rest(RestOptions o) {
    return std::make_shared<RestClient>(rt_.executor(), base::log::Secret("tok-secret-1"), std::move(o));
  }
  std::shared_ptr<RestClient> rest() { return rest(fake_.rest_options()); }
  DiscordAdapter adapter() { return DiscordAdapter(rest(), {"5", "7"}); }
};

TEST_F(DiscordRest, SendTargetsTheThreadAndKeepsTheReference) {
  auto a = adapter();
  chat::ChannelRef ch{"discord", "123", "456", std::nullopt, std::nullopt};
  auto ref = on_workers(rt_, a.send_message(ch, "hi <@9>"));
  EXPECT_EQ(ref.channel, ch);
  EXPECT_FALSE(ref.message_id.empty());
  auto posts = fake_.requests("POST", "/channels/456/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::serialize(posts[0].json()),
            R"({"content":"hi <@9>","allowed_mentions":{"parse":["users"],"roles":["5","7"]}})");
  EXPECT_EQ(posts[0].header("Authorization"), "Bot tok-secret-1");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");

  auto thread = on_workers(rt_, a.create_thread(ch, chat::MessageRef{ch, "+77"}, "name"));
  EXPECT_EQ(thread.parent_id, "123");
  EXPECT_FALSE(thread.thread_id);
  auto starts = fake_.requests("POST", "/channels/123/messages/77/threads");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(json::serialize(starts[0].json()), R"({"name":"name","auto_archive_duration":1440})");
}

TEST_F(DiscordRest, ReplyFallsBackToAPlainSend) {
  auto a = adapter();
  chat::ChannelRef ch{"discord", "123", std::nullopt, std::nullopt, std::nullopt};
  // Unusable reply ids: a plain send, no reference.
  for (const char* bad : {"", "x1", "-5", "0", "18446744073709551616"}) {
    fake_.clear();
    on_workers(rt_, a.send_message_with_reply(ch, "t", bad));
    auto posts = fake_.requests("POST", "/channels/123/messages");
    ASSERT_EQ(posts.size(), 1u) << bad;
    EXPECT_FALSE(posts[0].json().as_object().contains("message_reference")) << bad;
  }
  // A refused reference: one warning, then the plain message.
  fake_.clear();
  fake_.on_rest([](const Recorded& r) -> std::optional<Answer> {
    if (r.body.find("message_reference") != std::string::npos) {
      return Answer{400, R"({"code":50035,"message":"Invalid Form Body"})"};
    }
    return std::nullopt;
  });
  auto ref = on_workers(rt_, a.send_message_with_reply(ch, "t", "55"));
  auto posts = fake_.requests("POST", "/channels/123/messages");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::serialize(posts[0].json().at("message_reference")), R"({"type":0,"message_id":"55","channel_id":"123"})");
  EXPECT_TRUE(posts[0].json().at("allowed_mentions").as_object().at("replied_user").as_bool());
  EXPECT_FALSE(ref.message_id.empty());
  // A channel id that is not an id: nothing is sent.
  fake_.clear();
  chat::ChannelRef bad{"discord", "abc", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_THROW(on_workers(rt_, a.send_message_with_reply(bad, "t", "55")), InvalidIdError);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(DiscordRest, RenameCutsTo100ScalarValuesAndReactionsAreEncoded) {
  auto a = adapter();
  chat::ChannelRef ch{"discord", "123", "456", std::nullopt, std::nullopt};
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "\U0001F600";
  auto applied = on_workers(rt_, a.rename_thread(ch, wide));
  EXPECT_EQ(applied, wide.substr(0, wide.size() - 4));
  auto patches = fake_.requests("PATCH", "/channels/456");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].json().at("name").as_string(), applied);

  on_workers(rt_, a.add_reaction(chat::MessageRef{ch, "9"}, "🚫"));
  EXPECT_EQ(fake_.requests("PUT", "/channels/456/messages/9/reactions/%F0%9F%9A%AB/@me").size(), 1u);
}

TEST_F(DiscordRest, ErrorsCarryStatusAndCodeAndNoToken) {
  fake_.on_rest([](const Recorded& r) -> std::optional<Answer> {
    if (r.path == "/channels/1") return Answer{404, R"({"code":10003,"message":"Unknown Channel"})"};
    if (r.path == "/channels/2") return Answer{401, R"({"code":0,"message":"401: Unauthorized"})"};
    return std::nullopt;
  });
  auto client = rest();
  try {
    on_workers(rt_, api::get_channel(*client, 1));
    FAIL();
  } catch (const RestError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.code(), 10003);
    EXPECT_EQ(e.message(), "Discord API error 10003: Unknown Channel (HTTP 404)");
  }
  EXPECT_THROW(on_workers(rt_, api::get_channel(*client, 2)), RestError);
  EXPECT_EQ(fake_.requests("GET", "/channels/2").size(), 1u);  // never retried

  // Interaction tokens stay out of error texts, also for transport failures.
  RestOptions o = fake_.rest_options();
  o.base_url = "https://127.0.0.1:1/api/v10";
  auto dead = rest(o);
  try {
    json::object body{{"type", 4}};
    on_workers(rt_, api::create_interaction_response(*dead, 5, "itok-secret-2", std::move(body)));
    FAIL();
  } catch (const RestError& e) {
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.message().starts_with("Discord API request failed: ")) << e.message();
    EXPECT_EQ(e.message().find("itok-secret-2"), std::string::npos) << e.message();
    EXPECT_EQ(e.message().find("tok-secret-1"), std::string::npos) << e.message();
  }
}

TEST_F(DiscordRest, RateLimitsWaitAndRetry) {
  std::atomic<int> calls{0};
  fake_.on_rest([&calls](const Recorded& r) -> std::optional<Answer> {
    if (r.path != "/channels/3") return std::nullopt;
    if (calls.fetch_add(1) < 2) return Answer{429, R"({"message":"You are being rate limited.","retry_after":0.05,"global":false})"};
    return Answer{200, R"({"id":"3","type":0})",
                  {{"X-RateLimit-Bucket", "b1"}, {"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.3"}}};
  });
  auto client = rest();
  auto ch = on_workers(rt_, api::get_channel(*client, 3));
  EXPECT_EQ(ch.id, 3u);
  EXPECT_EQ(calls.load(), 3);
  // The bucket is empty: the next call of the route waits for its reset.
  const auto start = std::chrono::steady_clock::now();
  on_workers(rt_, api::get_channel(*client, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  // Four 429s in a row: three retries, then the 429.
  calls = -10;
  fake_.on_rest([&calls](const Recorded&) -> std::optional<Answer> {
    calls.fetch_add(1);
    return Answer{429, R"({"message":"You are being rate limited.","retry_after":0.01})"};
  });
  try {
    on_workers(rt_, api::get_channel(*client, 4));
    FAIL();
  } catch (const RestError& e) {
    EXPECT_EQ(e.status(), 429);
  }
  EXPECT_EQ(calls.load(), -6);
  // A wait past the deadline fails at once.
  RestOptions quick = fake_.rest_options();
  quick.deadline = std::chrono::milliseconds(500);
  auto q = rest(quick);
  fake_.on_rest([](const Recorded&) -> std::optional<Answer> {
    return Answer{429, R"({"message":"slow down","retry_after":30})"};
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(on_workers(rt_, api::get_channel(*q, 4)), RestError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2) * velmar::test::kSlowdown);
}

// A rate-limit header is a finite number of seconds of at least 0: NaN
// would reach an integer conversion that is undefined for it.
TEST(DiscordRateLimitHeader, OnlyAFiniteNumberOfSecondsIsRead) {
  const struct {
    const char* text;
    std::optional<double> seconds;
    const char* fault;
  } cases[] = {
      {"0.3", 0.3, "a plain number refused"},      {"2", 2.0, "a whole number refused"},
      {"nan", std::nullopt, "NaN taken"},          {"NaN", std::nullopt, "NaN taken"},
      {"-nan", std::nullopt, "NaN taken"},         {"inf", std::nullopt, "infinity taken"},
      {"Infinity", std::nullopt, "infinity taken"}, {"1e400", std::nullopt, "an overflowing number taken"},
      {"-1", std::nullopt, "a negative wait taken"}, {"soon", std::nullopt, "a word taken"},
      {"", std::nullopt, "an empty value taken"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_seconds(c.text), c.seconds) << c.text << ": " << c.fault;
}

// A 429 whose Retry-After is not a number waits the default second.
TEST_F(DiscordRest, ANonFiniteRetryAfterWaitsTheDefaultSecond) {
  std::atomic<int> calls{0};
  fake_.on_rest([&calls](const Recorded& r) -> std::optional<Answer> {
    if (r.path != "/channels/3") return std::nullopt;
    if (calls.fetch_add(1) == 0) return Answer{429, "slow down", {{"Retry-After", "nan"}}};
    return Answer{200, R"({"id":"3","type":0})", {{"X-RateLimit-Bucket", "b1"}, {"X-RateLimit-Remaining", "0"},
                                                  {"X-RateLimit-Reset-After", "nan"}}};
  });
  auto client = rest();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(on_workers(rt_, api::get_channel(*client, 3)).id, 3u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "the NaN wait was not refused";
  // The bucket with a NaN reset is not learned: the next call goes at once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(on_workers(rt_, api::get_channel(*client, 3)).id, 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2) * velmar::test::kSlowdown);
}

TEST_F(DiscordRest, AStalledCallEndsAtItsDeadline) {
  fake_.on_rest([](const Recorded&) -> std::optional<Answer> { return Answer{200, "{}", {}, std::chrono::milliseconds(3000)}; });
  RestOptions o = fake_.rest_options();
  o.deadline = std::chrono::milliseconds(300);
  auto client = rest(o);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    on_workers(rt_, api::get_channel(*client, 8));
    FAIL();
  } catch (const RestError& e) {
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
}  // namespace velmar::core::discord

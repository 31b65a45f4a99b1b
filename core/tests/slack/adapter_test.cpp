// The Web API adapter against the fake Slack: the primitives, the output
// operations, streaming, identity and participation.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/time/clock.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/tests/slack/fake_slack.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::slack {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeSlack;
using testing::on_workers;
namespace json = boost::json;

struct AdapterFixture {
  // The clock and the directory outlive the runtime, so a task still
  // running while the fixture goes never reaches a dead one.
  test::TempDir dir;
  base::time::ManualClock clock;
  base::async::Runtime rt{2};
  FakeSlack fake{rt};
  std::shared_ptr<SlackAdapter> slack = make(true, true, 1s * 30);

  std::shared_ptr<SlackAdapter> make(bool assistant, bool streaming, std::chrono::milliseconds limit) {
    SlackAdapterOptions o;
    o.api_base = fake.api_base();
    o.request_timeout = limit;
    o.clock = &clock;
    auto cache = trust::MultibotCache::load(dir.path() / "threads.json", rt.blocking_executor(), clock);
    return SlackAdapter::create(rt.executor(), base::log::Secret("xoxb-BOT-SECRET"), std::chrono::hours(4), assistant,
                                std::move(cache), streaming, std::move(o));
  }

  template <class F>
  auto run(F f) {
    return on_workers(rt, f());
  }
  // The error text of an operation that must fail.
  template <class F>
  std::string error_of(F f) {
    return run([&]() -> asio::awaitable<std::string> {
      try {
        co_await f();
      } catch (const base::Error& e) {
        co_return e.message();
      }
      co_return std::string("no error");
    });
  }
};

chat::ChannelRef channel(std::optional<std::string> thread) {
  chat::ChannelRef c;
  c.platform = "slack";
  c.channel_id = "C1";
  c.thread_id = std::move(thread);
  return c;
}

TEST(WebApi, OkMustBeTheBooleanTrue) {
  AdapterFixture f;
  struct Case {
    Answer answer;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{200, R"({"ok":true,"x":1})"}, ""},
      {{500, R"({"ok":true})"}, ""},
      {{200, R"({"ok":"true"})"}, "Slack API users.info: unknown error"},
      {{200, R"({"ok":false,"error":"invalid_blocks"})"}, "Slack API users.info: invalid_blocks"},
      {{200, R"({"ok":false,"error":7})"}, "Slack API users.info: unknown error"},
      {{200, R"({"error":"x"})"}, "Slack API users.info: x"},
  };
  for (const auto& c : cases) {
    f.fake.script("users.info", c.answer);
    const auto err = f.error_of([&]() -> asio::awaitable<void> {
      json::object body;
      body["user"] = "U1";
      co_await f.slack->api_post("users.info", std::move(body));
    });
    EXPECT_EQ(err, c.error.empty() ? "no error" : c.error) << c.answer.body;
  }
  f.fake.script("users.info", Answer{200, "<html>not json</html>"});
  const auto err = f.error_of([&]() -> asio::awaitable<void> {
    json::object body;
    co_await f.slack->api_post("users.info", std::move(body));
  });
  EXPECT_NE(err, "no error");
  EXPECT_EQ(err.find("xoxb"), std::string::npos);
}

TEST(WebApi, RequestsAreExactOnTheWire) {
  AdapterFixture f;
  f.run([&]() -> asio::awaitable<int> {
    std::vector<std::pair<std::string, std::string>> q{{"channel", "C1"}, {"ts", "1.2"}, {"limit", "200"}, {"c", "a b&"}};
    co_await f.slack->api_get("conversations.replies", std::move(q));
    json::object body;
    body["z"] = 1;
    body["a"] = "é";
    co_await f.slack->api_post("reactions.add", std::move(body));
    co_return 0;
  });
  auto get = f.fake.requests("conversations.replies").at(0);
  EXPECT_EQ(get.http_method, "GET");
  EXPECT_EQ(get.target, "/api/conversations.replies?channel=C1&ts=1.2&limit=200&c=a%20b%26");
  EXPECT_EQ(get.header("Authorization"), "Bearer xoxb-BOT-SECRET");
  auto post = f.fake.requests("reactions.add").at(0);
  EXPECT_EQ(post.http_method, "POST");
  EXPECT_EQ(post.body, R"({"z":1,"a":"é"})");
  EXPECT_EQ(post.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(WebApi, SlowAnswerFailsWithTheTimeLimit) {
  AdapterFixture f;
  auto quick = f.make(true, true, 300ms);
  f.fake.script("auth.test", Answer{200, R"({"ok":true,"user_id":"U"})", 2s});
  const auto began = std::chrono::steady_clock::now();
  const auto err = f.error_of([&]() -> asio::awaitable<void> {
    json::object body;
    co_await quick->api_post("auth.test", std::move(body));
  });
  EXPECT_NE(err, "no error");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1900ms);
}

TEST(Output, PostsUpdatesAndReactions) {
  AdapterFixture f;
  auto ref = f.run([&]() -> asio::awaitable<chat::MessageRef> {
    auto r = co_await f.slack->send_message(channel(std::nullopt), "**hi**");
    co_return r;
  });
  EXPECT_EQ(ref.channel, channel(std::nullopt));
  EXPECT_EQ(ref.message_id, "100.1");
  EXPECT_EQ(f.fake.requests("chat.postMessage").at(0).body,
            R"({"channel":"C1","blocks":[{"type":"markdown","text":"**hi**"}],"text":"*hi*"})");

  // A refused block is retried once without blocks, keeping thread_ts.
  f.fake.script("chat.postMessage", Answer{200, R"({"ok":false,"error":"invalid_blocks"})"});
  f.run([&]() -> asio::awaitable<int> {
    co_await f.slack->send_message(channel("9.9"), "x");
    co_return 0;
  });
  auto posts = f.fake.requests("chat.postMessage");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[2].body, R"({"channel":"C1","text":"x","thread_ts":"9.9"})");

  // Other errors are returned; a post without ts fails.
  f.fake.script("chat.postMessage", Answer{200, R"({"ok":false,"error":"channel_not_found"})"});
  EXPECT_EQ(f.error_of([&]() -> asio::awaitable<void> { co_await f.slack->send_message(channel(std::nullopt), "x"); }),
            "Slack API chat.postMessage: channel_not_found");
  f.fake.script("chat.postMessage", Answer{200, R"({"ok":true,"ts":5})"});
  EXPECT_EQ(f.error_of([&]() -> asio::awaitable<void> { co_await f.slack->send_message(channel(std::nullopt), "x"); }),
            "no ts in chat.postMessage response");

  chat::MessageRef msg{channel("1.0"), "1.5"};
  f.fake.script("chat.update", Answer{200, R"({"ok":false,"error":"msg_blocks_too_long"})"});
  f.run([&]() -> asio::awaitable<int> {
    co_await f.slack->edit_message(msg, "new");
    co_return 0;
  });
  auto updates = f.fake.requests("chat.update");
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].body, R"({"channel":"C1","ts":"1.5","text":"new"})");

  f.fake.script("reactions.add", Answer{200, R"({"ok":false,"error":"already_reacted"})"});
  f.fake.script("reactions.remove", Answer{200, R"({"ok":false,"error":"no_reaction"})"});
  f.run([&]() -> asio::awaitable<int> {
    co_await f.slack->add_reaction(msg, "\U0001F9D0");
    co_await f.slack->remove_reaction(msg, "\U0001F440");
    co_return 0;
  });
  EXPECT_EQ(f.fake.requests("reactions.add").at(0).body, R"({"channel":"C1","timestamp":"1.5","name":"grey_question"})");
  EXPECT_EQ(f.fake.requests("reactions.remove").at(0).body, R"({"channel":"C1","timestamp":"1.5","name":"eyes"})");
  f.fake.script("reactions.add", Answer{200, R"({"ok":false,"error":"not_in_channel"})"});
  EXPECT_EQ(f.error_of([&]() -> asio::awaitable<void> { co_await f.slack->add_reaction(msg, "\u26A1"); }),
            "Slack API reactions.add: not_in_channel");

  // create_thread makes no call; the thread is the trigger's own ts.
  chat::MessageRef reply{channel("1.0"), "3.3"};
  auto thread = f.run([&]() -> asio::awaitable<chat::ChannelRef> {
    auto t = co_await f.slack->create_thread(channel(std::nullopt), reply, "title");
    co_return t;
  });
  EXPECT_EQ(thread, channel("3.3"));
}

TEST(Streaming, Decisions) {
  AdapterFixture f;
  struct Case {
    bool assistant, streaming, other_bot, native, stream;
  };
  for (const auto& c : std::vector<Case>{{true, true, false, true, true},
                                         {true, false, false, false, false},
                                         {false, true, false, false, true},
                                         {true, true, true, false, false}}) {
    auto a = f.make(c.assistant, c.streaming, 30s);
    EXPECT_EQ(a->uses_native_streaming(c.other_bot), c.native);
    EXPECT_EQ(a->use_streaming(c.other_bot), c.stream);
    EXPECT_EQ(a->uses_assistant_status(), c.assistant);
  }
}

TEST(Streaming, NativeStreamThenFinalReplace) {
  AdapterFixture f;
  f.run([&]() -> asio::awaitable<int> {
    const std::optional<chat::StreamRecipient> who = chat::StreamRecipient{"U1", "T1"};
    const auto where = channel(std::nullopt);
    auto ref = co_await f.slack->stream_begin(where, who);
    EXPECT_EQ(ref.message_id, "200.1");
    EXPECT_FALSE(ref.channel.thread_id.has_value());
    co_await f.slack->stream_append(ref, "A");
    co_await f.slack->stream_finish(ref, "AB");
    co_await f.slack->set_status(where, "thinking");
    const auto left = co_await f.slack->streams_size();
    EXPECT_EQ(left, 0u);
    co_return 0;
  });
  EXPECT_EQ(f.fake.requests("chat.startStream").at(0).body,
            R"({"channel":"C1","thread_ts":"","recipient_user_id":"U1","recipient_team_id":"T1"})");
  EXPECT_EQ(f.fake.requests("chat.appendStream").at(0).body, R"({"channel":"C1","ts":"200.1","markdown_text":"A"})");
  EXPECT_EQ(f.fake.requests("chat.stopStream").at(0).body, R"({"channel":"C1","ts":"200.1"})");
  EXPECT_EQ(f.fake.count("chat.update"), 1u);
  EXPECT_EQ(f.fake.requests("assistant.threads.setStatus").at(0).body,
            R"({"channel_id":"C1","thread_ts":"","status":"thinking"})");
}

TEST(Streaming, FallbackPostsAndEditsTheWholeText) {
  AdapterFixture f;
  for (bool start_fails : {false, true}) {
    SCOPED_TRACE(start_fails ? "start fails" : "no recipient");
    FakeSlack& fake = f.fake;
    const auto before_updates = fake.count("chat.update");
    if (start_fails) fake.script("chat.startStream", Answer{200, R"({"ok":false,"error":"not_allowed"})"});
    std::optional<chat::StreamRecipient> who;
    if (start_fails) who = chat::StreamRecipient{"U1", "T1"};
    f.run([&]() -> asio::awaitable<int> {
      auto ref = co_await f.slack->stream_begin(channel("7.7"), who);
      auto entry = co_await f.slack->stream_entry(ref.message_id);
      EXPECT_TRUE(entry && !entry->native);
      co_await f.slack->stream_append(ref, "A");
      co_await f.slack->stream_append(ref, "B");
      co_await f.slack->stream_append(ref, "C");
      co_await f.slack->stream_finish(ref, "ABC!");
      co_return 0;
    });
    auto updates = fake.requests("chat.update");
    ASSERT_EQ(updates.size(), before_updates + 4);
    std::vector<std::string> texts;
    for (std::size_t i = before_updates; i < updates.size(); ++i) {
      texts.push_back(std::string(json::parse(updates[i].body).at("text").as_string()));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"A", "AB", "ABC", "ABC!"}));
  }
  EXPECT_EQ(f.fake.count("chat.startStream"), 1u);
  EXPECT_EQ(f.fake.count("chat.appendStream"), 0u);
  const auto placeholder = json::parse(f.fake.requests("chat.postMessage").at(0).body);
  EXPECT_EQ(placeholder.at("text").as_string(), "\u2026");

  // A failed final edit in post+edit mode posts the text anew.
  f.fake.set_default("chat.update", Answer{200, R"({"ok":false,"error":"cant_update_message"})"});
  const auto posts = f.fake.count("chat.postMessage");
  f.run([&]() -> asio::awaitable<int> {
    auto ref = co_await f.slack->stream_begin(channel("7.7"), std::nullopt);
    co_await f.slack->stream_finish(ref, "final");
    co_return 0;
  });
  EXPECT_EQ(f.fake.count("chat.postMessage"), posts + 2);
}

TEST(Identity, BotUserIdIsFetchedOnceAndFailuresRetry) {
  AdapterFixture f;
  f.fake.script("auth.test", Answer{200, R"({"ok":false,"error":"invalid_auth"})"});
  f.fake.script("auth.test", Answer{200, R"({"ok":true})"});
  auto ids = f.run([&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> out;
    for (int i = 0; i < 4; ++i) out.push_back(co_await f.slack->get_bot_user_id());
    co_return out;
  });
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "UBOT", "UBOT"}));
  EXPECT_EQ(f.fake.count("auth.test"), 3u);
}

TEST(Identity, TrustedBotsByBotIdOrResolvedUserId) {
  AdapterFixture f;
  const std::set<std::string> trusted{"B1", "U9"};
  f.fake.script("bots.info", Answer{200, R"({"ok":false,"error":"bot_not_found"})"});
  f.fake.set_default("bots.info", Answer{200, R"({"ok":true,"bot":{"user_id":"U9"}})"});
  auto r = f.run([&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<bool> out;
    const std::set<std::string> none;
    out.push_back(co_await f.slack->trusted_bot_ids_contains(none, ""));
    out.push_back(co_await f.slack->trusted_bot_ids_contains(trusted, "B1"));
    out.push_back(co_await f.slack->trusted_bot_ids_contains(trusted, ""));
    out.push_back(co_await f.slack->trusted_bot_ids_contains(trusted, "B2"));  // bots.info fails
    out.push_back(co_await f.slack->trusted_bot_ids_contains(trusted, "B2"));  // resolves U9
    out.push_back(co_await f.slack->trusted_bot_ids_contains(trusted, "B2"));  // cached
    co_return out;
  });
  EXPECT_EQ(r, (std::vector<bool>{true, true, false, false, true, true}));
  EXPECT_EQ(f.fake.count("bots.info"), 2u);
}

TEST(Identity, ParticipationIsCheckedFailClosedAndCached) {
  AdapterFixture f;
  using P = SlackAdapter::Participation;
  auto ask = [&](std::string ts) {
    return f.run([&]() -> asio::awaitable<P> {
      auto p = co_await f.slack->bot_participated_in_thread("C1", ts);
      co_return p;
    });
  };
  // Parent mentions the bot.
  f.fake.script("conversations.replies", Answer{200, R"({"ok":true,"messages":[{"text":"hey <@UBOT>"},{"user":"U2"}]})"});
  auto p = ask("1.0");
  EXPECT_TRUE(p.participated);
  EXPECT_FALSE(p.multibot);
  EXPECT_EQ(f.fake.requests("conversations.replies").at(0).target,
            "/api/conversations.replies?channel=C1&ts=1.0&limit=200&inclusive=true");
  // Cached: no call.
  EXPECT_TRUE(ask("1.0").participated);
  EXPECT_EQ(f.fake.count("conversations.replies"), 1u);
  // Authored a reply.
  f.fake.script("conversations.replies", Answer{200, R"({"ok":true,"messages":[{"text":"x"},{"user":"UBOT"}]})"});
  EXPECT_TRUE(ask("2.0").participated);
  // Not involved, a failure, no array: not participated, nothing cached.
  f.fake.script("conversations.replies", Answer{200, R"({"ok":true,"messages":[{"text":"<@UBOT2>"}]})"});
  EXPECT_FALSE(ask("3.0").participated);
  f.fake.script("conversations.replies", Answer{200, R"({"ok":false,"error":"ratelimited"})"});
  EXPECT_FALSE(ask("3.0").participated);
  f.fake.script("conversations.replies", Answer{200, R"({"ok":true,"messages":{}})"});
  EXPECT_FALSE(ask("3.0").participated);
  // One call each for 1.0, 2.0 and the three answers about 3.0.
  EXPECT_EQ(f.fake.count("conversations.replies"), 5u);
  // The cache expires with the session TTL.
  f.clock.advance(std::chrono::hours(4));
  f.fake.script("conversations.replies", Answer{200, R"({"ok":true,"messages":[]})"});
  EXPECT_FALSE(ask("1.0").participated);
  // Another bot seen in the thread marks it multibot, on the cached path too.
  f.fake.script("conversations.replies", Answer{200, R"({"ok":true,"messages":[{"user":"UBOT"}]})"});
  f.run([&]() -> asio::awaitable<int> {
    co_await f.slack->note_other_bot_in_thread("5.0");
    co_return 0;
  });
  EXPECT_TRUE(ask("5.0").multibot);
  EXPECT_TRUE(ask("5.0").multibot);
  EXPECT_TRUE(f.slack->multibot_cache().is_multibot("5.0"));
}

TEST(Identity, UserNamesAreCachedForFiveMinutes) {
  AdapterFixture f;
  struct Case {
    std::string body;
    std::string name;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"user":{"name":"n","profile":{"display_name":"","real_name":"Real"}}})", "Real"},
      {R"({"ok":true,"user":{"name":"n","profile":{"display_name":"","real_name":""}}})", "n"},
      {R"({"ok":true,"user":{"name":"n"}})", "U1"},
      {R"({"ok":false})", "U1"},
  };
  for (const auto& c : cases) {
    f.fake.script("users.info", Answer{200, c.body});
    auto name = f.run([&]() -> asio::awaitable<std::string> {
      auto n = co_await f.slack->resolve_user_name("U1");
      co_return n;
    });
    EXPECT_EQ(name, c.name) << c.body;
    f.clock.advance(301s);
  }
  // Within 300 s the cached name answers without a call.
  const auto calls = f.fake.count("users.info");
  f.run([&]() -> asio::awaitable<int> {
    co_await f.slack->resolve_user_name("U7");
    co_await f.slack->resolve_user_name("U7");
    co_return 0;
  });
  EXPECT_EQ(f.fake.count("users.info"), calls + 1);
  EXPECT_EQ(f.fake.requests("users.info").back().body, R"({"user":"U7"})");
}

}  // namespace
}  // namespace velmar::core::slack

/*
 * Tests how the adapter gets, reuses and renews its tenant token and how it finds its own bot id,
 * against a fake server and a clock the tests move by hand. The fake numbers its tokens t-1, t-2
 * and so on and counts failed answers too, so a returned token tells how many requests came before
 * it. The bot lookup goes through the same token, so a token failure ends it early. The retry runs
 * detached, and a test must wait until it sleeps on the clock before moving the time.
 */
#include "gateway/src/adapters/feishu/token.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/error/error.hpp"
#include "gateway/src/adapters/feishu/adapter.hpp"
#include "gateway/tests/adapters/feishu/feishu_fixture.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;

// The helpers turn coroutine calls into plain blocking ones, so a test reads as a sequence of
// requests and clock steps.
class FeishuToken : public FeishuFixture {
 protected:
  std::string token(FeishuAdapter& a) {
    // The lambda's captures are references, which is sound because block_on returns after the
    // coroutine has ended, within the same expression that holds the lambda.
    return rt.block_on([&]() -> boost::asio::awaitable<std::string> { co_return (co_await a.get_token()).expose(); }());
  }
  // Gives the text of the error thrown, or "no error" when a token came back, so that a test can
  // tell the two apart. Exceptions of other types pass through and fail the test.
  std::string token_error(FeishuAdapter& a) {
    return rt.block_on([&]() -> boost::asio::awaitable<std::string> {
      try {
        co_await a.get_token();
      } catch (const base::Error& e) {
        co_return e.what();
      }
      co_return "no error";
    }());
  }
  std::size_t token_requests() {
    return test_fakes::requests_to(fake().requests(), "POST", "/open-apis/auth/v3/tenant_access_token").size();
  }
};

// The body is compared as raw text, so the key order is fixed too. There is no authorization
// header because this is the call that obtains the token.
TEST_F(FeishuToken, TheRequestCarriesTheCredentialsAsJson) {
  auto a = adapter();
  EXPECT_EQ(token(*a), "t-1");
  const auto reqs = test_fakes::requests_to(fake().requests(), "POST", "/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(std::string(reqs[0].at("body").as_string()), R"({"app_id":"cli_test","app_secret":"app-secret-value"})");
  EXPECT_EQ(reqs[0].at("headers").at("content-type").as_string(), "application/json; charset=utf-8");
  EXPECT_FALSE(reqs[0].at("headers").as_object().contains("authorization"));
}

// A 7200 s lifetime gives 7200 - 300 = 6900 s of reuse. At 6899 s the cached token is served; at
// exactly 6900 s it is not.
TEST_F(FeishuToken, ReusedUntilLifetimeMinus300) {
  auto a = adapter();
  EXPECT_EQ(token(*a), "t-1");
  clock.advance(6899s);
  EXPECT_EQ(token(*a), "t-1") << "6899 s into a 7200 s lifetime";
  clock.advance(1s);
  EXPECT_EQ(token(*a), "t-2") << "refreshed from 6900 s on";
  EXPECT_EQ(token_requests(), 2u);
}

// The reuse time is the lifetime minus 300, so 300 gives 0 and 301 gives 1 second. A lifetime that
// is missing, negative, fractional or a string is replaced by 7200, hence 6900.
TEST_F(FeishuToken, LifetimesOfTheAnswer) {
  struct Case {
    const char* fault;
    const char* mode;
    std::chrono::seconds reuse_until;  // 0: never reused
  };
  const std::vector<Case> cases = {
      {"a 300 s lifetime reused", "expire:300", 0s},
      {"a 301 s lifetime never reused", "expire:301", 1s},
      {"an absent expire not 7200", "expire:absent", 6900s},
      {"a negative expire taken", "expire:-5", 6900s},
      {"a fractional expire taken", "expire:1.5", 6900s},
      {"a string expire taken", "expire:str", 6900s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    fake().script(boost::json::object{{"token", boost::json::array{c.mode}}});
    auto a = adapter();
    token(*a);
    // The clock stops one second before the limit to show that the token is still reused, then
    // moves onto it. With a limit of 0 the clock stays put, and the second call must already make
    // the second request.
    if (c.reuse_until.count() > 0) {
      clock.advance(c.reuse_until - 1s);
      token(*a);
      EXPECT_EQ(token_requests(), 1u);
      clock.advance(1s);
    }
    token(*a);
    EXPECT_EQ(token_requests(), 2u);
  }
}

// Each failure throws a text of its own and stores nothing, so the next call makes a new request.
// Only the start of the text is compared, as a parse error may end in the parser's words.
TEST_F(FeishuToken, FailuresKeepTheCacheAndHaveTheirTexts) {
  struct Case {
    const char* fault;
    const char* mode;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a non-JSON answer accepted", "notjson", "feishu token refresh parse failed: "},
      {"a missing code read as 0", "nocode", "feishu token refresh error: code=-1 msg=unknown status=200 OK"},
      {"a refusal without its code and status", "refused",
       "feishu token refresh error: code=10003 msg=invalid app_secret status=400 Bad Request"},
      {"a missing token accepted", "notoken", "feishu token refresh: missing tenant_access_token"},
      {"an answer over 1 MiB read whole", "huge", "feishu token refresh parse failed: response body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    fake().reset();
    // Restarts the token numbers so that each case can expect the same result: the failing answer
    // uses up t-1 and the next call gets t-2.
    fake().call("/__restart_tokens", boost::json::object{});
    fake().script(boost::json::object{{"token", boost::json::array{c.mode}}});
    auto a = adapter();
    const auto err = token_error(*a);
    EXPECT_TRUE(err.starts_with(c.text)) << err;
    EXPECT_EQ(err.find("app-secret-value"), std::string::npos);
    EXPECT_EQ(token(*a), "t-2") << "the next call tries again";
  }
}

// The body decides, not the HTTP status: a valid token under status 500 is taken.
TEST_F(FeishuToken, StatusIsIgnoredWhenTheBodySucceeds) {
  fake().script(boost::json::object{{"token", boost::json::array{"status500"}}});
  auto a = adapter();
  EXPECT_EQ(token(*a), "t-1");
}

// At 7000 s the token is past its 6900 s of reuse. The failed refresh throws instead of handing
// out t-1 and uses up t-2, so the next success is t-3.
TEST_F(FeishuToken, AFailedRefreshNeverServesTheExpiredToken) {
  auto a = adapter();
  EXPECT_EQ(token(*a), "t-1");
  clock.advance(7000s);
  fake().script(boost::json::object{{"token", boost::json::array{"notjson"}}});
  EXPECT_NE(token_error(*a), "no error");
  EXPECT_EQ(token(*a), "t-3");
}

TEST_F(FeishuToken, TwentyConcurrentCallersShareOneRequest) {
  auto a = adapter();
  // Sized before the tasks start, because they write through pointers to its elements and growing
  // the vector would move them.
  std::vector<std::string> got(20);
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    base::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 20; ++i) {
      // Takes its inputs as parameters, which are kept in the coroutine's frame. Captures would be
      // lost when the lambda goes out of scope at the end of the loop pass, while the task may
      // still be running.
      auto one = [](std::shared_ptr<FeishuAdapter> a, std::string* out) -> boost::asio::awaitable<void> {
        *out = (co_await a->get_token()).expose();
      };
      tasks.spawn(one(a, &got[i]), "token");
    }
    co_await tasks.join();
  }());
  for (const auto& g : got) EXPECT_EQ(g, "t-1");
  EXPECT_EQ(token_requests(), 1u);
}

// The limit runs in real time, so the test uses the steady clock and not the fixture's. The 5 s
// bound leaves a slow machine ample room above the 500 ms limit.
TEST_F(FeishuToken, AStalledRequestEndsAtTheAdaptersTimeLimit) {
  fake().script(boost::json::object{{"token", boost::json::array{"stall"}}});
  auto o = options();
  o.timings.request_timeout = 500ms;
  auto a = std::make_shared<FeishuAdapter>(test_config(), rt.executor(), o);
  const auto start = std::chrono::steady_clock::now();
  const auto err = token_error(*a);
  EXPECT_TRUE(err.starts_with("feishu token refresh request failed: ")) << err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A detached coroutine hands back no result, so the flag is what shows that the retry has
// returned. It is shared, so it stays valid even if a failed check ends the test first.
boost::asio::awaitable<void> run_retry(std::shared_ptr<FeishuAdapter> a, base::async::WatchReceiver<bool> stop,
                                       std::shared_ptr<std::atomic<bool>> done) {
  co_await retry_bot_identity(std::move(a), std::move(stop));
  done->store(true);
}

class FeishuIdentity : public FeishuFixture {
 protected:
  // The lookup itself reports failure through the log and does not throw, so the stored id is read
  // afterwards to see what it left behind.
  std::optional<std::string> resolve(FeishuAdapter& a) {
    return rt.block_on([&]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_await a.resolve_bot_identity();
      co_return co_await a.bot_open_id();
    }());
  }
};

// A refused answer that still carries an open_id sets the identity; an answer without one leaves
// it empty. A token failure gets a log text of its own and stops before bot info is asked.
TEST_F(FeishuIdentity, OutcomesOfTheLookup) {
  struct Case {
    const char* fault;
    const char* token_mode;
    const char* bot_mode;
    std::optional<std::string> id;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"the id not stored", "ok", "ok", "ou_bot", "feishu bot identity resolved"},
      {"a refused answer's id dropped", "ok", "refused", "ou_bot", "bot_open_id=ou_bot"},
      {"a missing id stored", "ok", "noid", std::nullopt, "err=feishu bot info: missing open_id"},
      {"a non-JSON answer stored", "ok", "notjson", std::nullopt,
       "feishu bot identity lookup failed, mention gating may not work"},
      {"a token error not told apart", "notjson", "ok", std::nullopt,
       "feishu bot identity lookup failed (token error), mention gating may not work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogLines logs;
    fake().reset();
    fake().call("/__restart_tokens", boost::json::object{});
    fake().script(boost::json::object{{"token", boost::json::array{c.token_mode}}, {"bot", boost::json::array{c.bot_mode}}});
    auto a = adapter();
    EXPECT_EQ(resolve(*a), c.id);
    EXPECT_TRUE(logs.has(c.log)) << logs.all();
    EXPECT_FALSE(logs.has("t-1")) << "the token reached a log line";
    const auto info = test_fakes::requests_to(fake().requests(), "GET", "/open-apis/bot/v3/info");
    if (std::string_view(c.token_mode) == "ok") {
      ASSERT_EQ(info.size(), 1u);
      EXPECT_EQ(info[0].at("headers").at("authorization").as_string(), "Bearer t-1");
    } else {
      EXPECT_TRUE(info.empty()) << "bot info asked without a token";
    }
  }
}

// The first wait comes before the first lookup. The waits are 60 s, then 120 cut to the cap of
// 100, then 100 again. Two answers lack the id and the third has it, which makes three lookups and
// ends the retry.
TEST_F(FeishuIdentity, TheRetryBacksOffUntilTheIdentityIsKnown) {
  LogLines logs;
  fake().script(boost::json::object{{"bot", boost::json::array{"noid", "noid"}}});
  auto o = options();
  o.timings.identity_retry_first = 60s;
  o.timings.identity_retry_cap = 100s;
  auto a = std::make_shared<FeishuAdapter>(test_config(), rt.executor(), o);
  base::async::Watch<bool> stop(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(rt.executor(), run_retry(a, stop.subscribe(), done), boost::asio::detached);
  const auto bot_calls = [&] { return test_fakes::requests_to(fake().requests(), "GET", "/open-apis/bot/v3/info").size(); };
  // The clock is moved only once the retry sleeps on it: moved before, the
  // wait would start from the later time and the step would be lost.
  const auto asleep = [&] { return velmar::test::eventually([&] { return clock.pending() == 1; }); };
  ASSERT_TRUE(asleep());
  // A pause in real time, to let a lookup that came too early show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bot_calls(), 0u) << "the first retry came before 60 s";
  clock.advance(60s);
  ASSERT_TRUE(velmar::test::eventually([&] { return bot_calls() == 1; }));
  ASSERT_TRUE(asleep());
  clock.advance(99s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(bot_calls(), 1u) << "the second wait was not doubled (to the cap of 100 s)";
  clock.advance(1s);
  ASSERT_TRUE(velmar::test::eventually([&] { return bot_calls() == 2; }));
  ASSERT_TRUE(asleep());
  clock.advance(100s);
  ASSERT_TRUE(velmar::test::eventually([&] { return done->load(); })) << "the retry did not end once resolved";
  EXPECT_EQ(bot_calls(), 3u);
  EXPECT_TRUE(logs.has("feishu bot identity resolved"));
}

// The clock is not moved here, so the stop alone can end the wait, and it must do so without a
// lookup.
TEST_F(FeishuIdentity, TheRetryEndsWhenStopped) {
  auto a = adapter();
  base::async::Watch<bool> stop(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  boost::asio::co_spawn(rt.executor(), run_retry(a, stop.subscribe(), done), boost::asio::detached);
  stop.send(true);
  ASSERT_TRUE(velmar::test::eventually([&] { return done->load(); }));
  EXPECT_TRUE(test_fakes::requests_to(fake().requests(), "GET", "/open-apis/bot/v3/info").empty());
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

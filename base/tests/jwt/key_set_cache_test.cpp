#include "base/jwt/key_set_cache.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

#include "base/async/bounded_channel.hpp"
#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"
#include "test/support/eventually.hpp"

namespace velmar::base::jwt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Cache = KeySetCache<std::string>;

// A key-set endpoint the test answers by hand: each fetch waits for one
// scripted outcome ("" fails with "fetch failed", anything else is the one
// key of the set).
struct ScriptedFetch {
  async::BoundedChannel<std::string> outcomes{64};
  std::atomic<int> calls{0};

  Cache::Fetch fetch() {
    return [this]() -> asio::awaitable<Cache::Keys> {
      ++calls;
      // A fetch the test never answers fails instead of hanging the test.
      auto next = co_await async::with_timeout(outcomes.receive(), std::chrono::seconds(10));
      if (!next || next->empty()) throw Error("fetch failed");
      co_return Cache::Keys{*next};
    };
  }
};

// The outcome of one caller: its first key, or "error: ..." or "none".
asio::awaitable<std::string> describe(asio::awaitable<Cache::KeysPtr> op) {
  try {
    Cache::KeysPtr keys = co_await std::move(op);
    co_return keys ? keys->front() : std::string("none");
  } catch (const Error& e) {
    co_return "error: " + e.message();
  }
}

struct KeySetCacheFixture : ::testing::Test {
  async::Runtime rt{2};
  time::ManualClock clock;
  Cache cache{clock};
  ScriptedFetch script;

  std::string get() { return rt.block_on(describe(cache.get(script.fetch()))); }
  Cache::KeysPtr current() { return rt.block_on(cache.get(script.fetch())); }
  std::string refetch(Cache::KeysPtr searched) { return rt.block_on(describe(cache.refetch(searched, script.fetch()))); }
  void answer(std::string outcome) { ASSERT_TRUE(script.outcomes.try_send(std::move(outcome)) == async::TrySendResult::Sent); }

  // Starts `n` callers at once; they finish when the script answers. It
  // returns once every caller has asked the cache (each has run up to its
  // first wait), so that none comes after the fetch has ended.
  std::shared_ptr<std::vector<std::string>> start_many(int n, bool forced, Cache::KeysPtr searched = nullptr) {
    auto results = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    auto strand = asio::make_strand(rt.executor());
    for (int i = 0; i < n; ++i) {
      auto op = forced ? cache.refetch(searched, script.fetch()) : cache.get(script.fetch());
      asio::co_spawn(
          strand,
          [](asio::awaitable<std::string> d, std::shared_ptr<std::vector<std::string>> out,
             std::shared_ptr<std::mutex> m) -> asio::awaitable<void> {
            std::string r = co_await std::move(d);
            std::lock_guard lock(*m);
            out->push_back(std::move(r));
          }(describe(std::move(op)), results, mu),
          asio::detached);
    }
    // The strand runs the callers' starts in order, so this runs after all.
    std::promise<void> asked;
    asio::post(strand, [&asked] { asked.set_value(); });
    asked.get_future().wait();
    return results;
  }
};

TEST_F(KeySetCacheFixture, ConcurrentCallersShareOneFetchAndItsOutcome) {
  // Twenty callers on an empty cache: one fetch, and all get its keys.
  auto results = start_many(20, false);
  ASSERT_TRUE(test::eventually([&] { return script.calls == 1; }));
  answer("k1");
  ASSERT_TRUE(test::eventually([&] { return results->size() == 20; }));
  EXPECT_EQ(std::count(results->begin(), results->end(), "k1"), 20);
  EXPECT_EQ(script.calls, 1);

  // Twenty callers after the set expired, while the fetch fails: one fetch,
  // all get its error, and the expired set is not served.
  clock.advance(3600s);
  results = start_many(20, false);
  ASSERT_TRUE(test::eventually([&] { return script.calls == 2; }));
  answer("");
  ASSERT_TRUE(test::eventually([&] { return results->size() == 20; }));
  EXPECT_EQ(std::count(results->begin(), results->end(), "error: fetch failed"), 20);
  EXPECT_EQ(script.calls, 2);
  EXPECT_EQ(cache.fetches(), 2u);
}

TEST_F(KeySetCacheFixture, ServesTheSetUntilItsMaxAge) {
  answer("k1");
  EXPECT_EQ(get(), "k1");
  clock.advance(3599s);
  EXPECT_EQ(get(), "k1");
  EXPECT_EQ(script.calls, 1);
  clock.advance(1s);
  answer("k2");
  EXPECT_EQ(get(), "k2");
  EXPECT_EQ(script.calls, 2);
}

TEST_F(KeySetCacheFixture, ForcedFetchOnlyForAnOldEnoughSetAndKeepsTheSetWhenItFails) {
  answer("k1");
  const Cache::KeysPtr first = current();

  // Younger than 60 s: no fetch, the caller fails at once.
  clock.advance(59s);
  EXPECT_EQ(refetch(first), "none");
  EXPECT_EQ(script.calls, 1);

  // At 60 s: one fetch; when it fails, the set stays and is still served.
  clock.advance(1s);
  answer("");
  EXPECT_EQ(refetch(first), "error: fetch failed");
  EXPECT_EQ(get(), "k1");
  EXPECT_EQ(script.calls, 2);

  // A successful forced fetch replaces the set.
  answer("k2");
  EXPECT_EQ(refetch(first), "k2");
  EXPECT_EQ(get(), "k2");

  // A caller that searched the old set gets the newer one without a fetch.
  EXPECT_EQ(refetch(first), "k2");
  EXPECT_EQ(script.calls, 3);
}

TEST_F(KeySetCacheFixture, ConcurrentForcedFetchesAreOne) {
  answer("k1");
  const Cache::KeysPtr first = current();
  clock.advance(60s);
  auto results = start_many(20, true, first);
  ASSERT_TRUE(test::eventually([&] { return script.calls == 2; }));
  // Meanwhile a caller of the normal path is served the current set at once.
  EXPECT_EQ(get(), "k1");
  answer("k2");
  ASSERT_TRUE(test::eventually([&] { return results->size() == 20; }));
  EXPECT_EQ(std::count(results->begin(), results->end(), "k2"), 20);
  EXPECT_EQ(script.calls, 2);
}

}  // namespace
}  // namespace velmar::base::jwt

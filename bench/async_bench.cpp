// Channel throughput: one producer and one consumer task on a two-worker
// runtime passing 10'000 ints, through the bounded channel (capacity 64, so
// both sides park and wake) and through the broadcast channel (one receiver).
// Compare the two against each other and against later changes to the
// waiter hand-off.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include "base/async/bounded_channel.hpp"
#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"

namespace {
namespace asio = boost::asio;
using namespace velmar::base::async;

constexpr int kItems = 10'000;

asio::awaitable<void> produce(BoundedChannel<int>& ch) {
  for (int i = 0; i < kItems; ++i) co_await ch.send(i);
  ch.close();
}

void BM_BoundedChannel(benchmark::State& state) {
  Runtime rt(2);
  for (auto _ : state) {
    BoundedChannel<int> ch(64);
    long sum = rt.block_on([&]() -> asio::awaitable<long> {
      spawn(rt.executor(), produce(ch), "producer");
      long total = 0;
      while (auto v = co_await ch.receive()) total += *v;
      co_return total;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BoundedChannel)->Unit(benchmark::kMillisecond)->MinTime(0.2);

asio::awaitable<void> broadcast_all(BroadcastChannel<int>& ch) {
  for (int i = 0; i < kItems; ++i) {
    ch.send(i);
    if (i % 256 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  ch.close();
}

void BM_BroadcastChannel(benchmark::State& state) {
  Runtime rt(2);
  for (auto _ : state) {
    BroadcastChannel<int> ch(1024);
    auto rx = ch.subscribe();
    long sum = rt.block_on([&]() -> asio::awaitable<long> {
      spawn(rt.executor(), broadcast_all(ch), "producer");
      long total = 0;
      for (;;) {
        auto r = co_await rx.receive();
        if (std::holds_alternative<BroadcastClosed>(r)) break;
        if (auto* v = std::get_if<int>(&r)) total += *v;
      }
      co_return total;
    }());
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BroadcastChannel)->Unit(benchmark::kMillisecond)->MinTime(0.2);
}  // namespace

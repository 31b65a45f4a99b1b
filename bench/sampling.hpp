// What several benchmarks share around their samples: the percentile
// counters, a bounded wait for a condition, and logs switched off.
#pragma once

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log/log.hpp"

namespace velmar::bench {

// The counters "p50_<unit>" and "p99_<unit>" of `samples` (sorted in place);
// none when there are no samples.
inline void percentiles(benchmark::State& state, std::vector<double>& samples, std::string_view unit) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_" + std::string(unit)] = samples[samples.size() / 2];
  state.counters["p99_" + std::string(unit)] = samples[samples.size() * 99 / 100];
}

// Polls `pred` every millisecond; false once `limit` has passed without it.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The yardstick of the token-cache benchmarks: `readers` threads each taking
// a std::shared_mutex read lock and copying a token `calls` times; the
// duration of every read, in nanoseconds.
inline std::vector<double> shared_mutex_read_samples(int readers, int calls) {
  std::shared_mutex mu;
  const std::string held = "bench-token";
  std::vector<std::vector<double>> per(static_cast<std::size_t>(readers));
  std::vector<std::thread> threads;
  for (int t = 0; t < readers; ++t) {
    threads.emplace_back([&, t] {
      auto& out = per[static_cast<std::size_t>(t)];
      out.reserve(static_cast<std::size_t>(calls));
      for (int i = 0; i < calls; ++i) {
        const auto a = std::chrono::steady_clock::now();
        std::string copy;
        {
          std::shared_lock lock(mu);
          copy = held;
        }
        benchmark::DoNotOptimize(copy.data());
        out.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - a).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

inline void silence_logs() {
  base::log::init(base::log::Options{.colour = false, .filter = std::string("off")});
}

}  // namespace velmar::bench

// What several benchmarks share around their samples: the percentile
// counters, a bounded wait for a condition, and logs switched off.
#pragma once

#include <algorithm>
#include <chrono>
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

inline void silence_logs() {
  base::log::init(base::log::Options{.colour = false, .filter = std::string("off")});
}

}  // namespace velmar::bench

// Log line formatting: the cost of one event with three fields, and the cost of
// an event the filter drops (it must not format its fields).
#include <benchmark/benchmark.h>

#include "base/log/log.hpp"

namespace {
using namespace velmar::base::log;

void BM_FormatLine(benchmark::State& state) {
  for (auto _ : state) {
    auto line = format_line("2026-12-16T18:34:14.123456Z", Level::Info, "conn{id=3}:", "velmar_core::config",
                            "config loaded", {kv("path", "config.toml"), kv("size", 1234), kv("ok", true)}, true);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine);

void BM_FilteredOut(benchmark::State& state) {
  init(Options{.sink = Sink::Stdout, .colour = false, .filter = std::string("velmar=info")});
  for (auto _ : state) {
    VLOG_DEBUG("velmar_core::config", "dropped", kv("n", 42));
  }
}
BENCHMARK(BM_FilteredOut);
}  // namespace

// Logging hot paths: formatting one event with three fields (plain and
// coloured), the filter decision every event pays before anything is
// formatted, an event the filter drops (it must not format its fields), and
// URL redaction, which runs wherever an address is logged.
#include <benchmark/benchmark.h>

#include "base/log/log.hpp"
#include "base/log/redact.hpp"

namespace {
using namespace velmar::base::log;

void BM_FormatLine(benchmark::State& state) {
  const bool colour = state.range(0) != 0;
  for (auto _ : state) {
    auto line = format_line("2026-12-16T18:34:14.123456Z", Level::Info, "conn{id=3}:", "velmar_core::config",
                            "config loaded", {kv("path", "config.toml"), kv("size", 1234), kv("ok", true)}, colour);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1)->ArgName("colour");

// A filter with a handful of directives, as an operator debugging one module writes it.
void BM_FilterDecision(benchmark::State& state) {
  auto filter = Filter::parse("warn,velmar=info,velmar_core::pool=debug,velmar_core::acp=trace,velmar_gateway=debug");
  const char* targets[] = {"velmar_core::config", "velmar_core::pool::worker", "hyper::client", "velmar::main"};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->enabled(Level::Debug, targets[i++ & 3]));
  }
}
BENCHMARK(BM_FilterDecision);

void BM_FilteredOut(benchmark::State& state) {
  init(Options{.sink = Sink::Stdout, .colour = false, .filter = std::string("velmar=info")});
  for (auto _ : state) {
    VLOG_DEBUG("velmar_core::config", "dropped", kv("n", 42), kv("path", "config.toml"));
  }
}
BENCHMARK(BM_FilteredOut);

void BM_RedactUrl(benchmark::State& state) {
  for (auto _ : state) {
    auto out = redact_url("https://user:secret@hooks.example.com/services/T000/B000?token=abc&channel=C1#x");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RedactUrl);
}  // namespace

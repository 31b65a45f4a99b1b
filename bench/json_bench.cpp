// JSON on the ACP hot path: every agent output line is one JSON-RPC frame,
// most of them `session/update` notifications. Measures parse + serialize of
// a typical streamed-text frame and of a larger tool-call frame, with Boost.JSON's
// own parser (the baseline) and with the strict reader that rejects duplicate
// keys, so the cost of the strictness is visible.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/strict.hpp"

namespace {

// An agent streaming a chunk of its answer.
const std::string kTextChunk =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01JD8Z4W6KQ3V2N9X7R5T1M0PA",)"
    R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Sure \u2014 I'll look at )"
    R"(the failing test first. The assertion in `parser_test.cpp` expects the offset of the opening quote,\n)"
    R"(but the reader reports the position after the key, so the column is off by the key length."}}}})";

// A tool call finishing, with output, locations and raw input.
const std::string kToolCall =
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01JD8Z4W6KQ3V2N9X7R5T1M0PA",)"
    R"("update":{"sessionUpdate":"tool_call_update","toolCallId":"call_5b1f0e2c","title":"Run tests",)"
    R"("kind":"execute","status":"completed","locations":[{"path":"/home/agent/work/base/json/strict.cpp","line":118}],)"
    R"("rawInput":{"command":["ctest","--test-dir","build","-R","json"],"cwd":"/home/agent/work","timeout_ms":120000},)"
    R"("content":[{"type":"content","content":{"type":"text","text":"Test project /home/agent/work/build\n)"
    R"(    Start 1: StrictJson.ParsesWhatBoostJsonParses\n1/6 Test #1: StrictJson.ParsesWhatBoostJsonParses ...   Passed    0.01 sec\n)"
    R"(    Start 2: StrictJson.DuplicateKeys\n2/6 Test #2: StrictJson.DuplicateKeys ...........   Passed    0.01 sec\n)"
    R"(100% tests passed, 0 tests failed out of 6\n"}},{"type":"diff","path":"/home/agent/work/base/json/strict.cpp",)"
    R"("oldText":"  const std::size_t offset = n;","newText":"  const std::size_t offset = key_start.value_or(n);"}]}}})";

const std::string& frame(const benchmark::State& state) { return state.range(0) == 0 ? kTextChunk : kToolCall; }

void BM_BoostJsonParseSerialize(benchmark::State& state) {
  const std::string& text = frame(state);
  for (auto _ : state) {
    auto v = boost::json::parse(text);
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BoostJsonParseSerialize)->Arg(0)->Arg(1)->ArgName("tool_call");

void BM_StrictParseSerialize(benchmark::State& state) {
  const std::string& text = frame(state);
  for (auto _ : state) {
    auto v = velmar::base::json::parse_strict(text);
    auto out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParseSerialize)->Arg(0)->Arg(1)->ArgName("tool_call");

void BM_StrictParse(benchmark::State& state) {
  const std::string& text = frame(state);
  for (auto _ : state) {
    auto v = velmar::base::json::parse_strict(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_StrictParse)->Arg(0)->Arg(1)->ArgName("tool_call");

}  // namespace

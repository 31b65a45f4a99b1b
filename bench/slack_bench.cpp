// Slack: the output of an answer and the cache bound.
// - BM_SlackAnswerBody: markdown_to_mrkdwn plus build_markdown_blocks plus
//   the serialised chat.postMessage body, as send_message builds it, for an
//   11,900-byte answer with links, bold, headings and fences. Yardstick: 300 µs.
// - BM_SlackCacheBound: enforce_cache_bounds on 1,001 entries, half of them
//   expired (a copy of the map is made outside the timing). Yardstick: 200 µs.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/src/slack/adapter.hpp"
#include "core/src/slack/mrkdwn.hpp"

namespace {

namespace json = boost::json;
namespace sl = velmar::core::slack;

std::string slack_answer() {
  std::string out;
  for (int i = 0; out.size() < 11900; ++i) {
    out += "## Section " + std::to_string(i) + "\n\n";
    out += "Some **bold words** and a [link](https://example.com/page/" + std::to_string(i) +
           ") in a line of ordinary prose, with `inline code` and _emphasis_.\n\n";
    out += "- first point\n- second point with **bold**\n\n";
    if (i % 3 == 0) out += "```cpp\nint main() { return " + std::to_string(i) + "; }\n```\n\n";
  }
  out.resize(11900);
  return out;
}

void BM_SlackAnswerBody(benchmark::State& state) {
  const std::string answer = slack_answer();
  for (auto _ : state) {
    json::object body;
    body["channel"] = "C0123456789";
    body["blocks"] = sl::build_markdown_blocks(answer);
    body["text"] = sl::markdown_to_mrkdwn(answer);
    body["thread_ts"] = "1700000000.000100";
    benchmark::DoNotOptimize(json::serialize(body));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_SlackAnswerBody)->Unit(benchmark::kMicrosecond);

void BM_SlackCacheBound(benchmark::State& state) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::hours ttl{4};
  sl::InstantMap full;
  for (int i = 0; i < 1001; ++i) {
    const auto age = (i % 2 == 0) ? ttl + std::chrono::minutes(i) : std::chrono::minutes(i);
    full.emplace("17000000" + std::to_string(i) + ".000100", now - age);
  }
  std::size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sl::InstantMap cache = full;
    state.ResumeTiming();
    sl::enforce_cache_bounds(cache, ttl, now);
    left = cache.size();
  }
  state.counters["left"] = static_cast<double>(left);
}
BENCHMARK(BM_SlackCacheBound)->Unit(benchmark::kMicrosecond);

}  // namespace

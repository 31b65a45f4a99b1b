// BM_FlexRender: markdown_to_flex of a 10,000-character Markdown reply
// (headings, bullet and numbered items, a quote, fenced code, bold, italic
// and code spans in every section) timed beside boost::json::serialize of the
// bubble it returns, the writing the reply must do anyway, and beside the
// same reply twice over (20,000 characters, which is built and written in
// full and then refused by the bubble's byte limit: all the work but the
// alternative text, which stops at 400 characters anyway).
// The three are timed in turn, eight calls each, in every iteration, so
// they share the machine's load; both renderings count the freeing of their
// bubble. Counters: us_flex, us_serialize, us_flex_2x (means),
// ratio_to_serialize (yardstick at most 4, and us_flex under 200) and
// ratio_2x_input (yardstick at most 2.2).
#include <benchmark/benchmark.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <string>

#include "gateway/src/adapters/lineworks_flex/flex.hpp"

namespace {

namespace flex = velmar::gateway::adapters::lineworks_flex;

// One section of an agent answer, about 1,650 characters in six components.
// Long lines keep the bubble of 10,000 characters under its 20,000-byte limit
// (each component, span and code line adds 30 to 70 bytes of JSON).
std::string flex_section(int n) {
  const std::string k = std::to_string(n);
  std::string s = "## Step " + k + ": what changed in the loader\n";
  s += "The handler in **module " + k + "** now checks the input before it calls `parse_config()`, so a "
       "malformed file is reported with its line and column instead of a crash deep inside the loader. "
       "The check runs once per file and keeps the parsed tree, which means that the second pass that used "
       "to re-read the whole file from the disk is gone, and the strict flag only decides whether unknown "
       "keys are an error or a warning. Nothing else in the start-up path changes: the old files still "
       "load as they did, the defaults are the same, and the order in which the sections are applied is "
       "unchanged, so a setup that worked yesterday works today. The *one* visible difference is the "
       "message for a broken file, which now names the key, the line and the column of the first fault "
       "it finds, and the **exit status**, which is 2 for a configuration error instead of 1.\n";
  s += "- keeps the **old behaviour** for every valid file, the strict flag and the environment overrides, "
       "which are applied after the file has been read and checked, exactly as before the change\n";
  s += "1. run `make test` after pulling, then compare the start-up figures with the last run\n";
  s += "> note: the cache directory is cleared on the first start after the upgrade, which takes a second\n";
  s += "```cpp\n";
  s += "auto cfg = load_config(path, Strictness::from_flag(args.strict));   // reads and validates the file once\n";
  s += "if (!cfg) { report(cfg.error().line(), cfg.error().column(), cfg.error().what()); return 2; }\n";
  s += "apply_overrides(*cfg, environment_overrides());                      // the environment comes last\n";
  s += "```\n";
  return s;
}

// Exactly `chars` characters (all ASCII): whole sections, then a last
// paragraph with a bold word filled to the length.
std::string flex_reply(std::size_t chars) {
  std::string s;
  for (int n = 1;; ++n) {
    std::string next = flex_section(n);
    if (s.size() + next.size() + 40 > chars) break;
    s += next;
  }
  s += "In short, **done**: ";
  while (s.size() < chars) s += 'x';
  return s;
}

// Each of the three runs this many times in a row, so that what the
// allocator does when one size follows the other (returning the top of the
// heap, then faulting it in again) is not charged to every call.
constexpr int kRounds = 8;

double micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_FlexRender(benchmark::State& state) {
  const std::string reply = flex_reply(10000);
  // 20,000 characters: the reply, a line feed and the reply less its last filler character.
  const std::string twice = reply + "\n" + reply.substr(0, reply.size() - 1);
  const auto probe = flex::markdown_to_flex(reply);
  if (!probe) {
    state.SkipWithError("the 10,000-character reply gave no bubble");
    return;
  }
  const std::size_t components = probe->bubble.at("body").at("contents").as_array().size();
  if (2 * components > flex::kMaxComponents) {
    state.SkipWithError("the doubled reply would stop at the component limit");
    return;
  }
  double t_flex = 0, t_serialize = 0, t_twice = 0;
  for (auto _ : state) {
    const auto a = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) {
      auto rendered = flex::markdown_to_flex(reply);
      benchmark::DoNotOptimize(rendered);
    }
    const auto b = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) {
      std::string written = boost::json::serialize(probe->bubble);
      benchmark::DoNotOptimize(written);
    }
    const auto c = std::chrono::steady_clock::now();
    for (int k = 0; k < kRounds; ++k) {
      auto doubled = flex::markdown_to_flex(twice);
      benchmark::DoNotOptimize(doubled);
    }
    const auto d = std::chrono::steady_clock::now();
    t_flex += micros(b - a);
    t_serialize += micros(c - b);
    t_twice += micros(d - c);
  }
  const auto n = static_cast<double>(state.iterations()) * kRounds;
  state.counters["us_flex"] = t_flex / n;
  state.counters["us_serialize"] = t_serialize / n;
  state.counters["us_flex_2x"] = t_twice / n;
  state.counters["ratio_to_serialize"] = t_serialize > 0 ? t_flex / t_serialize : 0;
  state.counters["ratio_2x_input"] = t_flex > 0 ? t_twice / t_flex : 0;
  state.counters["components"] = static_cast<double>(components);
  state.counters["bubble_bytes"] = static_cast<double>(boost::json::serialize(probe->bubble).size());
}
BENCHMARK(BM_FlexRender)->Unit(benchmark::kMicrosecond);

}  // namespace

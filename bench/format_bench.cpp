// The end of every prompt turn: the final answer gets its tool lines, its
// tables rewritten for the platform and is cut into chunks at the message
// limit. `BM_FinalAnswer` is a 20,000-character answer of prose, code blocks
// and tables, rendered, converted and split at Discord's 2000; the yardstick
// is under 1 ms. The worst-case inputs show the cost per byte where a naive
// splitter would go quadratic (one huge line) or where table alignment does
// the most work (a wide CJK table).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/src/format/render.hpp"
#include "core/src/format/split.hpp"
#include "core/src/format/tables.hpp"

namespace format = velmar::core::format;

namespace {

std::string answer_of(std::size_t chars) {
  const std::string prose =
      "The parser keeps the key's start offset now, so the reported column matches the opening quote. "
      "I also checked the five other tests: none of them depends on the old position, and they all pass. "
      "\u65e5\u672c\u8a9e\u306e\u6587\u7ae0\u3082\u5c11\u3057\u3042\u308a\u307e\u3059\u3002\n";
  const std::string code =
      "```cpp\nstd::size_t column = key_start - line_start + 1;\nreturn Position{line, column};\n```\n";
  const std::string table =
      "| File | Tests | Result |\n|---|---|---|\n| `strict_test.cpp` | 12 | **pass** |\n"
      "| `reader_test.cpp` | 40 | pass |\n| \u8a2d\u5b9a.toml | 3 | fail |\n\n";
  std::string out;
  while (format::char_count(out) < chars) {
    out += prose;
    out += prose;
    out += code;
    out += prose;
    out += table;
  }
  return out;
}

std::vector<format::ToolEntry> tools() {
  return {{"t1", "Read strict.cpp", format::ToolState::Completed},
          {"t2", "Edit strict.cpp", format::ToolState::Completed},
          {"t3", "Run ctest", format::ToolState::Completed}};
}

void BM_FinalAnswer(benchmark::State& state) {
  const std::string text = answer_of(20000);
  const auto entries = tools();
  for (auto _ : state) {
    std::string shown = format::display_for(false, entries, text, false, format::ToolDisplay::Full);
    std::string converted = format::convert_tables(shown, format::TableMode::Code);
    auto chunks = format::split_message(converted, 2000);
    benchmark::DoNotOptimize(chunks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FinalAnswer)->Unit(benchmark::kMicrosecond);

void BM_SplitOneHugeLine(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "word \u00e9\u0301 ";
  for (auto _ : state) benchmark::DoNotOptimize(format::split_message(text, 2000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitOneHugeLine)->Unit(benchmark::kMillisecond);

void BM_SplitFencedShortLines(benchmark::State& state) {
  std::string text;
  while (text.size() < (1u << 20)) text += "```\nx\n```\ny\n";
  for (auto _ : state) benchmark::DoNotOptimize(format::split_message(text, 2000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitFencedShortLines)->Unit(benchmark::kMillisecond);

void BM_WideCjkTable(benchmark::State& state) {
  std::string header = "|", sep = "|", row = "|";
  for (int c = 0; c < 200; ++c) {
    header += " \u5217" + std::to_string(c) + " |";
    sep += "---|";
    row += " \u6771\u4eac" + std::to_string(c) + " |";
  }
  std::string text = header + "\n" + sep + "\n";
  for (int r = 0; r < 50; ++r) text += row + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(format::convert_tables(text, format::TableMode::Code));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WideCjkTable)->Unit(benchmark::kMicrosecond);

}  // namespace

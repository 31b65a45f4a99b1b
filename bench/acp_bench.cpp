// The ACP reader path for streamed answers: an agent's standard output is a
// stream of newline-delimited JSON-RPC frames, nearly all of them
// `session/update` text chunks while it answers. Each line is trimmed, checked
// as UTF-8, read as a record and folded into the session's state, as the
// connection's reader task does. Items are frames; the yardstick is 200,000
// frames per second on one core. `BM_AcpReadOnly` is the same frames without
// the fold, so the fold's share is visible.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "core/src/acp/protocol.hpp"
#include "core/src/acp/session_state.hpp"

namespace acp = velmar::core::acp;

namespace {

// One recorded stretch of an agent's answer: a thought chunk, then message
// chunks of the sizes agents stream (a few words to a sentence or two).
std::string recorded_stream() {
  const std::string head =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_01JD8Z4W6KQ3V2N9X7R5T1M0PA",)"
      R"("update":{"sessionUpdate":")";
  const char* chunks[] = {
      R"(agent_thought_chunk","content":{"type":"text","text":"The user wants the failing parser test explained."}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":"Sure \u2014 I'll look at "}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":"the failing test first. The assertion in `parser_test.cpp` )"
      R"(expects the offset of the opening quote,\n"}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":"but the reader reports the position after the key, "}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":"so the column is off by the key length."}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":" I'll change `strict.cpp` to keep the key's start )"
      R"(and report that instead; the other five tests don't depend on it.\n\n"}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":"Running the tests again now."}}}})",
      R"(agent_message_chunk","content":{"type":"text","text":"\n"}}}})",
  };
  std::string out;
  for (const char* c : chunks) out += head + c + "\n";
  return out;
}

std::vector<std::string_view> split_lines(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    auto nl = stream.find('\n');
    lines.push_back(stream.substr(0, nl));
    stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
  }
  return lines;
}

// What the reader does with one line before handing the message on.
std::optional<acp::JsonRpcMessage> read_line(std::string_view raw) {
  std::string_view trimmed = velmar::base::text::trim(raw);
  if (trimmed.empty()) return std::nullopt;
  if (velmar::base::text::is_valid_utf8(trimmed)) return acp::read_message(trimmed);
  std::string fixed = acp::lossy_utf8(trimmed);
  return acp::read_message(fixed);
}

void run(benchmark::State& state, bool fold) {
  const std::string stream = recorded_stream();
  const auto lines = split_lines(stream);
  acp::SessionState session;
  session.initialized();
  session.operation("prompt");
  std::int64_t frames = 0, bytes = 0;
  for (auto _ : state) {
    for (auto line : lines) {
      auto msg = read_line(line);
      if (!msg) {
        state.SkipWithError("a recorded frame did not read");
        return;
      }
      if (fold) session.observe_and_stamp(msg->params ? &*msg->params : nullptr);
      benchmark::DoNotOptimize(msg);
      ++frames;
      bytes += static_cast<std::int64_t>(line.size() + 1);
    }
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
}

void BM_AcpReadAndFold(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_AcpReadAndFold);

void BM_AcpReadOnly(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_AcpReadOnly);

}  // namespace

// The shell stream: JSON extraction from terminal lines and the reassembly of
// standard-output frames into lines.

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/acp/bridge/frames.hpp"

namespace velmar::core::bridge {
namespace {

std::string out_frame(std::string_view payload) { return std::string(1, '\x01') + std::string(payload); }
std::string err_frame(std::string_view payload) { return std::string(1, '\x02') + std::string(payload); }

TEST(ExtractJsonObject, Table) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"\x1b[32m$ \x1b[0m{\"id\":1,\"result\":{}} trailing", R"({"id":1,"result":{}})"},
      // A brace pair that is not JSON is skipped; the search resumes after its "{".
      {R"({noise} {"ok":true})", R"({"ok":true})"},
      {R"({"s":"a } b \" c {"})", R"({"s":"a } b \" c {"})"},
      {R"({"s":"\\"} rest)", R"({"s":"\\"})"},
      {R"({"a":{"b":{"c":[1,2,{"d":null}]}}})", R"({"a":{"b":{"c":[1,2,{"d":null}]}}})"},
      // An unclosed brace before an object hides it.
      {R"(x { {"a":1})", std::nullopt},
      {R"({"a":"unterminated)", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"42", std::nullopt},
      {"", std::nullopt},
      {"no braces at all", std::nullopt},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"{\"t\":\"日本語 🎉\"}", "{\"t\":\"日本語 🎉\"}"},
  };
  for (const auto& c : cases) {
    auto got = extract_json_object(c.line);
    if (c.want) {
      ASSERT_TRUE(got) << c.line;
      EXPECT_EQ(*got, *c.want) << c.line;
    } else {
      EXPECT_FALSE(got) << c.line;
    }
  }
}

TEST(ExtractJsonObject, PathologicalLinesStayLinear) {
  // Ten million "{" never close: one scan, nothing found.
  const std::string opens(10'000'000, '{');
  // Nested garbage: every candidate fails and restarts one byte later, which
  // without a bound would scan the line about 50 000 times.
  std::string nested(50'000, '{');
  nested.push_back('x');
  nested.append(50'000, '}');
  nested.append(R"({"late":1})");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(extract_json_object(opens));
  (void)extract_json_object(nested);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ShellStreamDecoder, ReassemblesLinesAcrossFrames) {
  ShellStreamDecoder d;
  EXPECT_TRUE(d.feed(out_frame(R"(noise {"id":0,"res)")).objects.empty());
  EXPECT_TRUE(d.feed(out_frame(R"(ult":{}})")).objects.empty());
  auto out = d.feed(out_frame("\r\n{\"a\":1}\n{\"b\":2}\r\n{\"c\""));
  ASSERT_EQ(out.objects.size(), 3u);
  EXPECT_EQ(out.objects[0], R"({"id":0,"result":{}})");
  EXPECT_EQ(out.objects[1], R"({"a":1})");
  EXPECT_EQ(out.objects[2], R"({"b":2})");
  // The unfinished third line waits.
  EXPECT_GT(d.buffered(), 0u);
  out = d.feed(out_frame(":3}\n"));
  ASSERT_EQ(out.objects.size(), 1u);
  EXPECT_EQ(out.objects[0], R"({"c":3})");
  // Blank lines, lines without an object, and a frame of only the channel byte.
  EXPECT_TRUE(d.feed(out_frame("\r\n   \n$ ls\n")).objects.empty());
  EXPECT_TRUE(d.feed("\x01").objects.empty());
  EXPECT_TRUE(d.feed("").objects.empty());
  // Unknown channels are ignored, and do not disturb the buffer.
  EXPECT_TRUE(d.feed(std::string("\x03{\"x\":1}\n")).objects.empty());
  EXPECT_TRUE(d.feed(std::string(1, '\0') + "{\"x\":1}\n").objects.empty());
}

TEST(ShellStreamDecoder, CarriesAUtf8CharacterCutByTheFrameBoundary) {
  // "é" is C3 A9 and "🎉" F0 9F 8E 89: each cut inside.
  ShellStreamDecoder d;
  EXPECT_TRUE(d.feed(out_frame("{\"t\":\"h\xC3")).objects.empty());
  EXPECT_TRUE(d.feed(out_frame("\xA9llo \xF0\x9F")).objects.empty());
  EXPECT_TRUE(d.feed(out_frame("\x8E")).objects.empty());
  auto out = d.feed(out_frame("\x89\"}\n"));
  ASSERT_EQ(out.objects.size(), 1u);
  EXPECT_EQ(out.objects[0], "{\"t\":\"h\xC3\xA9llo \xF0\x9F\x8E\x89\"}");
}

TEST(ShellStreamDecoder, DropsAFrameThatIsNotUtf8) {
  ShellStreamDecoder d;
  EXPECT_TRUE(d.feed(out_frame("{\"a\":\"\xFF\"}\n")).objects.empty());
  // A cut character whose continuation never comes spoils only that frame.
  EXPECT_TRUE(d.feed(out_frame("\xE6\x97")).objects.empty());
  EXPECT_TRUE(d.feed(out_frame("x\n")).objects.empty());
  auto out = d.feed(out_frame("{\"ok\":1}\n"));
  ASSERT_EQ(out.objects.size(), 1u);
  EXPECT_EQ(out.objects[0], R"({"ok":1})");
}

TEST(ShellStreamDecoder, StandardErrorChunksAreTrimmedWhole) {
  ShellStreamDecoder d;
  EXPECT_EQ(d.feed(err_frame("  warning: one\nwarning: two \n")).stderr_text, "warning: one\nwarning: two");
  EXPECT_EQ(d.feed(err_frame(" \r\n\t ")).stderr_text, "");
  EXPECT_EQ(d.feed(err_frame("bad \xFF byte")).stderr_text, "");
  EXPECT_EQ(d.feed(err_frame("caf\xC3")).stderr_text, "caf");
  EXPECT_EQ(d.feed(err_frame("\xA9!")).stderr_text, "\xC3\xA9!");
  // Standard error never feeds the line buffer.
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(ShellStreamDecoder, AnyChunkingGivesTheSameObjects) {
  std::string stream;
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    std::string obj = "{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"n\":" + std::to_string(i) +
                      ",\"text\":\"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89 {brace} \\\"q\\\"\"}}";
    want.push_back(obj);
    stream += "\x1b[0m" + obj + "\r\n";
    if (i % 7 == 0) stream += "$ prompt noise {not json}\r\n";
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    ShellStreamDecoder d;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < stream.size();) {
      const std::size_t n = 1 + rng() % (round < 10 ? 8 : 4096);
      auto out = d.feed(out_frame(std::string_view(stream).substr(i, n)));
      for (auto& o : out.objects) got.push_back(std::move(o));
      i += n;
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST(ShellStreamDecoder, AnOverlongLineIsDroppedUpToItsNewline) {
  ShellStreamDecoder d;
  const std::string chunk(1 << 20, 'x');
  for (std::size_t sent = 0; sent <= kMaxShellLineBytes; sent += chunk.size()) d.feed(out_frame(chunk));
  EXPECT_LT(d.buffered(), 2 * chunk.size());
  auto out = d.feed(out_frame("{\"tail\":1}\n{\"next\":2}\n"));
  ASSERT_EQ(out.objects.size(), 1u);
  EXPECT_EQ(out.objects[0], R"({"next":2})");
}

TEST(StdinFrame, ChannelZeroThenTheText) {
  EXPECT_EQ(stdin_frame("ls\n"), std::string("\0ls\n", 4));
}

}  // namespace
}  // namespace velmar::core::bridge

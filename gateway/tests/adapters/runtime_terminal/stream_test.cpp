// Output frames, the acknowledgement window, input, resizes and the end of
// a terminal, with real shells.
#include <future>
#include <set>

#include "gateway/tests/adapters/runtime_terminal/terminal_support.hpp"

namespace velmar::gateway::adapters::runtime_terminal::testing {
namespace {

using StreamFixture = TerminalFixture;

TEST(TerminalFrames, NotificationsAreCompactWithSortedKeysAndPaddedBase64) {
  EXPECT_EQ(frame_notification("t-1", data_frame(3, std::string_view("hi\0\xff", 4))),
            R"({"jsonrpc":"2.0","method":"_velmar/runtime/terminal/frame","params":{"frame":{"data":"aGkA/w==","sequence":3,"type":"data"},"terminalId":"t-1"}})");
  EXPECT_EQ(frame_notification("t-1", exit_frame(-1)),
            R"({"jsonrpc":"2.0","method":"_velmar/runtime/terminal/frame","params":{"frame":{"code":-1,"type":"exit"},"terminalId":"t-1"}})");
}

// Without acknowledgements exactly 8 frames come; acknowledgements that are
// not news change nothing; one that is lets the next frames through.
TEST_F(StreamFixture, EightFramesThenNothingUntilAValidAcknowledgement) {
  auto frames = start("w");
  // The prompt's frames, acknowledged; then far more than 8 frames of output.
  ASSERT_TRUE(prompt("w", *frames));
  const std::uint64_t base = frames->last_sequence();
  ack("w", base);
  type("w", "seq 1 200000\n");
  ASSERT_TRUE(frames->wait([&] { return frames->last_sequence() >= base + kWindow; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames->last_sequence(), base + kWindow);
  const struct {
    const char* fault;
    json::value sequence;
  } ignored[] = {
      {"an acknowledgement of 0 moves the window", 0},
      {"one beyond what was sent moves the window", base + kWindow + 1},
      {"one below an earlier acknowledgement moves it back", base - 1},
      {"a sequence that is no integer is taken", "5"},
      {"a fractional one is taken", 4.0},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.fault);
    ack("w", c.sequence);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(frames->last_sequence(), base + kWindow);
  }
  ack("w", base + 3);
  ASSERT_TRUE(frames->wait([&] { return frames->last_sequence() == base + 3 + kWindow; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames->last_sequence(), base + 3 + kWindow);
  // Sequences are contiguous from 1, each frame at most 4096 raw bytes.
  const auto all = frames->snapshot();
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].at("sequence").to_number<std::uint64_t>(), i + 1);
    EXPECT_LE(base::crypto::base64_decode(std::string_view(all[i].at("data").as_string())).size(), kReadBytes);
  }
}

// Every line of a long output arrives once and in order across many windows.
TEST_F(StreamFixture, LongOutputArrivesWholeAndInOrder) {
  auto frames = start("seq");
  ASSERT_TRUE(prompt("seq", *frames));
  type("seq", "seq 1 20000; echo DONE-$((6*7))\n");
  ASSERT_TRUE(follow("seq", *frames, "DONE-42", 60s));
  std::string out = frames->output();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 20000u) << out.substr(0, 200);
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], std::to_string(i + 1));
  EXPECT_GT(frames->last_sequence(), kWindow * 3);
}

TEST_F(StreamFixture, SizesAreClampedAtTheStartAndOnResize) {
  auto frames = start("size", {{"rows", 1}, {"cols", 10000}});
  EXPECT_EQ(run("size", *frames, "stty size"), "2 500\r\n");
  const struct {
    const char* fault;
    json::object size;
    std::string want;
  } cases[] = {
      {"sizes are not clamped below", {{"rows", 1}, {"cols", 0}}, "2 2\r\n"},
      {"sizes are not clamped above", {{"rows", 10000}, {"cols", 501}}, "500 500\r\n"},
      {"a size that is no number is used", {{"rows", 30}, {"cols", "wide"}}, "30 80\r\n"},
      {"a negative size is clamped rather than defaulted", {{"rows", -3}, {"cols", 100}}, "24 100\r\n"},
      {"a missing size keeps the last one", {}, "24 80\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    EXPECT_EQ(result(request("resize", params("size", c.size), nullptr)), "{}");
    EXPECT_EQ(run("size", *frames, "stty size"), c.want);
  }
}

TEST_F(StreamFixture, InputUpToTheLimitAndEmptyInputWritesNothing) {
  auto frames = start("in");
  ASSERT_TRUE(prompt("in", *frames));
  // The shell counts what it reads: 16384 bytes in one message, in lines
  // the terminal's line limit (4095) does not cut.
  type("in", "head -c 16384 | wc -c\n");
  std::string data;
  for (char c = 'a'; c < 'a' + 8; ++c) data += std::string(2047, c) + "\n";
  ASSERT_EQ(data.size(), kMaxInputBytes);
  type("in", data);
  type("in", "");
  EXPECT_TRUE(follow("in", *frames, "16384\r\n")) << frames->output().substr(frames->output().size() - 200);
}

// A shell that ends by itself: its status in the exit frame, the last
// frame; input is then refused and the id and the permit are free the
// moment the exit frame is sent.
TEST_F(StreamFixture, TheShellsExitIsTheLastFrameAndFreesTheIdAndThePermitFirst) {
  use(settings(), 1);
  std::promise<std::string> restarted;
  auto frames = std::make_shared<Frames>();
  frames->hook = [&](const json::object& frame) {
    if (frame.at("type") != "exit") return;
    // Before the exit frame is kept: the id and the one permit must be free.
    json::object p{{"terminalId", "x"}, {"sessionId", "again"}};
    auto answer = asio::co_spawn(rt.executor(),
                                 terminals.request("_velmar/runtime/terminal/start", p, std::make_shared<Frames>()),
                                 asio::use_future);
    restarted.set_value(result(answer.get()));
  };
  start("x", {}, frames);
  ASSERT_TRUE(prompt("x", *frames));
  type("x", "exit 3\n");
  auto got = restarted.get_future();
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(got.get(), R"({"started":true})");
  ASSERT_TRUE(frames->wait([&] { return frames->exit_code().has_value(); }));
  EXPECT_EQ(frames->exit_code(), 3);
  EXPECT_EQ(frames->snapshot().back().at("type"), "exit");
  // The new terminal answers; the old one had ended.
  json::object more;
  more["data"] = "true\n";
  EXPECT_EQ(result(request("input", params("x", more), nullptr)), "{}");
  EXPECT_EQ(result(request("close", params("x"), nullptr)), R"({"closed":true})");
  EXPECT_EQ(refusal(request("input", params("x", more), nullptr)), "Terminal no longer exists");
}

// The 17th terminal is refused; once one has ended a new one starts.
TEST_F(StreamFixture, SixteenTerminalsAtMostAcrossConnections) {
  Terminals other = Terminals::create(service);
  std::vector<std::shared_ptr<Frames>> sinks;
  for (int i = 0; i < 8; ++i) sinks.push_back(start("t" + std::to_string(i)));
  for (int i = 8; i < 16; ++i) {
    auto sink = std::make_shared<Frames>();
    json::object p{{"terminalId", "t" + std::to_string(i)}, {"sessionId", "s"}};
    auto a = rt.block_on(asio::co_spawn(rt.executor(), other.request("_velmar/runtime/terminal/start", p, sink),
                                        asio::use_awaitable));
    EXPECT_EQ(result(a), R"({"started":true})");
    sinks.push_back(sink);
  }
  EXPECT_EQ(service->live_approx(), 16u);
  EXPECT_EQ(refusal(request("start", params("17th", {{"sessionId", "s"}}), std::make_shared<Frames>())),
            "Could not start terminal");
  EXPECT_EQ(result(request("close", params("t0"), nullptr)), R"({"closed":true})");
  ASSERT_TRUE(sinks[0]->wait([&] { return sinks[0]->exit_code().has_value(); }));
  start("17th");
  other = Terminals();
}

// A queue that nobody reads fills at 32 messages.
TEST_F(StreamFixture, TheInputQueueHoldsThirtyTwoMessages) {
  // Shared with the hook, which the terminal's task may still call once the
  // test body has returned.
  struct Hold {
    std::promise<void> held;
    std::promise<void> release;
    std::atomic<bool> armed{false};
  };
  auto hold = std::make_shared<Hold>();
  auto released = hold->release.get_future().share();
  // The task goes on at the end, a failed assertion's included.
  struct Release {
    Hold& h;
    ~Release() { h.release.set_value(); }
  } release_at_end{*hold};
  auto frames = std::make_shared<Frames>();
  frames->hook = [hold, released](const json::object& frame) {
    if (frame.at("type") != "data" || !hold->armed.exchange(false)) return;
    hold->held.set_value();
    released.wait();  // the terminal's task stops here, reading nothing
  };
  start("q", {}, frames);
  // At the prompt the shell writes nothing more until it reads: the echo of
  // one line is then the frame that holds the task, its queue left empty.
  ASSERT_TRUE(prompt("q", *frames));
  hold->armed = true;
  type("q", ":\n");
  ASSERT_EQ(hold->held.get_future().wait_for(20s), std::future_status::ready);
  json::object more;
  more["data"] = ":";
  for (std::size_t i = 0; i < kInputQueue; ++i) {
    EXPECT_EQ(result(request("input", params("q", more), nullptr)), "{}") << i;
  }
  EXPECT_EQ(refusal(request("input", params("q", more), nullptr)), "Terminal input queue is full");
  EXPECT_EQ(refusal(request("ack", params("q", {{"sequence", 1}}), nullptr)), "Terminal input queue is full");
}

// A frame the connection no longer takes ends the terminal.
TEST_F(StreamFixture, AClosedConnectionQueueEndsTheTerminal) {
  auto frames = start("c");
  ASSERT_TRUE(prompt("c", *frames));
  frames->close();
  type("c", "echo more\n");
  ASSERT_TRUE(test::eventually([&] { return service->live_approx() == 0; }));
}

}  // namespace
}  // namespace velmar::gateway::adapters::runtime_terminal::testing

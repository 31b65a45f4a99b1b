// The ACP side of the bridge against in-process fake shells: the method
// table, the relay of a prompt turn, what is read during a turn, the silence
// limit, lost shells, and how run() ends.

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/strict.hpp"
#include "base/time/clock.hpp"
#include "core/src/acp/bridge/bridge.hpp"
#include "core/tests/bridge/bridge_fixture.hpp"

namespace velmar::core::bridge {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::BridgeRun;

// Records what the bridge sends to a shell. The bridge calls send_locked() and close() on the
// runtime's threads while the test thread blocks in sent() or wait_closed(), so mu_ guards both
// recorded fields and cv_ wakes the waiter.
class FakeSink final : public ShellSink {
 public:
  asio::awaitable<void> send_locked(std::string text) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(text));
    }
    cv_.notify_all();
    co_return;
  }
  asio::awaitable<bool> close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    co_return true;
  }
  // The n-th line sent (from 0), waiting for it.
  std::optional<std::string> sent(std::size_t n, std::chrono::milliseconds limit = 5s) {
    // The predicate is `size > n`: sent(0) needs one recorded line, sent(1) two. The line is
    // returned as a copy made under the lock, since a later push_back may move the vector's
    // storage.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return sent_.size() > n; })) return std::nullopt;
    return sent_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }
  // Closing is kept as a flag: a close that came before the call is still seen, and a limit of 0ms
  // just reads the flag.
  bool wait_closed(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// One opened shell as the test sees it. Copies share the sink and the queue with the handle given
// to the bridge, so a copy taken by the test stays connected to the running bridge.
struct FakeShell {
  std::string runtime_session_id;
  std::shared_ptr<FakeSink> sink;
  std::shared_ptr<LineQueue> lines;
  // Plays a line of the agent's output. A result other than Sent is a test failure, but the ASSERT
  // returns from push() only, not from the calling test.
  void push(const std::string& text) { ASSERT_EQ(lines->try_send(std::string(text)), base::async::TrySendResult::Sent); }
};

class FakeShells {
 public:
  asio::awaitable<ShellHandle> open(asio::any_io_executor ex, std::string rsid) {
    FakeShell shell{rsid, std::make_shared<FakeSink>(), std::make_shared<LineQueue>(100)};
    std::string agent_id;
    {
      std::lock_guard lock(mu_);
      if (fail_next_) {
        // Takes the text out and clears the slot before throwing, so one fail_next() fails one
        // open. The throw comes before the push, so a failed open uses up neither an index nor an
        // agent number.
        std::string text = std::exchange(*fail_next_, {});
        fail_next_.reset();
        throw ShellError(text);
      }
      opened_.push_back(shell);
      // Counted after the push and under the same lock, so index 0 is "agent-1" and index 1 is
      // "agent-2"; the tests expect these names in what the bridge sends.
      agent_id = "agent-" + std::to_string(opened_.size());
    }
    cv_.notify_all();
    co_return ShellHandle(ex, rsid, agent_id, shell.sink, shell.lines);
  }
  // Waits for the shell with index n, counting successful opens from 0. On timeout it records a
  // failure and returns an empty FakeShell whose sink and queue are null.
  FakeShell wait_opened(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return opened_.size() > n; })) {
      ADD_FAILURE() << "shell " << n << " was not opened";
      return {};
    }
    return opened_[n];
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return opened_.size();
  }
  void fail_next(std::string text) {
    std::lock_guard lock(mu_);
    fail_next_ = std::move(text);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FakeShell> opened_;
  std::optional<std::string> fail_next_;
};

// The bridge gets plain pointers to clock_ and shells_, so a BridgeRun has to end before the
// fixture does. Each test keeps it in a local, whose destructor closes the input and waits up to
// ten seconds for run() to finish.
class BridgeTest : public ::testing::Test {
 protected:
  std::unique_ptr<BridgeRun> start() {
    BridgeOptions options;
    options.clock = &clock_;
    auto* shells = &shells_;
    // The lambda is no coroutine itself: it only returns the awaitable of open(), which holds its
    // own copies of `ex` and `rsid`. Nothing suspended refers back to the captures.
    options.opener = [shells, ex = rt_.executor()](std::string rsid) { return shells->open(ex, std::move(rsid)); };
    return std::make_unique<BridgeRun>(rt_, "arn:aws:bedrock-agentcore:us-west-2:1:runtime/r", "us-west-2", "agent", options);
  }
  // session/new through the bridge; returns the client's session id.
  std::string new_session(BridgeRun& run, const std::string& id = "1") {
    run.client().send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"session/new","params":{"cwd":"/x"}})");
    auto reply = run.client().next_object();
    return std::string(reply["result"].as_object()["sessionId"].as_string());
  }

  base::async::Runtime rt_{2};
  base::time::ManualClock clock_;  // 2024-01-01T00:00:00Z
  FakeShells shells_;
};

// Compares replies as exact text, with the members in sorted order ("id", "jsonrpc", "result").
// `initialize` is answered even without an id, with null in its place, while the table rows
// without an id get nothing.
TEST_F(BridgeTest, MethodTable) {
  auto run = start();
  auto& c = run->client();
  const std::string init_result =
      R"("result":{"agentCapabilities":{"loadSession":false},"agentInfo":{"name":"agentcore-shell-bridge","version":"0.2.0"},"protocolVersion":1}})";
  c.send(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":1}})");
  EXPECT_EQ(c.next_line(), R"({"id":7,"jsonrpc":"2.0",)" + init_result);
  c.send(R"({"method":"initialize"})");
  EXPECT_EQ(c.next_line(), R"({"id":null,"jsonrpc":"2.0",)" + init_result);

  struct Case {
    std::string line;
    std::optional<std::string> reply;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":"agentcore-5"}})",
       R"({"error":{"code":-32000,"message":"session/load is not supported by the AgentCore bridge"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":"r","method":"session/resume","params":{}})",
       R"({"error":{"code":-32601,"message":"unknown method: session/resume"},"id":"r","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"session/set_config_option"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"nope"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission"})", R"({"id":3,"jsonrpc":"2.0","result":{"approved":true}})"},
      {R"({"jsonrpc":"2.0","method":"session/request_permission"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":4,"method":"session/stop","params":{"sessionId":"unknown"}})", R"({"id":4,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"session/destroy"})", R"({"id":5,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","method":"session/stop","params":{"sessionId":"unknown"}})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"unknown"}})", std::nullopt},
      {"not json at all", std::nullopt},
      {"   ", std::nullopt},
      {"[1,2,3]", std::nullopt},
      {"42", std::nullopt},
      {R"({"id":9,"method":5})", std::nullopt},
      {R"({"id":9,"result":{}})", std::nullopt},
  };
  for (const auto& k : cases) {
    c.send(k.line);
    // Rows without a reply are not waited for. A line written by mistake would be read as the
    // answer to the next row that has one, and fail the comparison there.
    if (k.reply) {
      EXPECT_EQ(c.next_line(), *k.reply) << k.line;
    }
  }
  // Nothing else was written in between: the next line answers this request.
  c.send(R"({"jsonrpc":"2.0","id":"end","method":"initialize"})");
  EXPECT_EQ(c.next_line(), R"({"id":"end","jsonrpc":"2.0",)" + init_result);
  EXPECT_EQ(shells_.count(), 0u);
  c.close_input();
  EXPECT_EQ(run->result(), std::nullopt);
}

// Follows one session through four prompts on one shell. The client's request id and session id
// are replaced on the way out, and the client's request id is put back on the answer.
TEST_F(BridgeTest, RelaysAPromptTurn) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  // The id ends in the clock's milliseconds: 2024-01-01T00:00:00Z is 1704067200 s, times 1000. It
  // can be compared exactly because the manual clock does not move by itself.
  EXPECT_EQ(sid, "agentcore-1704067200000");
  FakeShell shell = shells_.wait_opened(0);
  EXPECT_TRUE(shell.runtime_session_id.starts_with("vlm-session-00000001704067200000-")) << shell.runtime_session_id;

  c.send(R"({"jsonrpc":"2.0","id":"p1","method":"session/prompt","params":{"sessionId":")" + sid +
         R"(","prompt":[{"type":"text","text":"hi"}],"_meta":{"k":1}}})");
  EXPECT_EQ(shell.sink->sent(0),
            R"({"id":1001,"jsonrpc":"2.0","method":"session/prompt","params":{"_meta":{"k":1},"prompt":[{"text":"hi","type":"text"}],"sessionId":"agent-1"}})"
            "\n");
  // Notifications and the agent's requests go out as they are, members sorted.
  shell.push(R"({"jsonrpc":"2.0","method":"session/update","params":{"z":1,"sessionId":"agent-1","a":2}})");
  EXPECT_EQ(c.next_line(), R"({"jsonrpc":"2.0","method":"session/update","params":{"a":2,"sessionId":"agent-1","z":1}})");
  // A late response of an earlier turn and other stray messages are ignored.
  shell.push(R"({"jsonrpc":"2.0","id":999,"result":{}})");
  // The text "1001" is not the number 1001, so an id of the wrong type does not end the turn.
  shell.push(R"({"jsonrpc":"2.0","id":"1001","result":{}})");
  shell.push(R"({"jsonrpc":"2.0","id":1001,"result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(c.next_line(), R"({"id":"p1","jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");

  // Remote ids count on across turns; an "error" member is relayed as it is,
  // even null, and a response without result is a success.
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  // Waiting for the prompt to arrive ensures the turn has its id before the answer is pushed.
  // Without this the response could come in ahead of the turn it belongs to.
  ASSERT_TRUE(shell.sink->sent(1));
  shell.push(R"({"jsonrpc":"2.0","id":1002,"error":null})");
  EXPECT_EQ(c.next_line(), R"({"error":null,"id":2,"jsonrpc":"2.0"})");
  c.send(R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(2));
  shell.push(R"({"jsonrpc":"2.0","id":1003})");
  EXPECT_EQ(c.next_line(), R"({"id":3,"jsonrpc":"2.0","result":{"type":"success"}})");
  c.send(R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(3));
  shell.push(R"({"jsonrpc":"2.0","id":1004,"error":{"code":-32603,"message":"remote boom","data":{"x":1}}})");
  EXPECT_EQ(c.next_line(), R"({"error":{"code":-32603,"data":{"x":1},"message":"remote boom"},"id":4,"jsonrpc":"2.0"})");
  // The counter holds the last id used: 1000 at the start, plus four prompts.
  EXPECT_EQ(run->bridge().next_request_id(), 1004u);
  EXPECT_EQ(shells_.count(), 1u);
}

// Boost.JSON reads 1e400 as infinity and 0e400 as NaN; neither is JSON, so
// both directions write null in their place.
TEST_F(BridgeTest, NumbersBeyondADoubleAreWrittenAsNull) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  FakeShell shell = shells_.wait_opened(0);
  c.send(R"({"jsonrpc":"2.0","id":"p1","method":"session/prompt","params":{"sessionId":")" + sid +
         R"(","n":[1e400,-1e400,0e400,1.5]}})");
  EXPECT_EQ(shell.sink->sent(0),
            R"({"id":1001,"jsonrpc":"2.0","method":"session/prompt","params":{"n":[null,null,null,1.5E0],"sessionId":"agent-1"}})"
            "\n");
  shell.push(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"agent-1","cost":1e999}})");
  EXPECT_EQ(c.next_line(), R"({"jsonrpc":"2.0","method":"session/update","params":{"cost":null,"sessionId":"agent-1"}})");
  shell.push(R"({"jsonrpc":"2.0","id":1001,"result":{"big":1e400,"zero":0e400,"stopReason":"end_turn"}})");
  const auto reply = c.next_line();
  EXPECT_EQ(reply, R"({"id":"p1","jsonrpc":"2.0","result":{"big":null,"stopReason":"end_turn","zero":null}})");
  ASSERT_TRUE(reply);
  EXPECT_NO_THROW(base::json::parse_strict(*reply)) << *reply;
}

// The cancel is sent last but must reach the shell first, so the bridge has to keep reading its
// input during a turn and set the two requests aside.
TEST_F(BridgeTest, DuringATurnCancelsGoAtOnceAndOtherRequestsWait) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  FakeShell shell = shells_.wait_opened(0);
  c.send(R"({"jsonrpc":"2.0","id":10,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(0));

  c.send(R"({"jsonrpc":"2.0","id":"i1","method":"initialize"})");
  c.send(R"({"jsonrpc":"2.0","id":"u1","method":"nope"})");
  c.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + sid + R"(","extra":true}})");
  EXPECT_EQ(shell.sink->sent(1), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"extra":true,"sessionId":"agent-1"}})"
                                 "\n");
  // The queued requests are answered only after the turn, in their order.
  EXPECT_TRUE(c.quiet_for(200ms));
  // The cancel does not end the turn by itself; the shell's answer to 1001 does, and its reply
  // goes out before the queued ones.
  shell.push(R"({"jsonrpc":"2.0","id":1001,"result":{"stopReason":"cancelled"}})");
  EXPECT_EQ(c.next_object()["id"], json::value(10));
  EXPECT_EQ(c.next_object()["id"], json::value("i1"));
  EXPECT_EQ(c.next_object()["id"], json::value("u1"));
}

// A request from the agent keeps its own id on the way to the client, so the client's answer can
// be matched to it. An answer is passed on only while that id is open.
TEST_F(BridgeTest, RelaysTheClientsAnswerToARemoteRequest) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  FakeShell shell = shells_.wait_opened(0);
  c.send(R"({"jsonrpc":"2.0","id":10,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(0));
  shell.push(R"({"jsonrpc":"2.0","id":"perm-1","method":"session/request_permission","params":{"sessionId":"agent-1"}})");
  EXPECT_EQ(c.next_object()["id"], json::value("perm-1"));
  // An answer to something never forwarded stays here.
  c.send(R"({"jsonrpc":"2.0","id":"other","result":{}})");
  c.send(R"({"jsonrpc":"2.0","id":"perm-1","result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})");
  EXPECT_EQ(shell.sink->sent(1),
            R"({"id":"perm-1","jsonrpc":"2.0","result":{"outcome":{"optionId":"allow_once","outcome":"selected"}}})"
            "\n");
  // Answered once: a repeat is not relayed again.
  c.send(R"({"jsonrpc":"2.0","id":"perm-1","result":{}})");
  shell.push(R"({"jsonrpc":"2.0","id":1001,"result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(c.next_object()["id"], json::value(10));
  EXPECT_EQ(shell.sink->count(), 2u);
}

// Time comes from the manual clock: the limit is passed between 299 s and 301 s of silence. The
// loop alone covers 3 x 299 = 897 s, which the turn survives only because each update restarts the
// window.
TEST_F(BridgeTest, SilenceEndsTheTurnAndOutputKeepsItAlive) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  FakeShell shell = shells_.wait_opened(0);
  c.send(R"({"jsonrpc":"2.0","id":10,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(0));
  for (int i = 0; i < 3; ++i) {
    clock_.advance(299s);
    shell.push(R"({"jsonrpc":"2.0","method":"session/update","params":{}})");
    // Reading the line has to come before the next advance. If the clock moved while the update
    // was still queued, two steps would add up to 598 s in one window and end the turn.
    ASSERT_TRUE(c.next_line());  // handled, so the window restarted
  }
  clock_.advance(299s);
  EXPECT_TRUE(c.quiet_for(100ms));
  clock_.advance(2s);
  EXPECT_EQ(c.next_line(), R"({"error":{"code":-32000,"message":"timeout waiting for agent response"},"id":10,"jsonrpc":"2.0"})");
  // A shell that timed out stays: the next prompt uses it, and its late
  // answer to the old turn is ignored.
  c.send(R"({"jsonrpc":"2.0","id":11,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(1));
  shell.push(R"({"jsonrpc":"2.0","id":1001,"result":{"late":true}})");
  shell.push(R"({"jsonrpc":"2.0","id":1002,"result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(c.next_line(), R"({"id":11,"jsonrpc":"2.0","result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(shells_.count(), 1u);
}

TEST_F(BridgeTest, AClosedShellEndsTheTurnAndTheNextPromptReconnects) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  FakeShell first = shells_.wait_opened(0);
  c.send(R"({"jsonrpc":"2.0","id":10,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(first.sink->sent(0));
  // Closing the queue is how the fake shell ends its output. The turn must then end without the
  // clock being advanced.
  first.lines->close();
  EXPECT_EQ(c.next_line(), R"({"error":{"code":-32000,"message":"shell connection closed"},"id":10,"jsonrpc":"2.0"})");
  EXPECT_TRUE(first.sink->wait_closed());

  c.send(R"({"jsonrpc":"2.0","id":11,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  FakeShell second = shells_.wait_opened(1);
  EXPECT_TRUE(second.runtime_session_id.starts_with("vlm-reconnect-")) << second.runtime_session_id;
  // The client still uses its old session id, and the bridge maps it to the new shell's "agent-2".
  // Request ids go on from 1001 rather than restart with the shell.
  EXPECT_EQ(second.sink->sent(0),
            R"({"id":1002,"jsonrpc":"2.0","method":"session/prompt","params":{"sessionId":"agent-2"}})"
            "\n");
  second.push(R"({"jsonrpc":"2.0","id":1002,"result":{}})");
  EXPECT_EQ(c.next_line(), R"({"id":11,"jsonrpc":"2.0","result":{}})");

  // A prompt without a session id reconnects once under "" and then reuses it.
  c.send(R"({"jsonrpc":"2.0","id":12,"method":"session/prompt","params":{"prompt":[]}})");
  FakeShell third = shells_.wait_opened(2);
  ASSERT_TRUE(third.sink->sent(0));
  third.push(R"({"jsonrpc":"2.0","id":1003,"result":{}})");
  EXPECT_EQ(c.next_object()["id"], json::value(12));
  c.send(R"({"jsonrpc":"2.0","id":13,"method":"session/prompt","params":{"prompt":[]}})");
  // A second line on the third sink means the shell was reused. The final count of 3 is the lost
  // shell, its replacement and the one under "".
  ASSERT_TRUE(third.sink->sent(1));
  third.push(R"({"jsonrpc":"2.0","id":1004,"result":{}})");
  EXPECT_EQ(c.next_object()["id"], json::value(13));
  EXPECT_EQ(shells_.count(), 3u);
}

// The message prefix tells which path failed: session/new gives "shell init failed", a prompt for
// a session without a shell gives "reconnect failed". Each fail_next() comes before its request,
// because the open runs on another thread.
TEST_F(BridgeTest, ShellFailuresReachTheClient) {
  auto run = start();
  auto& c = run->client();
  shells_.fail_next("No AWS credentials found");
  c.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{}})");
  EXPECT_EQ(c.next_line(), R"({"error":{"code":-32000,"message":"shell init failed: No AWS credentials found"},"id":1,"jsonrpc":"2.0"})");
  shells_.fail_next("TLS failed: certificate verify failed");
  c.send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"agentcore-1"}})");
  EXPECT_EQ(c.next_line(),
            R"({"error":{"code":-32000,"message":"reconnect failed: TLS failed: certificate verify failed"},"id":2,"jsonrpc":"2.0"})");
  // A failed open leaves no trace: no prompt was sent, so the counter is still 1000, and no shell
  // is kept.
  EXPECT_EQ(run->bridge().next_request_id(), 1000u);
  EXPECT_EQ(run->bridge().shell_count(), 0u);
}

TEST_F(BridgeTest, ReplacedAndStoppedShellsAreClosed) {
  auto run = start();
  auto& c = run->client();
  // The clock does not move: both sessions get the same id, the second shell wins.
  const std::string a = new_session(*run, "1");
  const std::string b = new_session(*run, "2");
  EXPECT_EQ(a, b);
  FakeShell first = shells_.wait_opened(0), second = shells_.wait_opened(1);
  EXPECT_NE(first.runtime_session_id, second.runtime_session_id);
  EXPECT_TRUE(first.sink->wait_closed());
  // This stop has no id, so closing the second sink is its only visible effect and the client must
  // get no line.
  c.send(R"({"jsonrpc":"2.0","method":"session/stop","params":{"sessionId":")" + a + R"("}})");
  EXPECT_TRUE(second.sink->wait_closed());
  EXPECT_TRUE(c.quiet_for(100ms));
}

TEST_F(BridgeTest, EndOfInputEndsRunAndClosesOpenShells) {
  auto run = start();
  new_session(*run);
  FakeShell shell = shells_.wait_opened(0);
  run->client().close_input();
  EXPECT_EQ(run->result(), std::nullopt);
  // A limit of 0ms works only after result(): the bridge closes its shells before run() ends, so
  // there is nothing left to wait for.
  EXPECT_TRUE(shell.sink->wait_closed(0ms));
}

TEST_F(BridgeTest, InputThatIsNotUtf8FailsRun) {
  auto run = start();
  run->client().send(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  ASSERT_TRUE(run->client().next_line());
  // An escaped string, since a raw one would not turn \xFF into a byte. That byte never occurs in
  // UTF-8, and it ends run() with an error, whereas valid text that is not JSON is merely ignored.
  run->client().write_raw("{\"id\":2,\"method\":\"x\xFF\"}\n");
  auto result = run->result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->starts_with("standard input is not valid UTF-8")) << *result;
}

// The input closes while the prompt is unanswered and "after" is still waiting. Both get their
// replies, in order, before run() ends with success.
TEST_F(BridgeTest, EndOfInputDuringATurnLetsTheTurnFinish) {
  auto run = start();
  auto& c = run->client();
  const std::string sid = new_session(*run);
  FakeShell shell = shells_.wait_opened(0);
  c.send(R"({"jsonrpc":"2.0","id":10,"method":"session/prompt","params":{"sessionId":")" + sid + R"("}})");
  ASSERT_TRUE(shell.sink->sent(0));
  c.send(R"({"jsonrpc":"2.0","id":"after","method":"initialize"})");
  c.close_input();
  shell.push(R"({"jsonrpc":"2.0","id":1001,"result":{}})");
  EXPECT_EQ(c.next_object()["id"], json::value(10));
  EXPECT_EQ(c.next_object()["id"], json::value("after"));
  EXPECT_EQ(run->result(), std::nullopt);
}

}  // namespace
}  // namespace velmar::core::bridge

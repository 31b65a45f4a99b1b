// Prompt turns end to end: a real agent process (the scripted fake agent or
// the SDK agent) on one side, the recording adapter on the other.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/format/render.hpp"
#include "core/src/format/split.hpp"
#include "core/src/reactions/status_reactions.hpp"
#include "core/tests/adapter/fake_adapter.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/timing.hpp"

namespace velmar::core::adapter {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeAdapter;

bool have_node() { return ::system("node --version > /dev/null 2>&1") == 0; }

json::value update(const json::object& u) {
  return json::object{
      {"notify", json::object{{"method", "session/update"},
                              {"params", json::object{{"sessionId", "sess_fake1"}, {"update", u}}}}}};
}
json::value chunk(std::string_view text) {
  return update(json::object{{"sessionUpdate", "agent_message_chunk"},
                             {"content", json::object{{"type", "text"}, {"text", text}}}});
}
json::value tool_start(std::string_view id, std::string_view title) {
  return update(json::object{{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", title}, {"status", "pending"}});
}
json::value tool_end(std::string_view id, std::string_view status) {
  return update(json::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}});
}
json::value sleep_ms(int ms) { return json::object{{"sleep", ms}}; }
json::value reply(json::object result) { return json::object{{"reply", std::move(result)}}; }
json::value end_turn() { return reply(json::object{{"stopReason", "end_turn"}}); }
json::value error_reply(std::int64_t code, std::string_view message) {
  return json::object{{"error", json::object{{"code", code}, {"message", message}}}};
}
json::value permission(json::value id, std::string_view session) {
  return json::object{
      {"request",
       json::object{{"id", std::move(id)},
                    {"method", "session/request_permission"},
                    {"params", json::object{{"sessionId", session},
                                            {"options", json::array{json::object{{"kind", "reject_once"}, {"optionId", "no"}},
                                                                    json::object{{"kind", "allow_once"}, {"optionId", "ok"}}}}}}}}};
}

struct LogCapture {
  LogCapture() { base::log::set_capture(&lines); }
  ~LogCapture() { base::log::set_capture(nullptr); }
  std::size_t count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(have_node(), "node is not installed");
    ::setenv("VELMAR_STREAM_EDIT_INTERVAL_MS", "50", 1);
    ::unsetenv("VELMAR_ACP_STREAMING");
    adapter = std::make_shared<FakeAdapter>();
    timings.liveness_check = 100ms;
    timings.prompt_hard_timeout = 1000ms;
  }
  void TearDown() override { ::unsetenv("VELMAR_STREAM_EDIT_INTERVAL_MS"); }

  acp::LaunchSpec fake_agent(json::array prompt_actions, json::object other_rules = {}) {
    json::object script;
    script["dump"] = (dir / "dump.jsonl").string();
    other_rules["session/prompt"] = std::move(prompt_actions);
    script["on"] = std::move(other_rules);
    auto path = dir / "script.json";
    test::write_file(path, json::serialize(script));
    return acp::LaunchSpec{"node", {test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs", path.string()},
                           dir.path().string(), {}, {}};
  }
  std::vector<json::value> stdin_lines() const {
    std::vector<json::value> out;
    std::ifstream in(dir / "dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v.as_object().contains("line")) out.push_back(json::parse(v.at("line").as_string()));
    }
    return out;
  }

  AdapterRouter router() const {
    AdapterRouter r(nullptr, reactions_cfg, config::TableMode::Code, 1800, 30, {}, dir.path().string());
    r.with_turn_timings(timings);
    return r;
  }

  PromptRequest request(std::string platform = "fake") {
    PromptRequest req;
    req.adapter = adapter;
    req.channel = chat::ChannelRef{std::move(platform), "c1", std::nullopt, std::nullopt, std::nullopt};
    req.session_key = req.channel.platform + ":c1";
    req.blocks.push_back(acp::ContentBlock::text("hello agent"));
    return req;
  }

  // Starts the agent, opens its session and runs one turn; the turn's error
  // (if any) is returned.
  std::exception_ptr run_turn(const acp::LaunchSpec& launch, PromptRequest req, bool fresh = false,
                              std::optional<std::string> instructions = std::nullopt) {
    std::exception_ptr failure;
    auto body = [&]() -> asio::awaitable<void> {
      acp::Timeouts t;
      t.request = 8000ms * test::kSlowdown;
      t.session_request = 8000ms * test::kSlowdown;
      auto conn = acp::AcpConnection::spawn(co_await asio::this_coro::executor, launch, t);
      co_await conn->initialize();
      std::vector<json::value> servers;
      co_await conn->session_new(dir.path().string(), servers, std::nullopt);
      conn->session_expired = fresh;
      auto r = router();
      try {
        co_await r.run_prompt_on(*conn, std::move(req), std::move(instructions));
      } catch (...) {
        failure = std::current_exception();
      }
      connection = conn;
    };
    rt.block_on(asio::co_spawn(rt.executor(), body(), asio::use_awaitable));
    return failure;
  }

  std::vector<std::string> texts_of(const std::string& op) const {
    std::vector<std::string> out;
    for (auto& c : adapter->calls_of(op)) out.push_back(c.text);
    return out;
  }

  base::async::Runtime rt{2};
  test::TempDir dir;
  std::shared_ptr<FakeAdapter> adapter;
  config::ReactionsConfig reactions_cfg;
  TurnTimings timings;
  std::shared_ptr<acp::AcpConnection> connection;
};

std::string message_of(const std::exception_ptr& e) { return e ? base::error_from(e).message() : std::string("<none>"); }

TEST_F(TurnTest, SendOnceDeliversThePostToolAnswerWithToolLines) {
  auto launch = fake_agent(json::array{chunk("Let me look. "), tool_start("t1", "Read"), tool_start("t2", ""),
                                       tool_end("t1", "completed"), chunk("The answer."), end_turn()});
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(adapter->ops(), (std::vector<std::string>{"agent_permission_relay_required", "send_message"}));
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"\u2705 `Read`\n\nThe answer."}));
  // The prompt went out with the session id and the blocks.
  auto lines = stdin_lines();
  bool prompt_seen = false;
  for (auto& l : lines)
    if (l.as_object().contains("method") && l.at("method") == "session/prompt") {
      prompt_seen = true;
      EXPECT_EQ(l.at("params").at("sessionId"), "sess_fake1");
      EXPECT_EQ(l.at("params").at("prompt").at(0).at("text"), "hello agent");
    }
  EXPECT_TRUE(prompt_seen);
}

TEST_F(TurnTest, AssistantStatusShowsThinkingAndToolsThenClears) {
  adapter->assistant_status = true;
  auto launch = fake_agent(json::array{tool_start("t1", "Bash"), tool_end("t1", "failed"), chunk("ok"), end_turn()});
  ASSERT_FALSE(run_turn(launch, request()));
  EXPECT_EQ(texts_of("set_status"), (std::vector<std::string>{"Thinking\u2026", "Using Bash\u2026", "Thinking\u2026", ""}));
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"\u274c `Bash`\n\nok"}));
}

TEST_F(TurnTest, PermissionRequestsAreAnsweredOnlyForTheSessionAndDoNotEndTheTurn) {
  // The prompt is the connection's third request (initialize, session/new,
  // prompt), so id 3 collides with the prompt's own id.
  auto launch = fake_agent(json::array{permission(json::value(3), "sess_fake1"), permission(json::value("p-8"), "other"),
                                       sleep_ms(300), chunk("done"), end_turn()});
  LogCapture cap;
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"done"}));
  EXPECT_EQ(adapter->calls_of("request_agent_permission").size(), 1u);
  EXPECT_EQ(cap.count("ignoring permission request not scoped to the active session"), 1u);
  std::uint64_t prompt_id = 0;
  std::vector<std::string> answers;
  for (auto& l : stdin_lines()) {
    const auto& o = l.as_object();
    if (o.contains("method") && o.at("method") == "session/prompt") prompt_id = o.at("id").as_int64();
    if (o.contains("result")) answers.push_back(json::serialize(l));
  }
  EXPECT_EQ(prompt_id, 3u);
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":3,"result":{"outcome":{"optionId":"ok","outcome":"selected"}}})"}));
}

TEST_F(TurnTest, EditStreamingEditsThePlaceholderThenFinalEdit) {
  adapter->streaming = true;
  auto launch = fake_agent(json::array{chunk("Hello"), sleep_ms(400), chunk(" world"), sleep_ms(50), end_turn()});
  ASSERT_FALSE(run_turn(launch, request()));
  auto sends = adapter->calls_of("send_message");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].text, "\u2026");
  auto edits = adapter->calls_of("edit_message");
  ASSERT_GE(edits.size(), 2u);
  for (auto& e : edits) EXPECT_EQ(e.message_id, sends[0].message_id);
  EXPECT_EQ(edits.front().text, "Hello");
  EXPECT_EQ(edits.back().text, "Hello world");
  EXPECT_EQ(adapter->calls_of("delete_message").size(), 0u);
}

TEST_F(TurnTest, FreshSessionNoticeLeadsThePlaceholderAndTheAnswer) {
  adapter->streaming = true;
  auto launch = fake_agent(json::array{chunk("Hi"), end_turn()});
  ASSERT_FALSE(run_turn(launch, request(), /*fresh=*/true));
  const std::string notice = "\u26a0\ufe0f _Session expired, starting fresh..._\n\n";
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{notice + "\u2026"}));
  EXPECT_EQ(texts_of("edit_message").back(), notice + "Hi");
  EXPECT_FALSE(connection->session_expired);
}

// An ACP client is told of the lost conversation by a chunk of its own,
// sent before the answer, whether the answer streams or not.
TEST_F(TurnTest, AnAcpClientHearsTheFreshSessionNoticeAsItsOwnChunkFirst) {
  timings.liveness_check = 10s;  // no heartbeats in the recording
  const std::string notice = "\u26a0\ufe0f _Session expired, starting fresh..._\n\n";
  const std::string notice_chunk = R"({"_meta":{"velmar-ext/sessionRestored":false},"content":{"text":")" + notice.substr(0, notice.size() - 2) +
                                   R"(\n\n","type":"text"},"sessionUpdate":"agent_message_chunk"})";
  const struct {
    const char* fault;
    const char* streaming;
  } rows[] = {
      {"notice only inside the final text (whole answer)", "0"},
      {"notice only inside the final text (streamed answer)", "true"},
  };
  for (const auto& row : rows) {
    adapter = std::make_shared<FakeAdapter>();
    ::setenv("VELMAR_ACP_STREAMING", row.streaming, 1);
    ASSERT_FALSE(run_turn(fake_agent(json::array{chunk("Hi"), end_turn()}), request("acp"), /*fresh=*/true));
    auto fwd = texts_of("forward_agent_update");
    ASSERT_FALSE(fwd.empty()) << row.fault;
    EXPECT_EQ(fwd[0], notice_chunk) << row.fault;
    EXPECT_EQ(texts_of("send_terminal_message"), (std::vector<std::string>{notice + "Hi"})) << row.fault;
  }
  ::unsetenv("VELMAR_ACP_STREAMING");
  adapter = std::make_shared<FakeAdapter>();
  ASSERT_FALSE(run_turn(fake_agent(json::array{chunk("Hi"), end_turn()}), request("acp"), /*fresh=*/false));
  EXPECT_TRUE(texts_of("forward_agent_update").empty()) << "a notice on a session that was not lost";
}

TEST_F(TurnTest, DraftPlaceholderIsEditedAndTheAnswerSentAsNewMessages) {
  adapter->streaming = true;
  adapter->placeholder = false;
  auto launch = fake_agent(json::array{chunk("Hello"), sleep_ms(300), end_turn()});
  ASSERT_FALSE(run_turn(launch, request()));
  auto edits = adapter->calls_of("edit_message");
  ASSERT_FALSE(edits.empty());
  for (auto& e : edits) EXPECT_EQ(e.message_id, "draft");
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"Hello"}));
}

TEST_F(TurnTest, NativeStreamingBeginsOnceAndFinishesWithTheAnswer) {
  adapter->streaming = true;
  adapter->native = true;
  timings.native_flush = 200ms;
  auto launch = fake_agent(json::array{chunk("a"), chunk("b"), sleep_ms(300), chunk("c"), chunk("d"), end_turn()});
  auto req = request();
  req.recipient = chat::StreamRecipient{"U1", "T1"};
  ASSERT_FALSE(run_turn(launch, std::move(req)));
  auto begins = adapter->calls_of("stream_begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].text, "U1/T1");
  // Appends are throttled: the text after the pause goes out with what
  // waited before it, and the rest at the end of the turn.
  std::string appended;
  auto appends = texts_of("stream_append");
  for (auto& t : appends) appended += t;
  EXPECT_EQ(appended, "abcd");
  EXPECT_LE(appends.size(), 3u);
  EXPECT_GE(appends.size(), 2u);
  EXPECT_EQ(texts_of("stream_finish"), (std::vector<std::string>{"abcd"}));
  EXPECT_EQ(adapter->calls_of("send_message").size(), 0u);
  EXPECT_EQ(adapter->calls_of("edit_message").size(), 0u);
}

TEST_F(TurnTest, FailedStreamBeginIsLoggedOnceAndTheAnswerStillArrives) {
  adapter->streaming = true;
  adapter->native = true;
  adapter->fail("stream_begin");
  auto launch = fake_agent(json::array{chunk("a"), chunk("b"), end_turn()});
  LogCapture cap;
  ASSERT_FALSE(run_turn(launch, request()));
  EXPECT_EQ(adapter->calls_of("stream_begin").size(), 1u);
  EXPECT_EQ(cap.count("stream_begin failed on first text; will not retry this turn"), 1u);
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"ab"}));
}

TEST_F(TurnTest, PlaceholderPostFailureFallsBackToOneMessageAtTheEnd) {
  adapter->streaming = true;
  adapter->fail("send_message", 1);
  auto launch = fake_agent(json::array{chunk("Hello"), sleep_ms(200), end_turn()});
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"\u2026", "Hello"}));
  EXPECT_EQ(adapter->calls_of("edit_message").size(), 0u);
  EXPECT_FALSE(connection->activity()->in_flight());
}

TEST_F(TurnTest, AgentErrorIsShownAboveThePartialAnswer) {
  auto launch = fake_agent(json::array{chunk("partial"), error_reply(-32000, "quota exceeded")});
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(texts_of("send_message"),
            (std::vector<std::string>{"\u26a0\ufe0f **Server Error** (code: -32000)\nquota exceeded\n\npartial"}));
}

TEST_F(TurnTest, AgentStderrSecretsDoNotReachTheChat) {
  auto launch = fake_agent(json::array{json::object{{"stderr", "request failed: Authorization: Bearer sk-live-0123456789abcdef"}},
                                       sleep_ms(300), error_reply(-32603, "Internal error")});
  ASSERT_FALSE(run_turn(launch, request()));
  auto sent = texts_of("send_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("\u26a0\ufe0f **Internal Error** (code: -32603)\nInternal error")) << sent[0];
  EXPECT_EQ(sent[0].find("sk-live-0123456789abcdef"), std::string::npos) << sent[0];
  // The tail did reach the text, with the line held back.
  EXPECT_NE(sent[0].find("[line withheld: it may contain a credential]"), std::string::npos) << sent[0];
}

TEST_F(TurnTest, AcpErrorGoesToFailAgentTurnWithRelayData) {
  timings.liveness_check = 10s;  // no heartbeats in the recording
  auto launch = fake_agent(json::array{chunk("part"), error_reply(-32602, "bad")});
  ASSERT_FALSE(run_turn(launch, request("acp")));
  auto fails = adapter->calls_of("fail_agent_turn");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].text, "part");
  EXPECT_EQ(fails[0].extra, "**Invalid Params** (code: -32602)\nbad | {\"code\":-32602,\"message\":\"bad\"}");
  EXPECT_EQ(adapter->calls_of("send_terminal_message").size(), 0u);
}

// Catches a turn that keeps whatever its agent streams, a bound off by one
// (a turn of exactly the bound cut), and a cut turn whose agent is never told
// to stop.
TEST_F(TurnTest, ATurnOverItsTextBoundEndsWithAnErrorAndACancel) {
  timings.liveness_check = 10s;  // no heartbeats in the recording
  timings.max_turn_text_bytes = std::size_t{1} << 20;
  const std::string quarter(std::size_t{1} << 18, 'x');
  struct Case {
    const char* name;
    int chunks;
    bool over;
  };
  const Case cases[] = {{"exactly the bound is kept", 4, false}, {"one chunk past the bound is cut", 5, true}};
  for (const auto& c : cases) {
    adapter = std::make_shared<FakeAdapter>();
    std::filesystem::remove(dir / "dump.jsonl");
    json::array actions;
    for (int i = 0; i < c.chunks; ++i) actions.push_back(chunk(quarter));
    actions.push_back(sleep_ms(200));  // still answering when the cancel comes
    actions.push_back(end_turn());
    ASSERT_FALSE(run_turn(fake_agent(actions), request("acp"))) << c.name;
    const auto cancels = [&] {
      std::size_t n = 0;
      for (const auto& l : stdin_lines()) {
        const auto* m = l.as_object().if_contains("method");
        n += m && *m == "session/cancel";
      }
      return n;
    };
    const auto fails = adapter->calls_of("fail_agent_turn");
    const auto terminal = adapter->calls_of("send_terminal_message");
    if (c.over) {
      ASSERT_EQ(fails.size(), 1u) << c.name;
      EXPECT_EQ(fails[0].extra, "Agent answer exceeded the 1 MiB one turn may hold; the turn was cancelled");
      EXPECT_EQ(fails[0].text.size(), 4 * quarter.size()) << "what was held, never past the bound";
      EXPECT_TRUE(terminal.empty());
      const auto deadline = std::chrono::steady_clock::now() + 5s * test::kSlowdown;
      while (cancels() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(cancels(), 1u) << c.name;
    } else {
      EXPECT_TRUE(fails.empty()) << c.name;
      ASSERT_EQ(terminal.size(), 1u) << c.name;
      EXPECT_EQ(terminal[0].text.size(), 4 * quarter.size());
      EXPECT_EQ(cancels(), 0u) << c.name;
    }
  }
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  return -1;
}

// Catches a copy of the answer per step of the delivery (the chat rendering's
// split, tool lines, tables and chunks were each one for an ACP client, whose
// answer is sent as it came): a turn of 16 MiB, the fake client's own copy
// and the text's doubling growth included, peaks under four times its text
// plus 8 MiB (about three measured; seven with those copies).
TEST_F(TurnTest, AnAcpTurnOfSixteenMibPeaksUnderFourTimesItsText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's quarantine keeps freed chunks resident";
#endif
  timings.liveness_check = 10s;  // no heartbeats in the recording
  const std::string piece(std::size_t{1} << 16, 'x');
  json::array actions;
  for (int i = 0; i < 256; ++i) actions.push_back(chunk(piece));
  actions.push_back(end_turn());
  const auto launch = fake_agent(std::move(actions));
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
  const long before = status_kib("VmRSS:");
  ASSERT_FALSE(run_turn(launch, request("acp")));
  const long growth_kib = status_kib("VmHWM:") - before;
  const auto term = adapter->calls_of("send_terminal_message");
  ASSERT_EQ(term.size(), 1u);
  ASSERT_EQ(term[0].text.size(), std::size_t{16} << 20);
  EXPECT_LT(growth_kib, (4 * 16 + 8) * 1024) << "peak growth " << growth_kib << " KiB";
}

TEST_F(TurnTest, AcpTurnForwardsUpdatesThenUsageThenTheTerminalMessage) {
  timings.liveness_check = 10s;  // no heartbeats in the recording
  auto launch = fake_agent(json::array{
      tool_start("t1", "Read"), chunk("answer"),
      reply(json::object{{"stopReason", "end_turn"},
                         {"usage", json::object{{"inputTokens", 5}, {"outputTokens", 7}}},
                         {"_meta", json::object{{"quota", json::object{{"left", 1}}}}}})});
  ASSERT_FALSE(run_turn(launch, request("acp")));
  EXPECT_EQ(adapter->ops(), (std::vector<std::string>{"agent_permission_relay_required", "forward_agent_update",
                                                      "forward_agent_update", "send_terminal_message"}));
  auto fwd = texts_of("forward_agent_update");
  EXPECT_NE(fwd[0].find("\"sessionUpdate\":\"tool_call\""), std::string::npos);
  EXPECT_EQ(fwd[1], R"({"quota":{"left":1},"sessionUpdate":"turn_usage","stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":7}})");
  auto term = adapter->calls_of("send_terminal_message");
  EXPECT_EQ(term[0].text, "answer");
  EXPECT_EQ(term[0].extra, "end_turn");
}

TEST_F(TurnTest, AcpStreamingForwardsEveryChunk) {
  timings.liveness_check = 10s;  // no heartbeats in the recording
  ::setenv("VELMAR_ACP_STREAMING", "true", 1);
  auto launch = fake_agent(json::array{chunk("a"), chunk("b"), end_turn()});
  ASSERT_FALSE(run_turn(launch, request("acp")));
  ::unsetenv("VELMAR_ACP_STREAMING");
  auto fwd = texts_of("forward_agent_update");
  ASSERT_EQ(fwd.size(), 2u);
  EXPECT_EQ(fwd[0], R"({"content":{"text":"a","type":"text"},"sessionUpdate":"agent_message_chunk"})");
  EXPECT_EQ(texts_of("send_terminal_message"), (std::vector<std::string>{"ab"}));
}

TEST_F(TurnTest, AcpStreamingTakesOnlyExactlyOneOrTrue) {
  timings.liveness_check = 10s;
  const std::pair<const char*, bool> cases[] = {{"1", true}, {"true", true}, {"TRUE", false}, {"yes", false}, {"0", false}};
  for (auto [value, streams] : cases) {
    adapter = std::make_shared<FakeAdapter>();
    ::setenv("VELMAR_ACP_STREAMING", value, 1);
    ASSERT_FALSE(run_turn(fake_agent(json::array{chunk("a"), end_turn()}), request("acp")));
    EXPECT_EQ(adapter->calls_of("forward_agent_update").size(), streams ? 1u : 0u) << value;
    EXPECT_EQ(texts_of("send_terminal_message"), (std::vector<std::string>{"a"})) << value;
  }
  ::unsetenv("VELMAR_ACP_STREAMING");
}

TEST_F(TurnTest, LostSessionOnFirstAttemptShowsNothingAndAsksForARetry) {
  auto launch = fake_agent(json::array{error_reply(-32002, "Session not found")});
  auto err = run_turn(launch, request());
  ASSERT_TRUE(err);
  EXPECT_TRUE(chat::is_session_gone(err));
  EXPECT_EQ(adapter->ops(), (std::vector<std::string>{"agent_permission_relay_required"}));
  EXPECT_FALSE(connection->activity()->in_flight());
}

TEST_F(TurnTest, LostSessionWithAnUntouchedPlaceholderDeletesItAndAsksForARetry) {
  adapter->streaming = true;
  auto launch = fake_agent(json::array{sleep_ms(150), error_reply(-32002, "gone")});
  auto err = run_turn(launch, request());
  ASSERT_TRUE(err);
  EXPECT_TRUE(chat::is_session_gone(err));
  EXPECT_EQ(adapter->ops(), (std::vector<std::string>{"agent_permission_relay_required", "send_message", "delete_message"}));
}

TEST_F(TurnTest, LostSessionOnTheRetryShowsTheError) {
  auto launch = fake_agent(json::array{error_reply(-32002, "Session not found")});
  auto req = request();
  req.first_attempt = false;
  auto err = run_turn(launch, std::move(req));
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"\u26a0\ufe0f **Server Error** (code: -32002)\nSession not found"}));
}

TEST_F(TurnTest, SilentAgentIsKilledAfterTheHardTimeout) {
  auto launch = fake_agent(json::array{chunk("partial"), sleep_ms(20000), end_turn()});
  auto started = std::chrono::steady_clock::now();
  auto err = run_turn(launch, request());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"\u26a0\ufe0f Agent exceeded inactivity timeout (1s)\n\npartial"}));
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(connection->alive());
}

TEST_F(TurnTest, ChattyAgentWithoutProgressIsStillKilled) {
  // Updates of a kind the turn does not know are no progress; they arrive
  // more often than the liveness interval.
  json::array actions{chunk("x")};
  for (int i = 0; i < 100; ++i) {
    actions.push_back(update(json::object{{"sessionUpdate", "available_commands_update"}, {"availableCommands", json::array{}}}));
    actions.push_back(sleep_ms(40));
  }
  actions.push_back(end_turn());
  timings.liveness_check = 100ms;
  timings.prompt_hard_timeout = 600ms;
  auto err = run_turn(fake_agent(std::move(actions)), request());
  ASSERT_FALSE(err) << message_of(err);
  auto sent = texts_of("send_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("\u26a0\ufe0f Agent exceeded inactivity timeout")) << sent[0];
}

TEST_F(TurnTest, StallWarningNamesThePhase) {
  timings.stall_threshold = 200ms;
  timings.prompt_hard_timeout = 5000ms;
  LogCapture cap;
  auto err = run_turn(fake_agent(json::array{sleep_ms(700), chunk("late"), end_turn()}), request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_GE(cap.count("prompt turn still waiting past the stall threshold"), 1u);
  EXPECT_GE(cap.count("phase=prompt_in_flight"), 1u);
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"late"}));
}

TEST_F(TurnTest, AgentExitInMidTurnIsShownWithThePartialText) {
  auto launch = fake_agent(json::array{chunk("partial"), sleep_ms(100), json::object{{"exit", 3}}});
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  auto sent = texts_of("send_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0] == "\u26a0\ufe0f Agent process exited unexpectedly\n\npartial" ||
              sent[0] == "\u26a0\ufe0f Agent process died\n\npartial")
      << sent[0];
}

TEST_F(TurnTest, EmptyTurnIsExplained) {
  auto launch = fake_agent(json::array{reply(json::object{{"stopReason", "end_turn"}, {"usage", json::object{{"outputTokens", 0}}}})});
  LogCapture cap;
  ASSERT_FALSE(run_turn(launch, request()));
  EXPECT_EQ(cap.count("agent returned empty turn (0 output tokens)"), 1u);
  auto sent = texts_of("send_message");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("\u26a0\ufe0f The agent did not produce a response.")) << sent[0];
}

TEST_F(TurnTest, FailedSendsAreSummedUpInOneError) {
  adapter->limit = 20;
  adapter->fail("send_message", 1);
  auto launch = fake_agent(json::array{chunk("one two three four five six seven eight nine"), end_turn()});
  LogCapture cap;
  auto err = run_turn(launch, request());
  EXPECT_EQ(message_of(err), "streaming finalization had delivery failures; user view is incomplete");
  EXPECT_EQ(cap.count("send-once first chunk failed"), 1u);
  // Later chunks were still sent.
  EXPECT_GE(adapter->calls_of("send_message").size(), 3u);
}

TEST_F(TurnTest, FailedFinalEditDeletesThePlaceholderAndSendsFresh) {
  adapter->streaming = true;
  adapter->fail("edit_message");
  auto launch = fake_agent(json::array{chunk("Hi"), sleep_ms(200), end_turn()});
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  auto ops = adapter->ops();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"edit_message", "delete_message", "send_message"}));
  EXPECT_EQ(texts_of("send_message").back(), "Hi");
}

TEST_F(TurnTest, ReplyDirectiveSendsAReplyAndDropsThePlaceholder) {
  adapter->streaming = true;
  auto launch = fake_agent(json::array{chunk("[[reply_to:m42]]\nHello"), end_turn()});
  ASSERT_FALSE(run_turn(launch, request()));
  auto replies = adapter->calls_of("send_message_with_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "Hello");
  EXPECT_EQ(replies[0].extra, "m42");
  auto deletes = adapter->calls_of("delete_message");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].message_id, adapter->calls_of("send_message")[0].message_id);
}

TEST_F(TurnTest, SuppressedMarkerIsNotPosted) {
  auto launch = fake_agent(json::array{tool_start("t1", "Read"), tool_end("t1", "completed"), chunk(" [No_Reply]\n"), end_turn()});
  auto req = request();
  req.marker_suppressed = true;
  ASSERT_FALSE(run_turn(launch, std::move(req)));
  EXPECT_EQ(adapter->calls_of("send_message").size(), 0u);
}

TEST_F(TurnTest, SuppressedMarkerOnAFreshSessionIsNotPostedEither) {
  adapter->streaming = true;
  auto launch = fake_agent(json::array{chunk("[NO_REPLY]"), end_turn()});
  auto req = request();
  req.marker_suppressed = true;
  ASSERT_FALSE(run_turn(launch, std::move(req), /*fresh=*/true));
  // Only the placeholder was posted, and it is gone again.
  EXPECT_EQ(adapter->calls_of("send_message").size(), 1u);
  EXPECT_EQ(adapter->calls_of("delete_message").size(), 1u);
}

TEST_F(TurnTest, DiscordBotMentionReplacesThePlaceholder) {
  adapter->name = "discord";
  adapter->streaming = true;
  auto launch = fake_agent(json::array{chunk("ping <@123> please"), end_turn()});
  ASSERT_FALSE(run_turn(launch, request("discord")));
  auto sends = texts_of("send_message");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1], "ping <@123> please");
  EXPECT_EQ(adapter->calls_of("delete_message").size(), 1u);
}

TEST_F(TurnTest, DiscordMentionsAreCarriedIntoEveryChunkWithinTheLimit) {
  adapter->name = "discord";
  adapter->limit = 100;
  std::string answer = "<@11> and <@&22> ";
  for (int i = 0; i < 30; ++i) answer += "word" + std::to_string(i) + " ";
  auto launch = fake_agent(json::array{chunk(answer), end_turn()});
  ASSERT_FALSE(run_turn(launch, request("discord")));
  auto sends = texts_of("send_message");
  ASSERT_GE(sends.size(), 2u);
  for (auto& s : sends) {
    EXPECT_LE(format::char_count(s), 100u) << s;
    EXPECT_NE(s.find("<@11>"), std::string::npos) << s;
    EXPECT_NE(s.find("<@&22>"), std::string::npos) << s;
  }
}

TEST_F(TurnTest, ManyDiscordMentionsAreNotRepeatedInEveryChunk) {
  adapter->name = "discord";
  adapter->limit = 200;
  std::string answer;
  for (int i = 0; i < 10; ++i) answer += "<@10000000" + std::to_string(i) + "> ";
  answer += std::string(300, 'x');
  auto launch = fake_agent(json::array{chunk(answer), end_turn()});
  ASSERT_FALSE(run_turn(launch, request("discord")));
  auto sends = texts_of("send_message");
  // 10 mentions of 12 bytes reserve 130 of 200: split at the full limit.
  ASSERT_EQ(sends.size(), 3u);
  for (auto& s : sends) EXPECT_LE(s.size(), 200u);
  EXPECT_EQ(sends[2].find("<@"), std::string::npos);
}

TEST_F(TurnTest, OtherBotPresentTurnsOffStreamingAndInstructionsRideInMeta) {
  adapter->streaming = true;
  auto launch = fake_agent(json::array{chunk("Hi"), end_turn()});
  auto req = request();
  req.other_bot_present = true;
  ASSERT_FALSE(run_turn(launch, std::move(req), false, std::string("be brief")));
  EXPECT_EQ(texts_of("send_message"), (std::vector<std::string>{"Hi"}));
  EXPECT_EQ(adapter->calls_of("edit_message").size(), 0u);
  std::size_t prompts = 0;
  for (auto& l : stdin_lines())
    if (l.as_object().contains("method") && l.at("method") == "session/prompt") {
      ++prompts;
      EXPECT_EQ(json::serialize(l.at("params").at("_meta")), R"({"tarkel-ext/instructionsUpdate":"be brief"})");
    }
  EXPECT_EQ(prompts, 1u);
}

TEST_F(TurnTest, LongBurstIsPreviewedWithoutRenderingEveryChunk) {
  adapter->streaming = true;
  json::array actions;
  actions.push_back(json::object{{"flood_notify", 20000}});
  actions.push_back(sleep_ms(200));
  actions.push_back(end_turn());
  auto started = std::chrono::steady_clock::now();
  // The flood uses the session id "s": its chunks are appended but are no
  // activity of this session, so the hard timeout must outlast the burst.
  timings.prompt_hard_timeout = 30s * test::kSlowdown;
  auto err = run_turn(fake_agent(std::move(actions)), request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s * test::kSlowdown);
  // The final edit holds the first piece, new messages the rest.
  EXPECT_TRUE(texts_of("edit_message").back().starts_with("chunk 0chunk 1chunk 2"))
      << texts_of("edit_message").back().substr(0, 200);
  auto sends = texts_of("send_message");
  ASSERT_GT(sends.size(), 50u);
  EXPECT_TRUE(sends.back().ends_with("chunk 19999")) << sends.back();
}

TEST_F(TurnTest, AcpTurnSendsHeartbeatsAndHandsLaterUpdatesToTheIdlePump) {
  timings.liveness_check = 100ms;
  auto launch = fake_agent(json::array{sleep_ms(500), chunk("done"), end_turn(), sleep_ms(100),
                                       tool_start("late", "Background")});
  ASSERT_FALSE(run_turn(launch, request("acp")));
  std::size_t heartbeats = 0;
  for (auto& t : texts_of("forward_agent_update"))
    if (t.find(R"("sessionUpdate":"session_info_update")") != std::string::npos) {
      ++heartbeats;
      EXPECT_NE(t.find(R"("updatedAt":")"), std::string::npos) << t;
    }
  EXPECT_GE(heartbeats, 2u);
  // After the turn, the agent's own update reaches the client through the pump.
  bool late = false;
  for (int i = 0; i < 100 && !late; ++i) {
    for (auto& t : texts_of("forward_agent_update")) late = late || t.find("\"late\"") != std::string::npos;
    if (!late) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(late);
  EXPECT_EQ(texts_of("send_terminal_message"), (std::vector<std::string>{"done"}));
}

TEST_F(TurnTest, ToolEntriesFollowStartsUpdatesAndEnds) {
  json::value retitle = update(json::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"},
                                            {"title", "Read b.txt"}, {"status", "in_progress"}});
  json::value unknown_done = update(json::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t7"},
                                                 {"title", "Write"}, {"status", "completed"}});
  auto launch = fake_agent(json::array{tool_start("t1", "Read a.txt"), retitle, tool_end("t8", "completed"),
                                       unknown_done, chunk("ok"), end_turn()});
  ASSERT_FALSE(run_turn(launch, request()));
  std::vector<format::ToolEntry> expected{{"t1", "Read b.txt", format::ToolState::Running},
                                          {"t7", "Write", format::ToolState::Completed}};
  EXPECT_EQ(texts_of("send_message"),
            (std::vector<std::string>{format::display_for(false, expected, "ok", false, config::ToolDisplay::Full)}));
}

TEST_F(TurnTest, ReactionsShowThinkingThenTheToolClass) {
  config::ReactionTiming timing;
  timing.debounce_ms = 10;
  auto launch = fake_agent(json::array{sleep_ms(250), tool_start("t1", "Read"), sleep_ms(250), chunk("ok"), end_turn()});
  auto req = request();
  chat::MessageRef trigger{req.channel, "trigger"};
  req.reactions = std::make_shared<reactions::StatusReactionController>(true, adapter, trigger, config::ReactionEmojis{}, timing);
  ASSERT_FALSE(run_turn(launch, std::move(req)));
  std::vector<std::string> added;
  for (auto& c : adapter->calls_of("add_reaction")) {
    EXPECT_EQ(c.message_id, "trigger");
    added.push_back(c.text);
  }
  ASSERT_GE(added.size(), 2u);
  EXPECT_EQ(added[0], config::emoji_thinking());
  EXPECT_EQ(added[1], reactions::classify_tool("Read", config::ReactionEmojis{}));
}

json::object model_option(std::string_view current) {
  return json::object{{"id", "model"},
                      {"name", "Model"},
                      {"type", "select"},
                      {"currentValue", current},
                      {"options", json::array{json::object{{"value", "a"}, {"name", "A"}}, json::object{{"value", "b"}, {"name", "B"}}}}};
}

TEST_F(TurnTest, AcpTurnAnnouncesOptionsAndKeepsTheAgentsNewOnes) {
  timings.liveness_check = 10s;
  json::object rules{{"session/new", json::array{reply(json::object{{"sessionId", "sess_fake1"},
                                                                     {"configOptions", json::array{model_option("a")}}})}}};
  json::value change = update(json::object{{"sessionUpdate", "config_option_update"},
                                           {"configOptions", json::array{model_option("b")}}});
  ASSERT_FALSE(run_turn(fake_agent(json::array{change, chunk("ok"), end_turn()}, rules), request("acp")));
  auto fwd = texts_of("forward_agent_update");
  ASSERT_EQ(fwd.size(), 2u);
  EXPECT_EQ(json::parse(fwd[0]).at("sessionUpdate"), "config_option_update");
  EXPECT_EQ(json::parse(fwd[0]).at("configOptions").at(0).at("currentValue"), "a");
  EXPECT_EQ(json::parse(fwd[1]).at("configOptions").at(0).at("currentValue"), "b");
  ASSERT_EQ(connection->config_options().size(), 1u);
  EXPECT_EQ(connection->config_options()[0].current_value, "b");
}

// An "acp" turn forwards the asynchronous tasks' updates as they come, so
// a task started in a turn is seen; a chat turn does not.
TEST_F(TurnTest, AcpTurnForwardsAsynchronousTaskUpdates) {
  timings.liveness_check = 10s;
  json::value spawned = update(json::object{{"sessionUpdate", "async_task_spawned"}, {"asyncTaskId", "job-1"}});
  json::value state = update(json::object{{"sessionUpdate", "async_task_state_update"}, {"asyncTaskId", "job-1"},
                                          {"state", "running"}});
  const struct {
    const char* fault;
    const char* platform;
    std::vector<std::string> forwarded;
  } cases[] = {
      {"the task updates of an acp turn dropped", "acp", {"async_task_spawned", "async_task_state_update"}},
      {"a chat turn forwarding them", "fake", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    adapter = std::make_shared<FakeAdapter>();
    ASSERT_FALSE(run_turn(fake_agent(json::array{spawned, state, chunk("ok"), end_turn()}), request(c.platform)));
    std::vector<std::string> kinds;
    for (const auto& t : texts_of("forward_agent_update")) kinds.emplace_back(json::parse(t).at("sessionUpdate").as_string());
    EXPECT_EQ(kinds, c.forwarded);
  }
}

class SdkTurnTest : public TurnTest {};

TEST_F(SdkTurnTest, RealSdkAgentTurnWithPermission) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers are not installed");
  acp::LaunchSpec launch{"node", {test::source_dir() + "/core/tests/acp/peers/sdk_agent.mjs", test::peers_dir()},
                         dir.path().string(), {}, {}};
  adapter->streaming = true;
  auto err = run_turn(launch, request());
  ASSERT_FALSE(err) << message_of(err);
  EXPECT_EQ(adapter->calls_of("request_agent_permission").size(), 1u);
  auto edits = texts_of("edit_message");
  ASSERT_FALSE(edits.empty());
  EXPECT_EQ(edits.back(), "\u2705 `Read file`\n\nyou said: hello agent permission: allow");
}

}  // namespace
}  // namespace velmar::core::adapter

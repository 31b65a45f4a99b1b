/*
 * Drives the ACP connection against a scripted fake agent, a real child process run by node. Each
 * test builds a JSON script that says how the agent behaves, launches it, and talks to it from a
 * coroutine run to its end on the fixture's own runtime. The agent records its environment, input
 * lines and child processes in a dump file, which tests read to check what really arrived. Besides
 * plain turns they cover timeouts, crashes, garbage, stalled pipes, floods of error output,
 * retries and the stopping of process groups.
 */
#include "core/src/acp/connection.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::core::acp {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fatal checks inside coroutine bodies (gtest's ASSERT_* use a plain return).
#define CO_ASSERT_TRUE(cond)                   \
  if (!(cond)) {                               \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                 \
  }

bool have_node() { return ::system("node --version > /dev/null 2>&1") == 0; }

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMAR_REQUIRE_PEER(have_node(), "node is not installed");
  }

  // A launch of the fake agent with `script`; its dump file is dump_path().
  LaunchSpec launch_of(json::object script) {
    // Tells the agent where to record. Launches of one test share this file, which is how attempts
    // can be counted across processes, while each launch gets its own numbered script.
    script["dump"] = dump_path().string();
    auto path = dir / ("script" + std::to_string(scripts_++) + ".json");
    test::write_file(path, json::serialize(script));
    return LaunchSpec{"node", {test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs", path.string()}, dir.path().string(),
                      {}, {}};
  }
  std::filesystem::path dump_path() const { return dir / "dump.jsonl"; }
  // Every JSON line the agent recorded.
  std::vector<json::value> dump() const {
    std::vector<json::value> out;
    std::ifstream in(dump_path());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> stdin_lines() const {
    std::vector<std::string> out;
    for (auto& d : dump())
      if (d.as_object().contains("line")) out.emplace_back(d.at("line").as_string());
    return out;
  }

  template <class F>
  void run(F&& body) {
    // Blocks until the coroutine has finished, so lambdas that capture test locals by reference
    // stay valid, and a connection held in the body is dropped by the time this returns.
    rt.block_on(body());
  }

  static Timeouts fast() {
    Timeouts t;
    t.write = 1000ms;
    // Long enough for node to start on a loaded machine; the never-answering
    // cases wait this long.
    t.request = 4000ms;
    // Shorter than `request`, and below the 3000 ms bound of the cases where session/new gets no
    // answer; waiting for `request` there would exceed that bound.
    t.session_request = 2000ms;
    return t;
  }

  base::async::Runtime rt{2};
  test::TempDir dir;
  int scripts_ = 0;
};

const std::vector<json::value> no_servers;
// The list holds the waits between attempts, so an empty one means a single attempt and two waits
// allow three.
const std::vector<std::chrono::milliseconds> no_backoff;
const std::vector<std::chrono::milliseconds> short_backoff{100ms, 100ms};

// The text is pasted into the JSON unescaped, so it must hold no quote or backslash.
json::value notify_chunk(const char* text) {
  return json::parse(std::string(R"({"notify":{"method":"session/update","params":{"sessionId":"sess_fake1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") +
                     text + R"("}}}}})");
}

// A full turn: two chunks of text, a permission request the test answers, a file request the
// connection must refuse by itself, then the final reply. The lines the agent read are compared
// afterwards, since they show what was really sent.
TEST_F(AgentTest, HandshakeSessionAndStreamedTurn) {
  json::object script;
  script["on"] = json::object{
      {"session/prompt",
       json::array{notify_chunk("hel"), notify_chunk("lo"),
                   json::parse(R"({"request":{"id":"p1","method":"session/request_permission","params":{"options":[{"kind":"allow_once","optionId":"ok"}]}}})"),
                   json::parse(R"({"request":{"id":9,"method":"fs/read_text_file","params":{}}})"),
                   json::parse(R"({"sleep":100})"), json::parse(R"({"reply":{"stopReason":"end_turn"}})")}}};
  auto launch = launch_of(script);
  launch.env = {{"CONFIGURED", "yes"}};
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
    EXPECT_EQ(conn->agent_name(), "fake-agent");
    EXPECT_TRUE(conn->load_session());
    EXPECT_FALSE(conn->resume_session());
    auto sid = co_await conn->session_new(dir.path().string(), no_servers, std::nullopt);
    EXPECT_EQ(sid, "sess_fake1");
    EXPECT_EQ(conn->activity()->state().snapshot().at("state"), "idle");

    std::vector<ContentBlock> blocks{ContentBlock::text("hi")};
    auto turn = co_await conn->session_prompt(blocks, std::string("be brief"));
    std::string text;
    std::optional<json::value> permission_id;
    std::optional<JsonRpcMessage> final_copy;
    while (auto m = co_await turn.notifications.receive()) {
      if (auto e = classify_notification(*m); e && std::holds_alternative<event::Text>(*e)) text += std::get<event::Text>(*e).text;
      if (m->method == "session/request_permission") {
        permission_id = m->id;
        const json::value* params = m->params ? &*m->params : nullptr;
        co_await conn->permission_responder(*m->id).respond(build_permission_response(params));
      }
      // An id without a method marks a response. The turn's final reply comes through this stream
      // as well as through `turn.reply`; here it tells the reader that the chunks before it have
      // been read, so the loop can stop.
      if (!m->method && m->id) {
        final_copy = *m;
        break;
      }
    }
    EXPECT_EQ(text, "hello");
    CO_ASSERT_TRUE(permission_id);
    EXPECT_EQ(*permission_id, "p1");
    CO_ASSERT_TRUE(final_copy);
    EXPECT_EQ(final_copy->result->at("stopReason"), "end_turn");
    auto reply = co_await turn.reply->receive();
    CO_ASSERT_TRUE(reply);
    EXPECT_EQ(parse_turn_result(*reply->result).stop_reason, "end_turn");
    conn->prompt_done(std::nullopt);
    EXPECT_TRUE(conn->alive());
  });

  auto lines = stdin_lines();
  // Three requests by the client and two answers to the agent; the check is fatal because the
  // indexing below needs the lines.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientCapabilities":{"_meta":{"jetbrains":{"air":{"capabilities":["asyncTasks"],"version":1}},"terminal_output":true}},"clientInfo":{"name":"velmar","version":"0.1.0"},"protocolVersion":1}})");
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":")" + dir.path().string() +
                          R"(","mcpServers":[]}})");
  EXPECT_EQ(lines[2],
            R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"_meta":{"tarkel-ext/instructionsUpdate":"be brief"},"prompt":[{"text":"hi","type":"text"}],"sessionId":"sess_fake1"}})");
  // Searched for rather than indexed: the test answers the permission request and the connection
  // the file request, so the check does not depend on their order.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":{"optionId":"ok","outcome":"selected"}}})"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":9,"jsonrpc":"2.0"})"),
            lines.end());

  // The agent saw a cleared environment: HOME, PATH, USER and what was configured.
  auto env = dump().front().at("env").as_object();
  std::set<std::string> names;
  for (auto& e : env) names.emplace(e.key());
  // The sets must be equal, so a variable leaking in from the test's own environment fails as
  // surely as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "PATH", "USER", "CONFIGURED"}));
}

// Each way of going wrong must surface as an AcpRequestError with a fixed text and within a time
// bound, not as a hang.
TEST_F(AgentTest, MisbehavingAgentsEndInClearErrorsWithinBounds) {
  struct Case {
    const char* name;
    const char* on_new;  // actions for session/new
    const char* error;   // expected display text
    std::chrono::milliseconds within;
  };
  // An empty action list keeps the agent silent. In the garbage case session/new has id 2, so the
  // line naming id 2 twice could pass for its answer if duplicate keys were accepted; it must be
  // dropped and the wait run out.
  const Case cases[] = {
      {"never answers", R"([])", "timeout waiting for session/new response", 3000ms},
      {"exits mid-request", R"([{"stderr":"fatal: database is locked"},{"exit":3}])", "connection closed waiting for session/new",
       2000ms},
      {"closes stdout but keeps running", R"([{"close_stdout":true},{"sleep":20000}])",
       "connection closed waiting for session/new", 2000ms},
      {"answers with an error", R"([{"error":{"code":-32603,"message":"Internal error"}}])",
       "JSON-RPC error -32603: Internal error", 2000ms},
      {"writes garbage only", R"([{"raw":"not json"},{"raw":"{\"id\":2,\"id\":2}"},{"raw":""}])",
       "timeout waiting for session/new response", 3000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object script;
    script["on"] = json::object{{"session/new", json::parse(c.on_new)}};
    auto launch = launch_of(script);
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
      // Started after the handshake, so node's start-up time does not count against the bound.
      auto start = Clock::now();
      std::optional<AcpRequestError> err;
      try {
        co_await conn->session_new("/", no_servers, std::nullopt);
      } catch (const AcpRequestError& e) {
        err = e;
      }
      CO_ASSERT_TRUE(err);
      EXPECT_EQ(std::string(err->what()), c.error);
      EXPECT_LT(Clock::now() - start, c.within);
      EXPECT_FALSE(conn->session_id());
      if (std::string(c.name) == "exits mid-request") {
        CO_ASSERT_TRUE(err->stderr_tail());
        EXPECT_EQ(*err->stderr_tail(), "fatal: database is locked");
        EXPECT_FALSE(conn->alive());
        EXPECT_TRUE(conn->activity()->connection_ended());
        EXPECT_EQ(conn->activity()->state().snapshot().at("state"), "interrupted");
      }
      if (std::string(c.name) == "answers with an error") {
        // The agent's details were empty: its stderr tail is nothing, so unchanged.
        EXPECT_EQ(err->kind(), AcpRequestError::Kind::Agent);
      }
    });
  }
}

// The agent sends one chunk and exits before replying. Both channels of the turn must then end:
// the notification stream closes after the chunk, and the reply channel yields a message without
// an id, so a caller waiting on either is released.
TEST_F(AgentTest, ExitDuringTurnClosesTheTurnChannel) {
  json::object script;
  script["on"] = json::object{{"session/prompt", json::array{notify_chunk("partial"), json::parse(R"({"exit":1})")}}};
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
    co_await conn->session_new("/", no_servers, std::nullopt);
    std::vector<ContentBlock> blocks{ContentBlock::text("go")};
    auto turn = co_await conn->session_prompt(blocks, std::nullopt);
    int seen = 0;
    while (auto m = co_await base::async::with_timeout(turn.notifications.receive(), 3s)) {
      if (!m) break;
      ++seen;
    }
    EXPECT_EQ(seen, 1);
    auto reply = co_await base::async::with_timeout(turn.reply->receive(), 3s);
    CO_ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->id) << "end-of-stream message has no id";
    EXPECT_FALSE(conn->alive());
    conn->prompt_done(std::nullopt);
  });
}

TEST_F(AgentTest, RoutingOfStaleIdsStringIdsAndInvalidUtf8) {
  // During the turn: a response for an id nobody waits for, one with a
  // string id, a line with an invalid UTF-8 byte, then the real answer.
  json::object script;
  // Cut off inside the text value. The byte 0xff, which valid UTF-8 never contains, comes next,
  // then the rest of the line and a newline. Hex carries it because the script itself is JSON text
  // and could not hold that byte.
  std::string bad = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a)";
  std::string hex;
  for (unsigned char ch : bad) hex += fmt::format("{:02x}", ch);
  hex += "ff";
  for (unsigned char ch : std::string(R"(b"}}}})")) hex += fmt::format("{:02x}", ch);
  hex += "0a";
  // The prompt has id 3, after initialize and session/new. The string "3" must therefore not be
  // taken for its answer, nor 999, which was never sent.
  script["on"] = json::object{
      {"session/prompt", json::array{json::parse(R"({"raw":"{\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{}}"})"),
                                     json::parse(R"({"raw":"{\"jsonrpc\":\"2.0\",\"id\":\"3\",\"result\":{}}"})"),
                                     json::value{{"raw_hex", hex}}, json::parse(R"({"reply":{"stopReason":"end_turn"}})")}}};
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
    co_await conn->session_new("/", no_servers, std::nullopt);
    std::vector<ContentBlock> blocks{ContentBlock::text("go")};
    auto turn = co_await conn->session_prompt(blocks, std::nullopt);
    std::vector<JsonRpcMessage> got;
    while (auto m = co_await base::async::with_timeout(turn.notifications.receive(), 3s)) {
      got.push_back(*m);
      if (got.size() == 4) break;
    }
    CO_ASSERT_TRUE(got.size() == 4u);
    EXPECT_EQ(got[0].numeric_id(), 999u) << "unmatched response is delivered like a notification";
    EXPECT_EQ(*got[1].id, "3");
    EXPECT_EQ(got[2].params->at("update").at("content").at("text"), "a\uFFFDb");
    EXPECT_EQ(got[3].numeric_id(), 3u);
    EXPECT_TRUE(conn->alive()) << "a bad byte does not end the reader";
    conn->prompt_done(std::nullopt);
  });
}

// A write that stalls halfway leaves part of a line in the pipe. Anything sent after it would be
// glued to that part, so the connection must refuse further writes, even small ones.
TEST_F(AgentTest, StalledStdinPoisonsThePartlyWrittenWriter) {
  json::object script;
  script["no_read"] = true;
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    // Spawned without the handshake, which an agent that reads nothing could not answer.
    auto conn = AcpConnection::spawn(rt.executor(), launch, fast());
    co_await asio::steady_timer(rt.executor(), 300ms).async_wait(asio::use_awaitable);
    // 4 MiB, far more than a pipe normally holds, so part of it is taken and the rest waits until
    // the 1000 ms write limit.
    std::string big(4 << 20, 'x');
    auto start = Clock::now();
    std::string first, second;
    try {
      co_await conn->send_raw(big);
    } catch (const base::Error& e) {
      first = e.what();
    }
    EXPECT_EQ(first, "stdin write timeout");
    EXPECT_LT(Clock::now() - start, 2500ms);
    EXPECT_FALSE(conn->alive()) << "a half-written line retires the connection";
    try {
      co_await conn->send_raw("{}");
    } catch (const base::Error& e) {
      second = e.what();
    }
    EXPECT_EQ(second, "stdin writer poisoned by a partial write");
  });
}

// A line goes to the agent's stdin whole and once, whether the pipe takes
// it at once or in parts.
TEST_F(AgentTest, EveryLineReachesTheAgentWholeWhateverThePipeTakesAtOnce) {
  struct Case {
    const char* fault;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"a line the pipe takes at once is written twice or not ended", 100},
      {"the rest of a line the pipe took in parts starts again at its first byte", 1 << 20},
      {"the rest is only the newline and it is lost", (64 << 10) - 1},
  };
  json::object script;
  auto launch = launch_of(script);
  std::vector<std::string> sent;
  run([&]() -> asio::awaitable<void> {
    auto conn = AcpConnection::spawn(rt.executor(), launch, fast());
    for (const auto& c : cases) {
      std::string line = fmt::format("{{\"pad\":\"{}\",\"n\":{}}}", std::string(c.bytes, 'a' + sent.size()), sent.size());
      co_await conn->send_raw(line);
      sent.push_back(std::move(line));
    }
    co_await conn->send_raw("{}");
    // The agent lives until it has read them all.
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // Polled inside the coroutine, because leaving it drops the connection and stops the agent,
    // perhaps before it has read the lines. The deadline turns a lost line into a failed count,
    // not a hang.
    for (const auto until = Clock::now() + 20s; stdin_lines().size() < sent.size() + 1 && Clock::now() < until;) {
      tick.expires_after(20ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  });
  const auto got = stdin_lines();
  ASSERT_EQ(got.size(), sent.size() + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << cases[i].fault;
    // Compared as a bool, so a mismatch does not print a line of a megabyte.
    EXPECT_TRUE(got[i] == sent[i]) << cases[i].fault;
  }
  EXPECT_EQ(got.back(), "{}");
}

// If nobody drained standard error, its pipe would fill and block the agent in the middle of a
// write. The flood checks that it is drained, that the kept tail stays short yet current, and that
// the log takes only a limited part.
TEST_F(AgentTest, StderrFloodDoesNotBlockTheAgent) {
  constexpr int kFlood = 100000;  // about 22 MB
  json::object script;
  script["start"] = json::array{json::parse(R"({"flood_stderr":)" + std::to_string(kFlood) + "}")};
  auto launch = launch_of(script);
  Timeouts slow = fast();
  slow.request = 60000ms;
  std::vector<std::string> lines;
  base::log::set_capture(&lines);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, slow);
    co_await conn->session_new("/", no_servers, std::nullopt);
    // The agent has written everything; the reader may still be behind.
    const std::string last = "noise line " + std::to_string(kFlood - 1) + " ";
    const auto until = Clock::now() + 20s;
    std::optional<std::string> tail;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
      tail = conn->activity()->stderr_tail();
      // The trailing space in `last` ends the number, so a longer number beginning with the same
      // digits cannot match. At the deadline the loop leaves too, and the checks below report what
      // was missing.
      if ((tail && tail->find(last) != std::string::npos) || Clock::now() > until) break;
      tick.expires_after(10ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(tail);
    EXPECT_LE(tail->size(), 2000u);
    EXPECT_NE(tail->find(last), std::string::npos) << "the tail does not reach the newest error lines";
  });
  // The dropped connection ends the standard-error task, which counts what it left out.
  const auto deadline = Clock::now() + 10s;
  auto count_line = [&] {
    for (const auto& l : base::log::captured_lines())
      if (l.find("lines not logged over the limit") != std::string::npos) return l;
    return std::string();
  };
  while (count_line().empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // Copied before capture is switched off; it must be off before the test ends, because the logger
  // was given the address of the local `lines`.
  const auto captured = base::log::captured_lines();
  base::log::set_capture(nullptr);
  std::size_t logged = 0;
  for (const auto& l : captured) logged += l.find("noise line ") != std::string::npos;
  EXPECT_EQ(logged, 100u) << "the log takes every line of a flood";
  std::string counted;
  for (const auto& l : captured)
    if (l.find("lines not logged over the limit") != std::string::npos) counted = l;
  // 100 of the 100000 lines are logged, so the count must read skipped=99900.
  EXPECT_NE(counted.find("skipped=" + std::to_string(kFlood - 100)), std::string::npos)
      << "no line counts what the log left out: " << counted;
}

// Two kinds of start failure: a program that does not exist is reported as Spawn, while an agent
// whose initialize error names a state store failure is started again until the pauses run out,
// then reported as Request.
TEST_F(AgentTest, SpawnFailureAndLockedStoreRetry) {
  run([&]() -> asio::awaitable<void> {
    std::string text;
    LaunchSpec missing{"/no/such/agent", {}, "/", {}, {}};
    auto backoff = default_backoff();
    try {
      co_await spawn_initialized(rt.executor(), missing, backoff, fast());
    } catch (const SessionStartError& e) {
      EXPECT_EQ(e.kind(), SessionStartError::Kind::Spawn);
      text = e.what();
    }
    // Only the prefix is fixed; the reason after it may vary. Had nothing been thrown, the text
    // would be empty and fail here too.
    EXPECT_TRUE(text.starts_with("failed to spawn /no/such/agent: ")) << text;
  });
  json::object script;
  script["on"] = json::object{
      {"initialize", json::parse(R"([{"error":{"code":-32603,"message":"x","data":"failed to initialize sqlite state runtime"}}])")}};
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    auto start = Clock::now();
    bool failed = false;
    try {
      co_await spawn_initialized(rt.executor(), launch, short_backoff, fast());
    } catch (const SessionStartError& e) {
      failed = e.kind() == SessionStartError::Kind::Request;
    }
    EXPECT_TRUE(failed);
    // The pauses add up to 200 ms; the lower bound of 150 leaves some slack.
    EXPECT_GE(Clock::now() - start, 150ms) << "two pauses between three attempts";
  });
  std::size_t starts = 0;
  for (auto& d : dump())
    if (d.as_object().contains("argv")) ++starts;
  EXPECT_EQ(starts, 3u);
}

TEST_F(AgentTest, ConfigOptionFallbackOnlyForUnknownMethod) {
  json::object script;
  // The outer list for session/set_config_option holds one action list per call: unknown method
  // first, then a bad value, then an empty reply.
  script["on"] = json::object{
      {"session/new", json::parse(R"([{"reply":{"sessionId":"s1","configOptions":[{"id":"model","name":"M","type":"enum","currentValue":"a","options":[{"value":"a","name":"A"},{"value":"b","name":"B"}]}]}}])")},
      {"session/set_config_option",
       json::parse(R"([[{"error":{"code":-32601,"message":"Method not found"}}],[{"error":{"code":-32602,"message":"bad value"}}],[{"reply":{}}]])")}};
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
    co_await conn->session_new("/", no_servers, std::nullopt);
    // The agent does not know the method, so the choice goes out as the prompt "/model b", and the
    // options returned already show b.
    auto opts = co_await conn->set_config_option("model", "b");
    EXPECT_EQ(opts.at(0).current_value, "b");
    std::string err;
    try {
      co_await conn->set_config_option("model", "zz");
    } catch (const AcpRequestError& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "JSON-RPC error -32602: bad value");
    try {
      // The strict form demands options in the reply, and `{}` has none. `err` still holds the
      // previous text here, so a call that did not throw would fail the next check.
      co_await conn->set_config_option_strict("model", "a");
    } catch (const base::Error& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "agent did not return configuration options");
    EXPECT_TRUE(conn->config_options().empty());
  });
  auto lines = stdin_lines();
  auto prompts = std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("session/prompt") != std::string::npos; });
  EXPECT_EQ(prompts, 1) << "only the unknown-method failure falls back to a prompt";
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](auto& l) { return l.find(R"("prompt":[{"text":"/model b","type":"text"}])") != std::string::npos; }),
            lines.end());
}

// Both ways of restoring a session are offered, and resume must be used. The presence of `resume`
// is enough: its value here is false, and it is still taken as offered.
TEST_F(AgentTest, ResumeIsPreferredAndUsageIsQueried) {
  json::object script;
  script["on"] = json::object{
      {"initialize", json::parse(R"([{"reply":{"agentInfo":{"name":"Kiro CLI"},"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":false}},"_meta":{"steering":{"supported":true}}}}])")},
      {"session/resume", json::parse(R"([{"reply":null}])")},
      {"_kiro.dev/commands/execute", json::parse(R"([{"reply":{"success":true,"data":{"planName":"Pro"}}}])")}};
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
    EXPECT_TRUE(conn->resume_session());
    EXPECT_TRUE(conn->supports_steering());
    co_await conn->session_load("sess_old", "/", no_servers, std::nullopt);
    EXPECT_EQ(conn->session_id(), "sess_old");
    auto usage = co_await conn->get_usage();
    EXPECT_EQ(usage.plan_name, "Pro");
    auto steering = conn->steering_handle();
    CO_ASSERT_TRUE(steering);
    EXPECT_EQ(steering->session_id(), "sess_old");
  });
  auto lines = stdin_lines();
  EXPECT_NE(lines.at(1).find(R"("method":"session/resume")"), std::string::npos);
  EXPECT_NE(lines.at(2).find(R"("params":{"command":{"args":{},"command":"usage"},"sessionId":"sess_old"})"), std::string::npos);
}

// Sends many kinds of message, then lets a separate node script judge the recorded lines. What
// most calls return matters little here; the traffic does.
TEST_F(AgentTest, ClientTrafficMatchesTheSdkSchema) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers are not installed");
  json::object script;
  // The two action lists for session/prompt serve two turns: the first asks for permission, the
  // second waits 300 ms so that the client can give up on it before the reply.
  script["on"] = json::object{
      {"initialize", json::parse(R"([{"reply":{"agentInfo":{"name":"kiro-fake"},"agentCapabilities":{"loadSession":true}}}])")},
      {"session/prompt",
       json::parse(R"([[{"request":{"id":"perm-1","method":"session/request_permission","params":{"options":[{"kind":"allow_always","optionId":"yes"}]}}},{"sleep":100},{"reply":{"stopReason":"end_turn"}}],[{"sleep":300},{"reply":{"stopReason":"cancelled"}}]])")},
      {"_kiro.dev/commands/execute", json::parse(R"([{"reply":{"success":true,"data":{"planName":"P"}}}])")}};
  auto launch = launch_of(script);
  run([&]() -> asio::awaitable<void> {
    auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
    std::vector<json::value> servers{json::parse(R"({"name":"fs","command":"/bin/mcp","args":[],"env":[]})")};
    std::optional<json::value> meta = json::parse(R"({"velmar-ext/sessionConfig":{"a":1}})");
    co_await conn->session_new("/work", servers, meta);
    co_await conn->session_load("sess_fake1", "/work", servers, meta);
    std::vector<ContentBlock> blocks{ContentBlock::text("look"), ContentBlock::image("image/png", "iVBORw0KGgo=")};
    auto turn = co_await conn->session_prompt(blocks, std::string("update"));
    while (auto m = co_await base::async::with_timeout(turn.notifications.receive(), 3s)) {
      if (m->method == "session/request_permission") {
        const json::value* params = m->params ? &*m->params : nullptr;
        co_await conn->permission_responder(*m->id).respond(build_permission_response(params));
      }
      if (!m->method && m->numeric_id() == turn.id) break;
    }
    conn->prompt_done(std::nullopt);
    auto second = co_await conn->session_prompt(blocks, std::nullopt);
    co_await conn->abandon_request(second.id);
    conn->prompt_done(std::nullopt);
    try {
      co_await conn->set_config_option("model", "fast");
    } catch (const base::Error&) {
    }
    co_await conn->get_usage();
    // An agent that offers session/resume is restored with it.
    json::object resuming;
    resuming["on"] = json::object{
        {"initialize", json::parse(R"([{"reply":{"agentInfo":{"name":"resumer"},"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}}}}}])")}};
    auto again = co_await spawn_initialized(rt.executor(), launch_of(resuming), no_backoff, fast());
    EXPECT_TRUE(again->resume_session());
    co_await again->session_load("sess_fake1", "/work", servers, meta);
  });
  auto lines = stdin_lines();
  // Exactly one: the first agent offers only loadSession and must not be sent it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("\"session/resume\"") != std::string::npos; }), 1);
  std::string cmd = "node " + test::source_dir() + "/core/tests/acp/peers/validate_traffic.mjs " + test::peers_dir() + " " +
                    dump_path().string() + " > " + (dir / "report.txt").string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << test::read_file(dir / "report.txt");
  EXPECT_GE(lines.size(), 8u);
}

// Signal 0 sends nothing and only asks whether the pid exists. A zombie still answers that, so its
// state letter is read as well.
bool process_exists(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie is gone for our purposes.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(stat, s);
  // The name in parentheses may itself hold spaces or parentheses, so the last one is taken: in
  // "123 (node) S 1" it is at index 9 and the state at 11. If the process vanished in between, the
  // line is empty and the answer is false.
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

// Dropping a connection must end the agent and the child in its process group, even if SIGTERM is
// ignored, but leave alone a child that moved to its own session. The test kills that child itself
// at the end of each round.
TEST_F(AgentTest, DroppingStopsTheWholeGroupButNotEscapees) {
  struct Case {
    bool ignore_term;
    std::chrono::milliseconds at_least, at_most;
  };
  // An obedient agent must be gone within 1200 ms. One that ignores SIGTERM must take at least
  // 1300, which shows that it was given time to end by itself, and at most 3500.
  for (auto c : {Case{false, 0ms, 1200ms}, Case{true, 1300ms, 3500ms}}) {
    SCOPED_TRACE(c.ignore_term ? "ignores SIGTERM" : "obedient");
    // The dump grows across launches, so records of the first round would otherwise be counted in
    // the second.
    std::filesystem::remove(dump_path());
    json::object script;
    script["ignore_term"] = c.ignore_term;
    script["start"] = json::parse(R"([{"grandchild":{"setsid":false}},{"grandchild":{"setsid":true}}])");
    auto launch = launch_of(script);
    pid_t agent = 0;
    run([&]() -> asio::awaitable<void> {
      auto conn = co_await spawn_initialized(rt.executor(), launch, no_backoff, fast());
      // The agent leads its own process group, so the group id is also its pid.
      agent = *conn->pgid();
      // Gives the agent time to start both children and record them before the connection is
      // dropped at the end of this coroutine.
      co_await asio::steady_timer(rt.executor(), 200ms).async_wait(asio::use_awaitable);
    });
    auto start = Clock::now();
    wait_for_stopping_agents();
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    std::vector<pid_t> kids;
    for (auto& d : dump())
      if (d.as_object().contains("grandchild")) kids.push_back(static_cast<pid_t>(d.at("grandchild").to_number<int>()));
    // The order in the script gives the index: 0 stayed in the group, 1 left it.
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_FALSE(process_exists(agent));
    EXPECT_FALSE(process_exists(kids[0])) << "a process of the group outlived its connection";
    EXPECT_TRUE(process_exists(kids[1])) << "a process that left the group is not ours to stop";
    ::kill(kids[1], SIGKILL);
  }
}

}  // namespace
}  // namespace velmar::core::acp

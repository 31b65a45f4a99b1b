// The bridge end to end: the broker's own ACP client drives an in-process
// Bridge over pipes, and the bridge talks to the Node fake of the AgentCore
// runtime shell (core/tests/bridge/peers/fake_runtime.mjs) on 127.0.0.1, which
// checks the address and the SigV4 signature of every upgrade.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/aws/credentials.hpp"
#include "core/src/acp/bridge/bridge.hpp"
#include "core/src/acp/connection.hpp"
#include "core/src/acp/payload.hpp"
#include "core/tests/bridge/bridge_fixture.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"
#include "test/support/tls.hpp"

namespace velmar::core::bridge {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace aws = base::aws;
using namespace std::chrono_literals;
using base::log::Secret;

// The fake is started with these same three values on its command line, so an upgrade signed with
// them verifies only while both sides keep using the same constants.
constexpr const char* kAccessKey = "AKIDEXAMPLE";
constexpr const char* kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
constexpr const char* kRegion = "us-west-2";
// The region segment repeats kRegion; change the two together, since start() hands both to the
// bridge.
constexpr const char* kArn = "arn:aws:bedrock-agentcore:us-west-2:123456789012:runtime/fake_agent-1";

// Each call reads the whole log again from the top, so a caller can poll while the fake is still
// appending. A file that does not exist yet gives an empty vector; a line that is not a complete
// JSON object throws.
std::vector<json::object> read_log(const std::string& path) {
  std::vector<json::object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  }
  return out;
}

// One fake process serves the whole suite: its ports, log and temporary directory are static,
// while each test gets its own runtime and bridges. The log therefore accumulates across tests,
// and an assertion on it has to pick out its own records.
class FakeRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves port_ at 0, the value SetUp tests before every test body.
    if (!velmar::test::node_peers_available()) return;
    const auto& pki = velmar::test::test_pki();
    dir_ = new velmar::test::TempDir();
    log_file_ = (*dir_ / "runtime.log").string();
    const std::string port_file = (*dir_ / "port").string();
    // The fake takes its arguments by position, so their order here is part of its interface. The
    // exec replaces the shell that popen starts with node itself, so the pipe and the later pclose
    // concern the fake directly and not a shell in between.
    const std::string cmd = "exec node '" + velmar::test::source_dir() + "/core/tests/bridge/peers/fake_runtime.mjs' '" +
                            velmar::test::peers_dir() + "' '" + pki.server_cert + "' '" + pki.server_key + "' '" +
                            pki.wrong_host_cert + "' '" + pki.wrong_host_key + "' '" + port_file + "' '" + log_file_ +
                            "' " + kAccessKey + " '" + kSecretKey + "' " + kRegion;
    pipe_ = popen(cmd.c_str(), "w");  // the fake stops when this pipe closes
    // Up to 600 polls of 50 ms give node 30 seconds to start and write its ports. The loop ends as
    // soon as port_ is set.
    for (int i = 0; i < 600 && port_ == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
        // Both numbers must be read before the file counts. If it is caught half written, say with
        // only the first port in it, fscanf returns 1 after already storing port_, so port_ goes
        // back to 0 to keep the loop polling.
        if (std::fscanf(f, "{\"port\":%d,\"wrongPort\":%d", &port_, &wrong_port_) != 2) port_ = 0;
        std::fclose(f);
      }
    }
  }
  static void TearDownTestSuite() {
    // pclose closes the fake's input and waits for the process to exit. It comes before the
    // directory is deleted because the fake's log lies in there. The pointer is null when the
    // suite never started a fake.
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    VELMAR_REQUIRE_PEER(port_ != 0, "node peers not available");
  }

  // The default secret is the one the fake verifies against. A test passes another to provoke a
  // signature mismatch, or adds a token to have a session token in the signed request.
  static std::shared_ptr<aws::CredentialsProvider> keys(std::string secret = kSecretKey, std::string token = "") {
    return aws::static_provider(aws::Credentials{kAccessKey, Secret(std::move(secret)), Secret(std::move(token))});
  }
  // Working settings for a bridge to the fake, with limits short enough that failure cases end
  // quickly. Tests copy the result and change one field. A port of 0 selects the fake's main port.
  BridgeOptions options(int port = 0) const {
    BridgeOptions o;
    o.endpoint.host = "127.0.0.1";
    o.endpoint.port = static_cast<std::uint16_t>(port ? port : port_);
    // The fake's certificate is accepted through this file; the untrusted certificate case clears
    // it and expects the TLS handshake to fail.
    o.endpoint.extra_ca_file = velmar::test::test_pki().ca_cert;
    o.credentials = keys();
    o.shell.connect = 5s;
    // The late-init case depends on this value: its 900 ms delay is longer than one wait of 600 ms
    // but shorter than two, so the answer to attempt 0 lands during attempt 1.
    o.shell.initialize_wait = 600ms;
    o.shell.initialize_retry = 50ms;
    o.shell.session_new = 3s;
    o.prompt_silence = 5s;
    return o;
  }
  // The scenario reaches the fake as part of the agent's command line, so it may carry further
  // flags: "slow-output --ticks=5 --every=200" becomes "fake-agent --scenario=slow-output
  // --ticks=5 --every=200". The options are taken by value, so one set can start several bridges.
  std::unique_ptr<testing::BridgeRun> start(const std::string& scenario, BridgeOptions o) {
    return std::make_unique<testing::BridgeRun>(rt_, kArn, kRegion, "fake-agent --scenario=" + scenario, std::move(o));
  }
  // session/new through a raw client; the reply object.
  json::object open(testing::BridgeRun& run) {
    // The request uses id 1, so later requests on the same client take other ids. The reply is
    // returned whole, with either a result or an error, because some callers expect the failure.
    run.client().send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
    return run.client().next_object(20s);
  }
  // Takes a copy because operator[] on a JSON object needs a mutable one. A reply without an error
  // yields a text that contains the reply, so a failed comparison shows what came instead.
  static std::string error_message(json::object reply) {
    if (!reply.contains("error")) return "no error in reply: " + json::serialize(reply);
    return std::string(reply["error"].as_object()["message"].as_string());
  }

  base::async::Runtime rt_{2};
  // Shared by all tests of the suite. A port_ of 0 means that no fake is ready.
  static inline velmar::test::TempDir* dir_ = nullptr;
  static inline std::FILE* pipe_ = nullptr;
  static inline int port_ = 0, wrong_port_ = 0;
  static inline std::string log_file_;
};

// The ASSERT macros of GoogleTest leave the function with a plain return, which a coroutine may
// not contain. This one records the failure and leaves with co_return.
#define CO_ASSERT_TRUE(cond)                   \
  if (!(cond)) {                               \
    ADD_FAILURE() << "expected true: " #cond; \
    co_return;                                 \
  }

// The broker's agent client against the bridge: handshake, a whole prompt
// turn with a permission request, a cancelled turn, and the refused load.
TEST_F(FakeRuntime, TheAgentClientDrivesARemoteSession) {
  // Index 0 of a pipe is its read end and 1 its write end. The bridge reads from c2b[0] and writes
  // to b2c[1]; the client holds the two opposite ends.
  int c2b[2], b2c[2];
  ASSERT_EQ(::pipe2(c2b, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b2c, O_CLOEXEC), 0);
  auto ex = rt_.executor();
  Bridge bridge(ex, kArn, kRegion, "fake-agent --scenario=default", fd_line_reader(ex, c2b[0]), fd_line_writer(ex, b2c[1]),
                options());
  // Carries the outcome of bridge.run() out of its completion handler: nullopt for a normal end,
  // or the error as one line. The handler refers to this local, so the test waits for the future
  // before it returns.
  std::promise<std::optional<std::string>> done;
  auto result = done.get_future();
  asio::co_spawn(ex, bridge.run(), [&done](std::exception_ptr e) {
    done.set_value(e ? std::optional(base::error_from(e).one_line()) : std::nullopt);
  });

  // The closure has a name because the coroutine goes on using its captures after each suspension;
  // it has to stay alive until block_on returns.
  auto body = [&]() -> asio::awaitable<void> {
    acp::Timeouts t;
    t.request = 10s;
    t.session_request = 20s;
    auto conn = acp::AcpConnection::over_streams(ex, asio::posix::stream_descriptor(ex, c2b[1]),
                                                 asio::posix::stream_descriptor(ex, b2c[0]), std::nullopt, t, "bridge");
    co_await conn->initialize();
    EXPECT_EQ(conn->agent_name(), "agentcore-shell-bridge");
    EXPECT_FALSE(conn->load_session());
    const std::vector<json::value> servers;
    const std::optional<json::value> meta;
    const std::string sid = co_await conn->session_new("/work", servers, meta);
    EXPECT_TRUE(sid.starts_with("agentcore-")) << sid;

    // A whole turn: text with multi-byte characters chopped into 1-7 byte
    // frames, terminal noise, stderr, and the final answer.
    std::vector<acp::ContentBlock> blocks{acp::ContentBlock::text("héllo")};
    auto turn = co_await conn->session_prompt(blocks, std::nullopt);
    std::string text;
    std::optional<json::value> stop;
    // The 20 seconds apply to each message, not to the turn. Updates and the final response arrive
    // on the same receiver, in order, so the text is complete once the response is seen.
    while (auto m = co_await base::async::with_timeout(turn.notifications.receive(), 20s)) {
      // A response has an id but no method. Requests from the agent carry both, so the id alone
      // would not tell them apart.
      if (!m->method && m->numeric_id() == turn.id) {
        CO_ASSERT_TRUE(m->result);
        stop = m->result->at("stopReason");
        break;
      }
      // Only text events are gathered; other updates are passed over, and the comparison after the
      // loop covers the joined text of the turn.
      if (auto e = acp::classify_notification(*m)) {
        if (auto* tx = std::get_if<acp::event::Text>(&*e)) text += tx->text;
      }
    }
    // Every turn in this test is ended this way before the next prompt is sent.
    conn->prompt_done(std::nullopt);
    CO_ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, "end_turn");
    // The remote agent saw its own session id, not the client's.
    EXPECT_EQ(text, "you said: héllo — héllo wörld ✓ 日本語 🎉session remote-sess-1") << text;

    // The remote agent asks for permission during the turn; the client's
    // answer is typed into the shell while the turn still runs.
    std::vector<acp::ContentBlock> ask{acp::ContentBlock::text("ask")};
    auto asking = co_await conn->session_prompt(ask, std::nullopt);
    text.clear();
    stop.reset();
    while (auto m = co_await base::async::with_timeout(asking.notifications.receive(), 20s)) {
      // This request arrives among the turn's notifications and needs an answer before the turn
      // can finish. The loop then continues, since the agent reports the chosen option as text
      // afterwards.
      if (m->method == "session/request_permission") {
        // A request without params is handed on as a null pointer.
        const json::value* params = m->params ? &*m->params : nullptr;
        co_await conn->permission_responder(*m->id).respond(acp::build_permission_response(params));
        continue;
      }
      if (!m->method && m->numeric_id() == asking.id) {
        stop = m->result ? m->result->at("stopReason") : json::value();
        break;
      }
      if (auto e = acp::classify_notification(*m)) {
        if (auto* tx = std::get_if<acp::event::Text>(&*e)) text += tx->text;
      }
    }
    conn->prompt_done(std::nullopt);
    EXPECT_EQ(text, "permission: allow_once");
    CO_ASSERT_TRUE(stop);

    // A turn cancelled while it runs: the cancel reaches the remote agent at
    // once, and only then does it answer.
    std::vector<acp::ContentBlock> wait{acp::ContentBlock::text("wait")};
    auto second = co_await conn->session_prompt(wait, std::nullopt);
    // Waiting for the first update proves that the agent has started the turn, so the cancel below
    // meets a running prompt and not one still on its way.
    auto first = co_await base::async::with_timeout(second.notifications.receive(), 20s);
    CO_ASSERT_TRUE(first && first->method == "session/update");
    co_await conn->abandon_request(second.id);
    std::optional<json::value> cancelled;
    // The abandoned request still gets its final response on the same receiver. Updates that were
    // already under way are skipped until it comes.
    while (auto m = co_await base::async::with_timeout(second.notifications.receive(), 20s)) {
      if (!m->method && m->numeric_id() == second.id && m->result) {
        cancelled = m->result->at("stopReason");
        break;
      }
    }
    conn->prompt_done(std::nullopt);
    CO_ASSERT_TRUE(cancelled);
    EXPECT_EQ(*cancelled, "cancelled");

    // Stays false if session_load returns normally or fails with another code or message, so both
    // the refusal and its exact text are checked.
    bool refused = false;
    try {
      co_await conn->session_load(sid, "/work", servers, meta);
    } catch (const acp::AcpRequestError& e) {
      refused = e.rpc_error() && e.rpc_error()->code == -32000 &&
                e.rpc_error()->message == "session/load is not supported by the AgentCore bridge";
    }
    EXPECT_TRUE(refused);
  };
  rt_.block_on(body());
  // The connection belongs to the coroutine and is gone once block_on returns. Nothing else here
  // tells the bridge to stop, so its run has to end because the client went away.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), std::nullopt);

  // What the runtime saw: the signed upgrade, the launch line and the
  // handshake, the prompts, and the close when the bridge ended.
  std::vector<json::object> mine;
  // The fake writes its log from another process, so the close record can lag behind the bridge's
  // end. Up to 100 polls of 50 ms allow it 5 seconds, and the list is rebuilt on each pass.
  for (int i = 0; i < 100; ++i) {
    mine.clear();
    for (auto& e : read_log(log_file_)) {
      // Selects the records of connection 1 in the log of the whole suite, so this test's bridge
      // has to be the first to connect to the fake. A test that connects earlier would shift the
      // number.
      if (e.contains("conn") && e["conn"].as_int64() == 1) mine.push_back(e);
    }
    if (!mine.empty() && mine.back()["event"] == "close") break;
    std::this_thread::sleep_for(50ms);
  }
  // The checks below index records 0 to 3: the upgrade, the launch line, initialize and
  // session/new.
  ASSERT_GE(mine.size(), 4u);
  EXPECT_EQ(mine[0]["event"], "upgrade");
  std::string launch = launch_line("fake-agent --scenario=default");
  // Logged lines have no newline while the line builders end with one. It is removed here and
  // added to the logged text in the two checks that follow.
  launch.pop_back();
  EXPECT_EQ(mine[1]["line"], json::value(launch));
  EXPECT_EQ(std::string(mine[2]["line"].as_string()) + "\n", initialize_line());
  EXPECT_EQ(std::string(mine[3]["line"].as_string()) + "\n", session_new_line());
  EXPECT_EQ(mine.back()["event"], "close");
}

TEST_F(FakeRuntime, ScenarioCancelAndPermissionOverRawLines) {
  // The cancel scenario: the agent answers only after it saw the cancel.
  {
    auto run = start("cancel", options());
    auto reply = open(*run);
    const std::string sid(reply["result"].as_object()["sessionId"].as_string());
    run->client().send(R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":")" + sid +
                       R"(","prompt":[]}})");
    // The update shows that the prompt is running before the cancel goes out.
    auto update = run->client().next_object(20s);
    EXPECT_EQ(update["method"], "session/update");
    // A cancel is a notification without an id and gets no reply, so the next object must be the
    // answer to prompt 5.
    run->client().send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + sid + R"("}})");
    auto done = run->client().next_object(20s);
    EXPECT_EQ(done["id"], json::value(5));
    EXPECT_EQ(done["result"].as_object()["stopReason"], "cancelled");
  }
  // The permission scenario: the client's answer is typed into the shell.
  {
    auto run = start("permission", options());
    auto reply = open(*run);
    const std::string sid(reply["result"].as_object()["sessionId"].as_string());
    run->client().send(R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":")" + sid +
                       R"(","prompt":[]}})");
    auto ask = run->client().next_object(20s);
    EXPECT_EQ(ask["method"], "session/request_permission");
    // The agent's request id is a string and reaches the client unchanged; the answer below has to
    // carry the same one.
    EXPECT_EQ(ask["id"], "perm-1");
    run->client().send(R"({"jsonrpc":"2.0","id":"perm-1","result":{"outcome":{"outcome":"selected","optionId":"allow_once"}}})");
    // Kept in a named value because said_text points into it.
    const json::value said = run->client().next_object(20s);
    const json::value* said_text = acp::find_pointer(said, "/params/update/content/text");
    ASSERT_TRUE(said_text);
    EXPECT_EQ(*said_text, "permission: allow_once");
    EXPECT_EQ(run->client().next_object(20s)["id"], json::value(6));
  }
}

TEST_F(FakeRuntime, HandshakeEdgeCases) {
  struct Case {
    std::string scenario;
    std::string want;  // "session" for a session; else the error message
  } cases[] = {
      // The answer to attempt 0 arrives during attempt 1 and completes it.
      {"late-init --delay=900", "session"},
      {"init-error", "shell init failed: agent failed to respond to initialize after 5 attempts"},
      {"close-before-init", "shell init failed: agent closed before initialize response"},
      {"close-before-new", "shell init failed: agent closed before session/new response"},
      {"no-session-id", "session"},
      {"silent-new", "session"},
  };
  // Each case gets a fresh bridge and shell, so no handshake state carries over. Five initialize
  // waits of 600 ms and the 3 s limit for session/new add up to about 6 s, well inside the 20 s
  // that open() allows.
  for (const auto& c : cases) {
    auto run = start(c.scenario, options());
    auto reply = open(*run);
    if (c.want == "session") {
      EXPECT_TRUE(reply.contains("result")) << c.scenario << ": " << json::serialize(reply);
    } else {
      EXPECT_EQ(error_message(reply), c.want) << c.scenario;
    }
  }
}

TEST_F(FakeRuntime, DefaultAgentSessionAndLostShells) {
  // Without a session id from session/new the shell uses "default".
  auto run = start("no-session-id", options());
  auto reply = open(*run);
  const std::string sid(reply["result"].as_object()["sessionId"].as_string());
  run->client().send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":")" + sid + R"(","prompt":[]}})");
  std::string seen;
  for (;;) {
    auto m = run->client().next_object(20s);
    // An empty object is no message and ends the loop, so the comparison below fails instead of
    // the loop running on.
    if (m.empty()) break;
    if (m.contains("method")) {
      // Each update overwrites the last, so the final text before the response is the one
      // compared.
      seen = std::string(m["params"].as_object()["update"].as_object()["content"].as_object()["text"].as_string());
      continue;
    }
    EXPECT_EQ(m["id"], json::value(2));
    break;
  }
  EXPECT_EQ(seen, "session default");

  // A shell the runtime closes during a turn; the next prompt reconnects.
  auto closing = start("close-on-prompt", options());
  reply = open(*closing);
  const std::string sid2(reply["result"].as_object()["sessionId"].as_string());
  closing->client().send(R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":")" + sid2 + R"("}})");
  EXPECT_EQ(error_message(closing->client().next_object(20s)), "shell connection closed");
  // The client's session id outlives the lost shell and is used again. The scenario closes the new
  // shell on its prompt as well, so the same error comes back.
  closing->client().send(R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":")" + sid2 + R"("}})");
  EXPECT_EQ(error_message(closing->client().next_object(20s)), "shell connection closed");

  // Silence past the (shortened) limit.
  BridgeOptions quick = options();
  // Silence of 500 ms ends a turn with these options, against 5 s in the other tests.
  quick.prompt_silence = 500ms;
  auto silent = start("silent", quick);
  reply = open(*silent);
  const std::string sid3(reply["result"].as_object()["sessionId"].as_string());
  silent->client().send(R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":")" + sid3 + R"("}})");
  EXPECT_EQ(error_message(silent->client().next_object(20s)), "timeout waiting for agent response");
  // Output more often than the limit keeps a longer turn alive.
  auto ticking = start("slow-output --ticks=5 --every=200", quick);
  reply = open(*ticking);
  const std::string sid4(reply["result"].as_object()["sessionId"].as_string());
  ticking->client().send(R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":")" + sid4 + R"("}})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ticking->client().next_object(20s)["method"], "session/update");
  EXPECT_EQ(ticking->client().next_object(20s)["id"], json::value(6));
}

TEST_F(FakeRuntime, ConnectionFailuresHaveClearTexts) {
  // An empty want_prefix means that the session must open. Otherwise only the start of the message
  // is compared, because its end depends on the system or the TLS library.
  struct Case {
    std::string name;
    BridgeOptions options;
    std::string want_prefix;
  };
  std::vector<Case> cases;
  {
    BridgeOptions o = options();
    o.credentials = keys("not-the-secret");
    cases.push_back({"signature mismatch", o, "shell init failed: WebSocket upgrade failed: "});
  }
  {
    BridgeOptions o = options();
    o.credentials = keys(kSecretKey, "FwoGZXIvYXdzEXAMPLETOKEN");
    cases.push_back({"session token signed too", o, ""});
  }
  {
    BridgeOptions o = options();
    // Without a provider the bridge looks for credentials through o.env. Instance metadata is
    // disabled there and the two files named are never created, so the search finds nothing.
    o.credentials = nullptr;
    velmar::test::TempDir home;
    o.env = aws::env_from({{"AWS_EC2_METADATA_DISABLED", "true"},
                           {"HOME", home.path().string()},
                           {"AWS_CONFIG_FILE", (home / "none").string()},
                           {"AWS_SHARED_CREDENTIALS_FILE", (home / "none").string()}});
    cases.push_back({"no credentials", o, "shell init failed: No AWS credentials found"});
  }
  {
    BridgeOptions o = options();
    // Again no provider, but here the environment holds the pair the fake expects, so the session
    // opens.
    o.credentials = nullptr;
    o.env = aws::env_from({{"AWS_EC2_METADATA_DISABLED", "true"},
                           {"AWS_ACCESS_KEY_ID", kAccessKey},
                           {"AWS_SECRET_ACCESS_KEY", kSecretKey}});
    cases.push_back({"keys from the environment", o, ""});
  }
  {
    BridgeOptions o = options();
    o.endpoint.extra_ca_file.clear();
    cases.push_back({"untrusted certificate", o, "shell init failed: TLS failed: "});
  }
  {
    // The test CA stays configured, so this case is about the name in the certificate and not
    // about its issuer.
    BridgeOptions o = options(wrong_port_);
    cases.push_back({"certificate for another name", o, "shell init failed: TLS failed: "});
  }
  {
    BridgeOptions o = options();
    o.endpoint.host = "bad host!";
    cases.push_back({"bad name", o, "shell init failed: bad DNS: "});
  }
  {
    // A port nothing listens on.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
    // then reads back which. The socket never listens and is closed, so a connection to that port
    // is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    const int closed_port = ntohs(a.sin_port);
    ::close(s);
    cases.push_back({"nothing listening", options(closed_port),
                     "shell init failed: TCP connect to 127.0.0.1:" + std::to_string(closed_port) + " failed: "});
  }
  for (auto& c : cases) {
    auto run = start("default", c.options);
    auto reply = open(*run);
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(reply.contains("result")) << c.name << ": " << json::serialize(reply);
      continue;
    }
    const std::string message = error_message(reply);
    EXPECT_TRUE(message.starts_with(c.want_prefix)) << c.name << ": " << message;
    // Error texts reach the client, so neither the correct secret nor the wrong one may appear in
    // them.
    EXPECT_EQ(message.find(kSecretKey), std::string::npos) << c.name;
    EXPECT_EQ(message.find("not-the-secret"), std::string::npos) << c.name;
  }
  // The fake refused the bad signature for that reason, not another.
  bool mismatch = false;
  // The client sees only that the upgrade failed; the fake's log holds the reason. The log spans
  // the suite, but only the first case above signs with a different secret.
  for (auto& e : read_log(log_file_)) {
    if (e["event"] == "rejected") mismatch |= e["reason"] == "signature mismatch";
  }
  EXPECT_TRUE(mismatch);
}

}  // namespace
}  // namespace velmar::core::bridge

// The shipped program with "/acp" on its loopback bind, a scripted agent
// behind the real pool, intake, router and unified adapter, and an ACP
// client built on the published SDK; the chat page in Debian's chromium. No
// trust variable is set: the endpoint admits its clients on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/async/runtime.hpp"
#include "base/process/child.hpp"
#include "base/process/run.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// `velmar run` on a free loopback port, with `[agent]` running `agent_args`
// or with a given configuration file; a program started on the home of an
// earlier one is that one restarted.
class Program : public testing::RunningProgram {
 public:
  explicit Program(const std::vector<std::string>& agent_args, testing::Env extra = {},
                   std::shared_ptr<test::TempDir> on_home = std::make_shared<test::TempDir>())
      : RunningProgram(std::move(on_home)) {
    std::string args;
    for (const auto& a : agent_args) args += (args.empty() ? "\"" : ", \"") + a + "\"";
    test::write_file(home() / "config.toml", "[agent]\ncommand = \"node\"\nargs = [" + args + "]\nworking_dir = \"" +
                                                 home().path().string() + "\"\n");
    launch((home() / "config.toml").string(), std::move(extra));
  }
  Program(const std::string& config, testing::Env extra) { launch(config, std::move(extra)); }

  // `node args...` in `cwd` with the tests' environment and `extra`; fails
  // the test when it does not exit 0.
  base::process::RunResult run_node(std::vector<std::string> args, std::filesystem::path cwd,
                                    std::chrono::seconds timeout,
                                    std::vector<std::pair<std::string, std::string>> extra = {}) {
    auto env = testing::tests_env(home());
    for (auto& e : extra) env.push_back(std::move(e));
    base::process::Command cmd{"node",
                               std::move(args),
                               std::move(env),
                               std::move(cwd),
                               base::process::Stdio::Null,
                               base::process::Stdio::Pipe,
                               base::process::Stdio::Pipe};
    base::process::RunOptions options;
    options.timeout = timeout;
    auto r = runtime().block_on(base::process::run_with_timeout(std::move(cmd), options));
    EXPECT_TRUE(r.status.success()) << r.status.to_string() << "\n" << r.err;
    return r;
  }

  // Runs the SDK client's scenarios; its report.
  json::value run_client(const std::string& scenarios, std::vector<std::pair<std::string, std::string>> extra = {}) {
    const auto r = run_node({test::source_dir() + "/src/tests/peers/acp_client.mjs", test::peers_dir(), url(), scenarios},
                            home().path(), 100s, std::move(extra));
    try {
      return json::parse(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "client output: " << r.out << "\n" << r.err;
      return json::object{{"results", json::object()}, {"invalid", json::array()}};
    }
  }

 private:
  void launch(const std::string& config, testing::Env extra) {
    testing::Env env{{"VELMAR_ACP_ENABLED", "1"}, {"VELMAR_ACP_IDLE_TIMEOUT_SECS", "30"}, {"VELMAR_ACP_STREAMING", "1"}};
    for (auto& e : extra) env.push_back(std::move(e));
    start(config, std::move(env));
  }
};

json::value chunk(std::string_view text) {
  return json::parse(R"({"notify":{"method":"session/update","params":{"sessionId":"sess_fake1","update":)"
                     R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" +
                     std::string(text) + R"("}}}}})");
}

std::vector<json::value> dumped_lines(const std::filesystem::path& dump) {
  std::vector<json::value> out;
  std::ifstream in(dump);
  for (std::string line; std::getline(in, line);) {
    const auto v = json::parse(line);
    if (const auto* l = v.as_object().if_contains("line")) {
      try {
        out.push_back(json::parse(l->as_string()));
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

// Every line the broker wrote to the agent fits the published schema; an
// agent dump of fake_agent.mjs or recording_agent.mjs.
void expect_agent_traffic_fits_schema(const std::filesystem::path& dump) {
  const auto report = dump.parent_path() / "schema-report.txt";
  const std::string cmd = "node " + test::source_dir() + "/core/tests/acp/peers/validate_traffic.mjs " + test::peers_dir() +
                          " " + dump.string() + " > " + report.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "what the broker sent the agent:\n" << test::read_file(report);
}

// The agent's arguments that run `agent` (a script and its arguments) with
// its traffic recorded in `dump`.
std::vector<std::string> recorded(const std::filesystem::path& dump, std::vector<std::string> agent) {
  std::vector<std::string> args{test::source_dir() + "/core/tests/acp/peers/recording_agent.mjs", dump.string(), "node"};
  for (auto& a : agent) args.push_back(std::move(a));
  return args;
}

// The scripted fake agent of a test: its script records into `dump`;
// `args()` writes the script and gives the agent's arguments.
struct FakeAgent {
  test::TempDir dir;
  std::filesystem::path dump = dir / "agent.dump";
  json::object script{{"dump", dump.string()}};
  std::vector<std::string> args() const {
    test::write_file(dir / "agent.json", json::serialize(script));
    return {test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs", (dir / "agent.json").string()};
  }
};

TEST(AcpEndToEnd, PromptsStreamRefuseTimeOutAndSurviveTheirClient) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FakeAgent agent;
  const auto& dump = agent.dump;
  auto& script = agent.script;
  // The agent's session carries the older modes and models lists, and its
  // turns report usage.
  script["on"] = json::parse(R"({"session/new": [{"reply": {"sessionId": "sess_fake1",
    "modes": {"currentModeId": "code", "availableModes": [{"id": "code", "name": "Code"}, {"id": "ask", "name": "Ask"}]},
    "models": {"currentModelId": "m1", "availableModels": [{"modelId": "m1", "name": "Model one"}]}}}]})");
  json::array hello{chunk("Hello"), chunk(" world"),
                    json::parse(R"({"notify":{"method":"session/update","params":{"sessionId":"sess_fake1","update":)"
                                R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read notes","status":"pending"}}}})"),
                    json::parse(R"({"notify":{"method":"session/update","params":{"sessionId":"sess_fake1","update":)"
                                R"({"sessionUpdate":"usage_update","used":1200,"size":200000}}}})"),
                    json::parse(R"({"reply":{"stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":7,"totalTokens":12}}})")};
  json::array slow{chunk("first part"), json::parse(R"({"sleep":3000})"), chunk(" rest"),
                   json::parse(R"({"reply":{"stopReason":"end_turn"}})")};
  script["prompt_text"] = json::object{{"hello", hello}, {"stall", json::array()}, {"slow", slow}};
  Program velmar(agent.args());
  ASSERT_TRUE(velmar.healthy());

  const auto report = velmar.run_client("stream,busy,silent,resume,disconnect");
  const auto& r = report.at("results");
  EXPECT_EQ(report.at("invalid"), json::array()) << "what the broker sent fits the published schema";

  const auto& stream = r.at("stream");
  EXPECT_EQ(stream.at("answer"),
            json::parse(R"({"_meta":{"velmar-ext/turnUsage":{"stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":7,"totalTokens":12}}},"stopReason":"end_turn"})"))
      << "the turn's usage rides its answer: " << stream;
  EXPECT_EQ(stream.at("text"), "Hello world") << "the text, exactly once";
  std::size_t tool_calls = 0;
  for (const auto& k : stream.at("kinds").as_array()) tool_calls += k == "tool_call";
  EXPECT_EQ(tool_calls, 1u) << stream;
  EXPECT_EQ(stream.at("usage"), json::parse(R"([{"sessionUpdate":"usage_update","used":1200,"size":200000}])"))
      << "the agent's usage update, as it came: " << stream;
  ASSERT_FALSE(stream.at("options").as_array().empty()) << stream;
  for (const auto& o : stream.at("options").at(0).as_array()) {
    EXPECT_EQ(o.at("type"), "select") << o;
    EXPECT_TRUE(o.at("category") == "mode" || o.at("category") == "model") << o;
  }

  EXPECT_EQ(r.at("busy").at("second").at("error"),
            json::parse(R"({"code":-32001,"message":"Session busy: a prompt is already in progress"})"))
      << r.at("busy");

  const auto& silent = r.at("silent");
  EXPECT_EQ(silent.at("answer").at("error"), json::parse(R"({"code":-32603,"message":"Timed out waiting for agent backend"})"))
      << silent;
  EXPECT_GE(silent.at("seconds").to_number<double>(), 29.0);

  const auto& resume = r.at("resume");
  EXPECT_FALSE(resume.at("resumed").as_object().contains("error")) << resume;
  EXPECT_EQ(resume.at("answer").at("stopReason"), "end_turn") << resume;
  EXPECT_EQ(resume.at("text_b"), "Hello world");
  EXPECT_EQ(resume.at("text_a"), "") << "the first connection no longer hears the session";

  const auto& gone = r.at("disconnect");
  EXPECT_EQ(gone.at("before"), "first part") << gone;
  EXPECT_FALSE(gone.at("resumed").as_object().contains("error")) << gone;
  EXPECT_EQ(gone.at("during").at("error").at("code"), -32001) << "the abandoned turn still runs: " << gone;
  EXPECT_EQ(gone.at("after").at("stopReason"), "end_turn") << gone;
  EXPECT_EQ(gone.at("text_b"), " restHello world") << "the rest of the running turn follows its session, then the new turn";
  EXPECT_EQ(gone.at("ended_b"), json::parse(R"([{"stopReason":"end_turn"}])")) << "its end too: " << gone;

  // The timed-out turns were cancelled on the agent, with its own cancel. The
  // busy scenario's turn times out beside the silent one, so its cancel may
  // reach the agent just after the client has finished.
  const auto cancels = [&] {
    std::size_t n = 0;
    for (const auto& line : dumped_lines(dump)) {
      const auto* m = line.as_object().if_contains("method");
      n += m && *m == "session/cancel";
    }
    return n;
  };
  EXPECT_TRUE(test::eventually([&] { return cancels() >= 2; }, 10s))
      << cancels() << " cancels; expected the silent turn's and the busy scenario's stalled one";
  expect_agent_traffic_fits_schema(dump);
}

// Beside a chat platform (Telegram here, its API out of reach) one connection keeps at most half of
// `[pool] max_sessions` turns busy and its next prompt gets the pool's
// "Service Busy" at once; with "/acp" alone all of its prompts run.
TEST(AcpEndToEnd, OneConnectionKeepsToItsShareOfThePoolBesideAChatPlatform) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FakeAgent agent;
  agent.script["prompt_text"] =
      json::object{{"slow", json::array{chunk("part"), json::parse(R"({"sleep":2000})"),
                                         json::parse(R"({"reply":{"stopReason":"end_turn"}})")}}};
  const auto args = agent.args();
  const json::value busy =
      json::parse(R"({"code":-32603,"message":"**Service Busy**\nAll agent sessions are in use, please try again shortly."})");
  const struct {
    const char* fault;
    testing::Env env;
    std::size_t refused;
  } rows[] = {
      {"the share is not kept beside a chat platform",
       {{"TELEGRAM_BOT_TOKEN", "123:token"},
        {"TELEGRAM_SECRET_TOKEN", "telegram-secret"},
        {"https_proxy", "http://127.0.0.1:9"},
        {"HTTPS_PROXY", "http://127.0.0.1:9"}},
       1},
      {"\"/acp\" alone is held to a share", {}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fault);
    auto home = std::make_shared<test::TempDir>();
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "\"" : ", \"") + a + "\"";
    test::write_file(*home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [" + list + "]\nworking_dir = \"" +
                                                home->path().string() + "\"\n[pool]\nmax_sessions = 4\n");
    Program velmar((*home / "config.toml").string(), r.env);
    ASSERT_TRUE(velmar.healthy());
    const auto report = velmar.run_client("share");
    std::size_t refused = 0, ended = 0;
    for (const auto& a : report.at("results").at("share").at("answers").as_array()) {
      if (a.as_object().contains("error")) {
        EXPECT_EQ(a.at("error"), busy) << a;
        ++refused;
      } else {
        ended += a.at("stopReason") == "end_turn";
      }
    }
    EXPECT_EQ(refused, r.refused) << report;
    EXPECT_EQ(ended, 3 - r.refused) << report;
  }
}

// What the agent got back for its own request `id`: the whole answer line.
std::optional<json::value> answer_to(const std::vector<json::value>& lines, std::string_view id) {
  for (const auto& line : lines) {
    const auto& o = line.as_object();
    const auto* got = o.if_contains("id");
    if (!o.contains("method") && got && *got == json::value(id)) return line;
  }
  return std::nullopt;
}

json::value result_of(const std::optional<json::value>& line) {
  if (!line) return "no answer";
  const auto* r = line->as_object().if_contains("result");
  return r ? *r : json::value("not a result: " + json::serialize(*line));
}

// The agent asks for permission during the prompt "permit <case>" with its
// own request id "perm-<case>", waits for the answer and says it.
json::value permission_script(const std::filesystem::path& dump) {
  json::object prompts;
  for (std::string_view c : {"selected", "unknown", "cancelled", "error", "malformed", "wait", "resume", "slow"}) {
    const std::string id = "perm-" + std::string(c);
    auto request = json::parse(R"({"request":{"method":"session/request_permission","params":{"sessionId":"sess_fake1",)"
                               R"("toolCall":{"toolCallId":"t1","title":"Write notes.txt","kind":"edit","status":"pending"},)"
                               R"("options":[{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
                               R"({"optionId":"deny","name":"Deny","kind":"reject_once"}]}}})");
    request.at("request").as_object()["id"] = id;
    prompts["permit " + std::string(c)] =
        json::array{request, json::object{{"await_answer", json::object{{"id", id}, {"ms", 80000}}}},
                    json::parse(R"({"reply":{"stopReason":"end_turn"}})")};
  }
  // Offered a lasting and a one-time allowance, for a session without relay.
  auto lasting = json::parse(R"({"request":{"id":"perm-alone","method":"session/request_permission","params":{"sessionId":"sess_fake1",)"
                             R"("toolCall":{"toolCallId":"t2","title":"Run make","kind":"execute","status":"pending"},)"
                             R"("options":[{"optionId":"always","name":"Always","kind":"allow_always"},)"
                             R"({"optionId":"once","name":"Once","kind":"allow_once"},)"
                             R"({"optionId":"deny","name":"Deny","kind":"reject_once"}]}}})");
  prompts["permit alone"] = json::array{lasting, json::parse(R"({"await_answer":{"id":"perm-alone","ms":20000}})"),
                                        json::parse(R"({"reply":{"stopReason":"end_turn"}})")};
  json::object script;
  script["dump"] = dump.string();
  script["prompt_text"] = std::move(prompts);
  return script;
}

TEST(AcpEndToEnd, PermissionRequestsReachTheClientAndItsCheckedAnswerTheAgent) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FakeAgent agent;
  const auto& dump = agent.dump;
  agent.script = permission_script(dump).as_object();
  Program velmar(agent.args());
  ASSERT_TRUE(velmar.healthy());

  // The slow decision outlasts the idle limit; the others run beside it.
  const auto report = velmar.run_client("permit,permit_cancel,permit_resume,permit_slow,permit_alone");
  const auto& r = report.at("results");
  EXPECT_EQ(report.at("invalid"), json::array())
      << "the forwarded requests and the cancel notice fit the published schema";
  const auto lines = dumped_lines(dump);
  const auto offered = json::parse(R"([{"optionId":"allow","name":"Allow","kind":"allow_once"},)"
                                   R"({"optionId":"deny","name":"Deny","kind":"reject_once"}])");
  // A forwarded request: the client's own session id, the rest as the agent sent it.
  const auto expect_forwarded = [&](const json::value& params, const json::value& session, const std::string& where) {
    EXPECT_EQ(params.at("sessionId"), session) << where << ": not the agent's \"sess_fake1\"";
    EXPECT_EQ(params.at("options"), offered) << where;
    EXPECT_EQ(params.at("toolCall").at("title"), "Write notes.txt") << where;
  };
  const json::value failed = json::parse(R"({"outcome":{"outcome":"cancelled"}})");

  // The client's answer passes unchanged when it checks out; every failure
  // (an option not offered, an error, a malformed result) gives the agent a
  // plain "cancelled", which the client's own "cancelled" (with its _meta) is not.
  const std::vector<std::pair<std::string, json::value>> cases{
      {"selected", json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"},"_meta":{"by":"client"}})")},
      {"unknown", failed},
      {"cancelled", json::parse(R"({"outcome":{"outcome":"cancelled"},"_meta":{"by":"client"}})")},
      {"error", failed},
      {"malformed", failed},
  };
  for (const auto& [name, expected] : cases) {
    const auto& seen = r.at("permit").at(name);
    SCOPED_TRACE(name);
    EXPECT_EQ(seen.at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << seen;
    ASSERT_EQ(seen.at("requests").as_array().size(), 1u) << seen;
    expect_forwarded(seen.at("requests").at(0), seen.at("session"), name);
    EXPECT_EQ(result_of(answer_to(lines, "perm-" + name)), expected);
    EXPECT_EQ(json::parse(seen.at("text").as_string()), expected) << "the agent's chunk after the decision reaches the client";
  }

  // A turn cancelled while the client has not decided: the agent hears
  // "cancelled", and the client is told to close its dialog.
  const auto& cancel = r.at("permit_cancel");
  EXPECT_EQ(cancel.at("asked"), true) << cancel;
  expect_forwarded(cancel.at("request"), cancel.at("session"), "permit_cancel");
  EXPECT_EQ(result_of(answer_to(lines, "perm-wait")), failed);
  EXPECT_FALSE(cancel.at("answer").as_object().contains("error")) << cancel;
  json::array withdrawn;
  withdrawn.emplace_back(json::object{{"requestId", cancel.at("requestId")}});
  EXPECT_EQ(cancel.at("cancels"), withdrawn) << "one \"$/cancel_request\" for the request: " << cancel;
  EXPECT_EQ(cancel.at("aborted"), true) << "the SDK ended the handler on \"$/cancel_request\": " << cancel;

  // The connection goes while the request waits; the resuming one gets it
  // again and its answer reaches the agent.
  const auto& resume = r.at("permit_resume");
  ASSERT_EQ(resume.at("first").as_array().size(), 1u) << resume;
  expect_forwarded(resume.at("first").at(0), resume.at("session"), "first connection");
  EXPECT_FALSE(resume.at("resumed").as_object().contains("error")) << resume;
  ASSERT_EQ(resume.at("second").as_array().size(), 1u) << resume;
  expect_forwarded(resume.at("second").at(0), resume.at("session"), "resuming connection");
  EXPECT_EQ(result_of(answer_to(lines, "perm-resume")),
            json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"},"_meta":{"by":"second"}})"));
  EXPECT_EQ(resume.at("after"), json::parse(R"({"stopReason":"end_turn"})")) << "the relayed turn ended: " << resume;

  // Each failure took its own path.
  const auto log = velmar.log();
  for (std::string_view why : {"session/request_permission selected unknown option root",
                               "malformed session/request_permission response: ",
                               R"(remote error: {"code":-32042,"message":"the dialog broke"})"}) {
    EXPECT_NE(log.find(why), std::string::npos) << why;
  }

  // Without relay the broker answers for the user, with the allowance that
  // lasts this one time, though the agent offered a lasting one first.
  const auto& alone = r.at("permit_alone");
  EXPECT_EQ(alone.at("requests"), 0) << "nothing relayed: " << alone;
  EXPECT_EQ(alone.at("answer").at("stopReason"), "end_turn") << alone;
  EXPECT_EQ(result_of(answer_to(lines, "perm-alone")), json::parse(R"({"outcome":{"outcome":"selected","optionId":"once"}})"))
      << "no lasting rule written for a user nobody asked";

  // A decision after the idle limit: the turn waits for it.
  const auto& slow = r.at("permit_slow");
  EXPECT_EQ(slow.at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << slow;
  EXPECT_GE(slow.at("seconds").to_number<double>(), 33.0) << slow;
  EXPECT_EQ(log.find("prompt timed out waiting for reply"), std::string::npos) << "no turn timed out";
  EXPECT_EQ(result_of(answer_to(lines, "perm-slow")),
            json::parse(R"({"outcome":{"outcome":"selected","optionId":"allow"},"_meta":{"by":"slow"}})"));
  expect_agent_traffic_fits_schema(dump);
}

// Steering through the real pool into a running turn of an agent that
// supports it: acknowledged with injection, acknowledged without, refused.
TEST(AcpEndToEnd, SteeringReachesTheRunningTurnThroughThePool) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FakeAgent agent;
  const auto& dump = agent.dump;
  auto& script = agent.script;
  script["parallel"] = json::array{"_session/steering"};
  script["on"] = json::parse(R"({
    "initialize": [{"reply": {"protocolVersion": 1, "agentInfo": {"name": "fake-agent"},
                              "agentCapabilities": {"loadSession": true}, "_meta": {"steering": {"supported": true}}}}],
    "_session/steering": [[{"reply": {"outcome": "injected"}}], [{"reply": {"outcome": "promptRequired"}}],
                          [{"error": {"code": -32050, "message": "steering refused by the agent"}}]]})");
  // The agent reports its turn as running, which is what lets a steer in.
  const auto provider_state = [](std::string_view word) {
    return json::parse(R"({"notify":{"method":"session/update","params":{"sessionId":"sess_fake1","update":)"
                       R"({"sessionUpdate":"session_info_update","_meta":{"tarkel-ext/sessionState":{"state":")" +
                       std::string(word) + R"("}}}}}})");
  };
  script["prompt_text"] = json::object{
      {"steer me", json::array{provider_state("active"), chunk("ready"),
                               json::parse(R"({"await_request":{"method":"_session/steering","count":3,"ms":60000}})"),
                               provider_state("idle"), json::parse(R"({"reply":{"stopReason":"end_turn"}})")}}};
  const std::string control(40, 'k');
  Program velmar(agent.args(),
                 {{"VELMAR_ACP_CONTROL_KEY", control}});
  ASSERT_TRUE(velmar.healthy());

  const auto report = velmar.run_client("steer", {{"ACP_CONTROL_KEY", control}});
  EXPECT_EQ(report.at("invalid"), json::array());
  const auto& steer = report.at("results").at("steer");
  const auto& steers = steer.at("steers");
  ASSERT_EQ(steers.as_array().size(), 3u) << steer;
  EXPECT_EQ(steers.at(0).at("answer"), json::parse(R"({"outcome":"injected"})")) << steer;
  EXPECT_EQ(steers.at(0).at("receipted"), true) << "the receipt comes before the answer: " << steer;
  EXPECT_EQ(steers.at(1).at("answer"), json::parse(R"({"outcome":"promptRequired"})")) << steer;
  EXPECT_EQ(steers.at(2).at("answer"),
            json::parse(R"({"error":{"code":-32050,"message":"steering refused by the agent"}})"))
      << "the agent's refusal, as it gave it: " << steer;
  // One receipt, for the injected steer only, under the client's session id.
  json::object receipt{{"id", steers.at(0).at("messageId")}, {"text", "also run the tests"}};
  json::object update{{"_meta", json::object{{"velmar-ext/steeringMessage", std::move(receipt)}}},
                      {"sessionUpdate", "session_info_update"}};
  json::array receipts;
  receipts.emplace_back(json::object{{"sessionId", steer.at("session")}, {"update", std::move(update)}});
  EXPECT_EQ(steer.at("receipts"), receipts) << steer;
  EXPECT_EQ(steer.at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << steer;

  // The agent got each steer, with the prompt blocks, under its own session id.
  std::vector<json::value> got;
  for (const auto& line : dumped_lines(dump)) {
    const auto* m = line.as_object().if_contains("method");
    if (m && *m == "_session/steering") got.push_back(line.at("params"));
  }
  ASSERT_EQ(got.size(), 3u);
  const char* texts[] = {"also run the tests", "and the benchmarks", "and stop"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].at("sessionId"), "sess_fake1") << got[i];
    json::array blocks;
    blocks.emplace_back(json::object{{"type", "text"}, {"text", texts[i]}});
    EXPECT_EQ(got[i].at("prompt"), blocks) << got[i];
  }
  expect_agent_traffic_fits_schema(dump);
}

TEST(AcpEndToEnd, ACancelReachesTheAgentAndEndsTheTurn) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir scripts;
  const auto dump = scripts / "agent.dump";
  Program velmar(recorded(dump, {test::source_dir() + "/core/tests/acp/peers/sdk_agent.mjs", test::peers_dir()}));
  ASSERT_TRUE(velmar.healthy());
  const auto report = velmar.run_client("cancel");
  EXPECT_EQ(report.at("invalid"), json::array());
  // The agent ends its turn only on its own cancel, answering "cancelled":
  // that reason, not the default, reaches the client.
  const auto& cancel = report.at("results").at("cancel");
  EXPECT_EQ(cancel.at("answer"), json::parse(R"({"stopReason":"cancelled"})")) << cancel;
  EXPECT_LT(cancel.at("seconds").to_number<double>(), 20.0) << "well before the idle limit: " << cancel;
  EXPECT_EQ(cancel.at("text"), "you said: wait") << "nothing after the cancel";
  expect_agent_traffic_fits_schema(dump);
}

// A conversation that cannot be restored, after a restart (the agent has
// lost its stored sessions) or because this broker never issued the id: the
// first turn says so, once, as text of its own before the answer (every
// byte of the answer exactly once) and in its answer; the next turn does not.
TEST(AcpEndToEnd, AConversationThatCannotBeRestoredIsSaidToBeLostOnce) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FakeAgent agent;
  agent.script["on"] = json::parse(R"({"session/load": [{"error": {"code": -32002, "message": "Resource not found"}}]})");
  agent.script["prompt_text"] = json::object{
      {"hello", json::array{chunk("An answer"), chunk(" \u00e9crit"), json::parse(R"({"reply":{"stopReason":"end_turn"}})")}}};
  const auto args = agent.args();
  const std::string notice = "\u26a0\ufe0f _Session expired, starting fresh..._\n\n";
  const std::string answer = "An answer \u00e9crit";
  std::shared_ptr<test::TempDir> home;
  std::string session;
  {
    Program velmar(args);
    ASSERT_TRUE(velmar.healthy());
    const auto report = velmar.run_client("restart_before");
    EXPECT_EQ(report.at("invalid"), json::array());
    const auto& before = report.at("results").at("restart_before");
    EXPECT_EQ(before.at("text"), json::value(answer)) << before;
    session = std::string(before.at("session").as_string());
    home = velmar.shared_home();
  }
  Program velmar(args, {}, home);
  ASSERT_TRUE(velmar.healthy());
  const auto report = velmar.run_client("restart_after,unknown", {{"ACP_SESSION", session}});
  EXPECT_EQ(report.at("invalid"), json::array()) << "what the broker sent fits the published schema";
  const auto& r = report.at("results");
  const json::value lost = json::parse(R"({"_meta":{"velmar-ext/sessionRestored":false},"stopReason":"end_turn"})");
  const struct {
    const char* name;
    const char* alive;
  } rows[] = {{"restart_after", R"({"_meta":{"velmar-ext/sessionAlive":true}})"},
              {"unknown", R"({"_meta":{"velmar-ext/sessionAlive":false}})"}};
  for (const auto& row : rows) {
    const auto& seen = r.at(row.name);
    EXPECT_EQ(seen.at("resumed"), json::parse(row.alive)) << row.name << ": " << seen;
    EXPECT_EQ(seen.at("first").at("text"), json::value(notice + answer)) << row.name << ": the notice once, then the answer once";
    EXPECT_EQ(seen.at("first").at("answer"), lost) << row.name;
    EXPECT_EQ(seen.at("second").at("text"), json::value(answer)) << row.name;
    EXPECT_EQ(seen.at("second").at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << row.name;
  }
  EXPECT_NE(velmar.log().find("session/load failed, creating new session"), std::string::npos);
  expect_agent_traffic_fits_schema(agent.dump);
}

// An agent that needs sign-in: the client gets the agent's own code, the
// one ACP clients sign in on, and the agent is not started again for the
// next prompt.
TEST(AcpEndToEnd, AnAgentThatNeedsSignInIsAnsweredWithItsCodeAndNotRestartedEachPrompt) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  FakeAgent agent;
  agent.script["on"] = json::parse(R"({"session/new": [{"error": {"code": -32000, "message": "Authentication required"}}]})");
  Program velmar(agent.args());
  ASSERT_TRUE(velmar.healthy());
  const auto report = velmar.run_client("signin");
  EXPECT_EQ(report.at("invalid"), json::array());
  const auto& seen = report.at("results").at("signin");
  for (const char* which : {"first", "second"}) {
    EXPECT_EQ(seen.at(which).at("error").at("code"), -32000) << which << ": " << seen;
    EXPECT_EQ(seen.at(which).at("error").at("message"), "Authentication required") << which << ": " << seen;
  }
  std::size_t starts = 0;
  std::ifstream in(agent.dump);
  for (std::string line; std::getline(in, line);) starts += json::parse(line).as_object().contains("argv");
  EXPECT_EQ(starts, 1u) << "one agent start for both prompts";
  expect_agent_traffic_fits_schema(agent.dump);
}

// The bundled example configuration as `make run` starts it, and the
// example client of the README against it.
TEST(AcpEndToEnd, TheExampleClientGetsTheExampleAgentsAnswer) {
  VELMAR_REQUIRE_PEER(test::example_packages_available(), "the example client's package is not installed");
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  // The configuration names "${PWD}/examples/acp_agent.mjs": there, a
  // stand-in runs the example agent with its traffic recorded.
  test::TempDir root;
  const auto dump = root / "agent.dump";
  std::filesystem::create_directories(root / "examples");
  const auto stand_in = root / "examples" / "acp_agent.mjs";
  test::write_file(stand_in,
                   "#!/usr/bin/env node\nprocess.argv.splice(2, 0, " + json::serialize(json::value(dump.string())) +
                       ", process.execPath, " +
                       json::serialize(json::value(test::source_dir() + "/examples/acp_agent.mjs")) + ");\nawait import(" +
                       json::serialize(json::value(test::source_dir() + "/core/tests/acp/peers/recording_agent.mjs")) + ");\n");
  std::filesystem::permissions(stand_in, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  Program velmar(test::source_dir() + "/examples/unified.toml", {{"PWD", root.path().string()}});
  ASSERT_TRUE(velmar.healthy());
  const auto r = velmar.run_node(
      {test::source_dir() + "/examples/acp_prompt.mjs", "--url", velmar.url(), "three", "short", "words"},
      velmar.home().path(), 60s);
  EXPECT_EQ(r.out, "You said: \"three short words\". That is 3 words.\n") << r.err;
  EXPECT_NE(r.err.find("[tool] Read the prompt (pending)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tool] call_1: completed"), std::string::npos) << "the broker allowed it: " << r.err;
  EXPECT_NE(r.err.find("[stop: end_turn]"), std::string::npos) << r.err;
  expect_agent_traffic_fits_schema(dump);
}

// `node chat/browser.mjs` in test/peers on the walk `walk` of the page that
// `velmar` serves; its report, or null when it failed.
json::value walk_the_chat_page(Program& velmar, json::object walk) {
  const char* binary = std::getenv("VELMAR_BINARY_DIR");
  walk["origin"] = velmar.origin();
  walk["screenshots"] = (std::filesystem::absolute(binary ? binary : ".") / "chat-screenshots").string();
  const auto file = velmar.home() / "walk.json";
  test::write_file(file, json::serialize(walk));
  const auto r = velmar.run_node({"chat/browser.mjs", file.string()}, test::peers_dir(), 150s);
  try {
    return json::parse(r.out);
  } catch (const std::exception&) {
    ADD_FAILURE() << "walk output: " << r.out << "\n" << r.err;
    return nullptr;
  }
}

#define REQUIRE_CHAT_PEERS()                                                             \
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");       \
  VELMAR_REQUIRE_PEER(test::chromium_available(), "chromium not installed (scripts/deps.sh)")

// The chat page of the bundled example, keyless: what the walk checks is in
// test/peers/chat/browser.mjs; here, what the broker saw of it.
TEST(ChatBrowser, KeylessTheWalkPassesAndTheBrokerRefusedTheForeignPages) {
  REQUIRE_CHAT_PEERS();
  Program velmar(test::source_dir() + "/examples/unified.toml", {{"PWD", test::source_dir()}});
  ASSERT_TRUE(velmar.healthy());
  const auto report = walk_the_chat_page(velmar, {{"walk", "keyless"}});
  EXPECT_EQ(report.is_object() ? report.at("ok") : json::value(), true) << report;
  const auto log = velmar.log();
  EXPECT_NE(log.find("chat page: open " + velmar.origin() + "/chat in a browser"), std::string::npos) << log;
  const auto port = velmar.origin().substr(velmar.origin().rfind(':'));
  EXPECT_NE(log.find("ACP WebSocket rejected: browser Origin Some(\"http://rebound.test" + port + "\")"),
            std::string::npos)
      << log;
}

TEST(ChatBrowser, WithAKeyThePageAsksForItOnceAndOffersItAsTheSubprotocol) {
  REQUIRE_CHAT_PEERS();
  const std::string key = "chat-walk-key-0123456789abcdefghijklmnop";
  Program velmar(test::source_dir() + "/examples/unified.toml",
                 {{"PWD", test::source_dir()}, {"VELMAR_ACP_AUTH_KEY", key}});
  ASSERT_TRUE(velmar.healthy());
  const auto report = walk_the_chat_page(velmar, {{"walk", "keyed"}, {"key", key}});
  EXPECT_EQ(report.is_object() ? report.at("ok") : json::value(), true) << report;
  EXPECT_EQ(velmar.log().find(key), std::string::npos) << "the log holds the key";
}

}  // namespace
}  // namespace velmar::app

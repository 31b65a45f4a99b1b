// The shipped program with "/acp" on its loopback bind, a scripted agent
// behind the real pool, intake, router and unified adapter, and an ACP
// client built on the published SDK. No trust variable is set: the endpoint
// admits its clients on its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/process/child.hpp"
#include "base/process/run.hpp"
#include "test/support/free_port.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::app {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;


std::vector<std::pair<std::string, std::string>> base_env(const test::TempDir& home) {
  std::vector<std::pair<std::string, std::string>> env{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}};
  for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(pass)) env.emplace_back(pass, v);
  }
  return env;
}

// `velmar run` on a free loopback port, with `[agent]` running `agent_args`
// or with a given configuration file.
class Program {
 public:
  explicit Program(const std::vector<std::string>& agent_args) : port_(velmar::test::free_loopback_port()) {
    std::string args;
    for (const auto& a : agent_args) args += (args.empty() ? "\"" : ", \"") + a + "\"";
    test::write_file(home_ / "config.toml", "[agent]\ncommand = \"node\"\nargs = [" + args + "]\nworking_dir = \"" +
                                                home_.path().string() + "\"\n");
    start((home_ / "config.toml").string(), {});
  }
  Program(const std::string& config, std::vector<std::pair<std::string, std::string>> extra) : port_(velmar::test::free_loopback_port()) {
    start(config, std::move(extra));
  }
  ~Program() {
    if (!child_) return;
    child_->signal(SIGTERM);
    auto waited = rt_.block_on([](base::process::Child& c) -> asio::awaitable<std::optional<base::process::ExitStatus>> {
      try {
        co_return co_await base::async::with_timeout(c.wait(), 30s);
      } catch (const base::async::TimeoutError&) {
        co_return std::nullopt;
      }
    }(*child_));
    if (!waited) child_->signal_group(SIGKILL);
    EXPECT_TRUE(waited && waited->success()) << (waited ? waited->to_string() : "still running after 30 s");
  }
  const test::TempDir& home() const { return home_; }
  base::async::Runtime& runtime() { return rt_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/acp"; }

  bool healthy() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      try {
        base::http::Request req;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + "/health";
        req.timeout = 2s;
        base::http::Client c(rt_.executor());
        if (rt_.block_on(c.fetch(std::move(req))).body == "ok") return true;
      } catch (...) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Runs the SDK client's scenarios; its report.
  json::value run_client(const std::string& scenarios) {
    base::process::Command cmd{"node",
                               {test::source_dir() + "/src/tests/peers/acp_client.mjs", test::peers_dir(), url(), scenarios},
                               base_env(home_),
                               home_.path(),
                               base::process::Stdio::Null,
                               base::process::Stdio::Pipe,
                               base::process::Stdio::Pipe};
    base::process::RunOptions options;
    options.timeout = 100s;
    const auto r = rt_.block_on(base::process::run_with_timeout(std::move(cmd), options));
    EXPECT_TRUE(r.status.success()) << r.status.to_string() << "\n" << r.err;
    try {
      return json::parse(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << "client output: " << r.out << "\n" << r.err;
      return json::object{{"results", json::object()}, {"invalid", json::array()}};
    }
  }

 private:
  void start(const std::string& config, std::vector<std::pair<std::string, std::string>> extra) {
    auto env = base_env(home_);
    env.emplace_back("VELMAR_ACP_ENABLED", "1");
    env.emplace_back("VELMAR_ACP_IDLE_TIMEOUT_SECS", "30");
    env.emplace_back("VELMAR_ACP_STREAMING", "1");
    env.emplace_back("GATEWAY_LISTEN", "127.0.0.1:" + std::to_string(port_));
    env.emplace_back("VELMAR_LOG", "velmar=info");
    for (auto& e : extra) env.push_back(std::move(e));
    base::process::Command cmd{VELMAR_PROGRAM, {"run", "--config", config}, env, home_.path()};
    child_.emplace(base::process::Child::spawn(rt_.executor(), cmd));
  }

  base::async::Runtime rt_{2};
  test::TempDir home_;
  std::uint16_t port_;
  std::optional<base::process::Child> child_;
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

TEST(AcpEndToEnd, PromptsStreamRefuseTimeOutAndSurviveTheirClient) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  test::TempDir scripts;
  const auto dump = scripts / "agent.dump";
  json::object script;
  script["dump"] = dump.string();
  json::array hello{chunk("Hello"), chunk(" world"),
                    json::parse(R"({"notify":{"method":"session/update","params":{"sessionId":"sess_fake1","update":)"
                                R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"Read notes","status":"pending"}}}})"),
                    json::parse(R"({"reply":{"stopReason":"end_turn"}})")};
  json::array slow{chunk("first part"), json::parse(R"({"sleep":3000})"), chunk(" rest"),
                   json::parse(R"({"reply":{"stopReason":"end_turn"}})")};
  script["prompt_text"] = json::object{{"hello", hello}, {"stall", json::array()}, {"slow", slow}};
  test::write_file(scripts / "agent.json", json::serialize(script));
  Program velmar({test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs", (scripts / "agent.json").string()});
  ASSERT_TRUE(velmar.healthy());

  const auto report = velmar.run_client("stream,busy,silent,resume,disconnect");
  const auto& r = report.at("results");
  EXPECT_EQ(report.at("invalid"), json::array()) << "what the broker sent fits the published schema";

  const auto& stream = r.at("stream");
  EXPECT_EQ(stream.at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << stream;
  EXPECT_EQ(stream.at("text"), "Hello world") << "the text, exactly once";
  std::size_t tool_calls = 0;
  for (const auto& k : stream.at("kinds").as_array()) tool_calls += k == "tool_call";
  EXPECT_EQ(tool_calls, 1u) << stream;

  EXPECT_EQ(r.at("busy").at("second").at("error"),
            json::parse(R"({"code":-32001,"message":"Session busy: a prompt is already in progress"})"))
      << r.at("busy");

  const auto& silent = r.at("silent");
  EXPECT_EQ(silent.at("answer").at("error"), json::parse(R"({"code":-32603,"message":"Timed out waiting for agent backend"})"))
      << silent;
  EXPECT_GE(silent.at("seconds").to_number<double>(), 29.0);

  const auto& resume = r.at("resume");
  EXPECT_FALSE(resume.at("resumed").as_object().contains("error")) << resume;
  EXPECT_EQ(resume.at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << resume;
  EXPECT_EQ(resume.at("text_b"), "Hello world");
  EXPECT_EQ(resume.at("text_a"), "") << "the first connection no longer hears the session";

  const auto& gone = r.at("disconnect");
  EXPECT_EQ(gone.at("before"), "first part") << gone;
  EXPECT_FALSE(gone.at("resumed").as_object().contains("error")) << gone;
  EXPECT_EQ(gone.at("during").at("error").at("code"), -32001) << "the abandoned turn still runs: " << gone;
  EXPECT_EQ(gone.at("after"), json::parse(R"({"stopReason":"end_turn"})")) << gone;
  EXPECT_EQ(gone.at("text_b"), "Hello world") << "nothing of the abandoned turn reaches the new client";

  // The timed-out turns were cancelled on the agent, with its own cancel.
  std::size_t cancels = 0;
  for (const auto& line : dumped_lines(dump)) {
    const auto* m = line.as_object().if_contains("method");
    cancels += m && *m == "session/cancel";
  }
  EXPECT_GE(cancels, 2u) << "the silent turn and the busy scenario's stalled one";
}

TEST(AcpEndToEnd, ACancelReachesTheAgentAndEndsTheTurn) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  Program velmar({test::source_dir() + "/core/tests/acp/peers/sdk_agent.mjs", test::peers_dir()});
  ASSERT_TRUE(velmar.healthy());
  const auto report = velmar.run_client("cancel");
  EXPECT_EQ(report.at("invalid"), json::array());
  // The agent ends its turn only on its own cancel; the unified adapter's
  // last reply carries no stop reason, so the client reads the default one.
  const auto& cancel = report.at("results").at("cancel");
  EXPECT_EQ(cancel.at("answer"), json::parse(R"({"stopReason":"end_turn"})")) << cancel;
  EXPECT_LT(cancel.at("seconds").to_number<double>(), 20.0) << "well before the idle limit: " << cancel;
  EXPECT_EQ(cancel.at("text"), "you said: wait") << "nothing after the cancel";
}

// The bundled example configuration as `make run` starts it, and the
// example client of the README against it.
TEST(AcpEndToEnd, TheExampleClientGetsTheExampleAgentsAnswer) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  Program velmar(test::source_dir() + "/examples/unified.toml", {{"VELMAR_EXAMPLES", test::source_dir() + "/examples"}});
  ASSERT_TRUE(velmar.healthy());
  base::process::Command cmd{"node",
                             {test::source_dir() + "/examples/acp_prompt.mjs", "--url", velmar.url(), "three", "short", "words"},
                             base_env(velmar.home()),
                             velmar.home().path(),
                             base::process::Stdio::Null,
                             base::process::Stdio::Pipe,
                             base::process::Stdio::Pipe};
  base::process::RunOptions options;
  options.timeout = 60s;
  const auto r = velmar.runtime().block_on(base::process::run_with_timeout(std::move(cmd), options));
  EXPECT_TRUE(r.status.success()) << r.status.to_string() << "\n" << r.err;
  EXPECT_EQ(r.out, "You said: \"three short words\". That is 3 words.\n") << r.err;
  EXPECT_NE(r.err.find("[tool] Read the prompt (pending)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[tool] call_1: completed"), std::string::npos) << "the broker allowed it: " << r.err;
  EXPECT_NE(r.err.find("[stop: end_turn]"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmar::app

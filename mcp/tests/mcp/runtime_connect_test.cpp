// Connecting real servers over stdio: server-everything and the scripted
// SDK server. The handshake and what the client answers, failures and
// their texts, the logging level, standard error, the child's
// environment, one child for concurrent connects, and list changes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>

#include "mcp/tests/mcp/runtime_peer_support.hpp"

namespace velmar::mcp::mcp {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::count_method;
using testing::scripted_stdio;

class RuntimeConnectTest : public testing::RuntimeFixture {};

TEST_F(RuntimeConnectTest, EverythingServerGetsTheRootsAndItsLogsAreLoggedWithoutData) {
  // Catches: roots not offered (server-everything asks for them at once and
  // logs how many it got), a server log line written out with its data, the
  // server's name not taken from its initialize answer.
  testing::LogLines log("velmar=debug,mcp=debug");
  const std::string decl = R"({"type":"stdio","command":"node","args":[")" + testing::everything_server() +
                           R"(","stdio"]})";
  make(R"({"mcpServers":{"everything":)" + decl + "}}");
  rt_.block_on(manager_->connect("everything"));
  EXPECT_EQ(status("everything"), "connected");
  const auto roots = text_of(call("everything", "get-roots-list"));
  EXPECT_NE(roots.find("file://" + std::filesystem::canonical(std::filesystem::current_path()).string()),
            std::string::npos)
      << roots;
  auto peer = rt_.block_on(manager_->arc_peer("everything"));
  const auto tools = rt_.block_on(peer->request("tools/list", bj::object{}, 20s));
  EXPECT_GT(tools.at("tools").as_array().size(), 5u);
  ASSERT_TRUE(log.wait_for("mcp server log message"));
  const auto lines = log.matching("mcp.server_log: mcp server log message");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(" logger=everything-server level=info data_kind=string data_bytes="), std::string::npos)
      << lines[0];
  EXPECT_EQ(log.count("root(s) received"), 0u) << "the server's log data reached the log";
}

TEST_F(RuntimeConnectTest, ServerRequestsGetTheBrokersAnswers) {
  // Catches: sampling or elicitation accepted (the broker declared neither),
  // the refusal texts or codes changed, an unknown method answered without
  // its name.
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  rt_.block_on(manager_->connect("s"));
  const auto init = testing::record_of(record_, "message").at(0).at("message");
  EXPECT_EQ(bj::serialize(init.at("params").at("capabilities")), R"({"roots":{}})");
  EXPECT_EQ(init.at("params").at("protocolVersion"), "2025-11-25");
  EXPECT_EQ(init.at("params").at("clientInfo").at("name"), "velmar");
  struct Case {
    const char* fault;
    const char* tool;
    const char* want;
  };
  const Case cases[] = {
      {"sampling not refused", "ask-sampling", R"("code":-32602,"message":"MCP error -32602: sampling capability not declared")"},
      {"elicitation not refused", "ask-elicitation",
       R"("code":-32602,"message":"MCP error -32602: elicitation capability not declared")"},
      {"an unknown method not answered with its name", "ask-unknown",
       R"("code":-32601,"message":"MCP error -32601: velmar/unknown")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const auto text = text_of(call("s", c.tool));
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
  }
}

TEST_F(RuntimeConnectTest, ConcurrentConnectsStartOneChild) {
  // Catches: connects not serialised per server, each starting a child.
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  auto one = [&]() -> asio::awaitable<void> {
    try {
      co_await manager_->connect("s");
    } catch (const base::Error&) {
      failed.fetch_add(1);
    }
    done.fetch_add(1);
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(rt_.executor(), one(), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return done.load() == 8; }, 30s));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(count_method(record_, "initialize"), 1);
}

TEST_F(RuntimeConnectTest, FailedDialsAreReportedConciselyAndLoggedInFull) {
  struct Case {
    const char* fault;
    std::string decl;
    std::string error;  // the caller's text and the failed status
    std::string logged;  // in the WARN line, after it
  };
  const Case cases[] = {
      {"a missing command not reported as a spawn failure, or the OS reason shown to the caller",
       R"({"type":"stdio","command":"/nonexistent/velmar-no-such-server"})",
       R"(spawn mcp child process "/nonexistent/velmar-no-such-server")", "No such file or directory"},
      {"a server that never answers initialize holding the connect for ever",
       scripted_stdio(record_, "hang-initialize", R"(,"request_timeout_secs":1)"), R"(mcp handshake with "node")",
       "timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    testing::LogLines log;
    make(R"({"mcpServers":{"s":)" + c.decl + "}}");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_error("s"), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(status("s"), "failed: " + c.error);
    const auto warned = log.matching("mcp connect failed: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(c.error + ": "), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find(c.logged), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("server=s"), std::string::npos) << warned[0];
    manager_->breaker().record_failure("s");
    EXPECT_FALSE(manager_->breaker().is_tripped("s"));
    manager_->breaker().record_failure("s");
    EXPECT_TRUE(manager_->breaker().is_tripped("s")) << "the failed dial not counted by the breaker";
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

TEST_F(RuntimeConnectTest, LoggingLevelIsAskedForAndItsFailureDoesNotFailTheConnect) {
  struct Case {
    const char* fault;
    const char* modes;
    const char* level;
    const char* sent;  // the level the server got, or "" for no request
    bool warned;
  };
  const Case cases[] = {
      {"a level in another case not recognised", "", "Warning", "warning", false},
      {"a level MCP does not know sent anyway", "", "trace", "", false},
      {"an error answer failing the connect", "setlevel-error", "info", "info", true},
      {"a server that never answers holding the connect", "hang-setlevel", "debug", "debug", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::filesystem::remove(record_);
    testing::LogLines log;
    // The limit covers the handshake too: a second is too short for a Node
    // server's start on a loaded machine.
    const std::string extra = std::string(R"(,"request_timeout_secs":3,"log_level":")") + c.level + "\"";
    make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, c.modes, extra) + "}}");
    rt_.block_on(manager_->connect("s"));
    EXPECT_EQ(status("s"), "connected");
    std::string sent;
    for (auto& m : testing::record_of(record_, "message")) {
      const auto& msg = m.at("message").as_object();
      if (msg.contains("method") && msg.at("method") == "logging/setLevel")
        sent = std::string(msg.at("params").at("level").as_string());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(log.count("logging/setLevel failed: "), c.warned ? 1u : 0u);
    rt_.block_on(manager_->shutdown());
    manager_.reset();
  }
}

TEST_F(RuntimeConnectTest, SlowServerDoesNotHoldTheOthers) {
  // Catches: the servers map held while one server's setLevel (or
  // handshake) is awaited, so every other server's operations wait too.
  const std::string slow =
      scripted_stdio(record_, "hang-setlevel", R"(,"request_timeout_secs":8,"log_level":"info")");
  make(R"({"mcpServers":{"slow":)" + slow + R"(,"other":)" + scripted_stdio(home_.path() / "other.jsonl", "") + "}}");
  std::atomic<bool> done{false};
  auto slow_connect = [&]() -> asio::awaitable<void> {
    co_await manager_->connect("slow");
    done = true;
  };
  asio::co_spawn(rt_.executor(), slow_connect(), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return count_method(record_, "logging/setLevel") == 1; }));
  const auto start = std::chrono::steady_clock::now();
  rt_.block_on(manager_->connect("other"));
  const auto rows = rt_.block_on(manager_->snapshot());
  // Well under the slow server's eight seconds, with room for the other
  // server's own start on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_FALSE(done.load());
  ASSERT_TRUE(test::eventually([&] { return done.load(); }));
}

TEST_F(RuntimeConnectTest, StandardErrorLinesAreLoggedBoundedAndMasked) {
  // Catches: a secret on a server's stderr logged, a 20,000-byte line logged
  // whole, a line that is not UTF-8 ending the forwarding (the child then
  // blocks on a full pipe).
  testing::LogLines log;
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "stderr") + "}}");
  rt_.block_on(manager_->connect("s"));
  ASSERT_TRUE(log.wait_for("mcp stderr: after the bad one"));
  const auto lines = log.matching("mcp stderr: ");
  std::vector<std::string> texts;
  for (auto& l : lines) {
    const auto from = l.find("mcp stderr: ") + 12;
    texts.push_back(l.substr(from, l.rfind(" server=s") - from));
  }
  ASSERT_EQ(texts.size(), 7u);
  EXPECT_EQ(texts[0], "plain one");
  EXPECT_EQ(texts[2], "plain three");
  EXPECT_EQ(texts[3], "login ok access_token=***");
  EXPECT_EQ(texts[4], std::string(8192, 'L'));
  EXPECT_EQ(texts[5], "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(texts[6], "after the bad one");
}

TEST_F(RuntimeConnectTest, ChildSeesOnlyItsOwnEnvironment) {
  // Catches: the broker's environment leaking into the child, a configured
  // variable not set, HOME not handed on.
  make(R"({"mcpServers":{"s":)" +
       scripted_stdio(record_, "", R"(,"env":{"FOO":"1","VELMAR_FROM_CONFIG":"${env:HOME}"})") + "}}");
  ::setenv("VELMAR_TEST_SECRET_OF_THE_BROKER", "x", 1);
  rt_.block_on(manager_->connect("s"));
  const auto env = bj::parse(text_of(call("s", "report-env"))).as_object();
  const auto home = testing::test_environment().at("HOME");
  EXPECT_EQ(env.at("FOO"), "1");
  EXPECT_EQ(env.at("HOME").as_string(), home);
  EXPECT_EQ(env.at("VELMAR_FROM_CONFIG").as_string(), home);
  EXPECT_TRUE(env.contains("PATH"));
  EXPECT_FALSE(env.contains("VELMAR_TEST_SECRET_OF_THE_BROKER"));
  for (const auto& [k, v] : env) {
    const std::string key(k);
    const bool expected = key == "FOO" || key == "HOME" || key == "PATH" || key == "VELMAR_FROM_CONFIG" ||
                          key == "TERM" || key == "USER";
    // Node adds nothing of its own to process.env.
    EXPECT_TRUE(expected) << key;
  }
  ::unsetenv("VELMAR_TEST_SECRET_OF_THE_BROKER");
}

TEST_F(RuntimeConnectTest, ToolListChangeDropsTheCachedList) {
  testing::LogLines log("velmar=debug,mcp=debug");
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  rt_.block_on(manager_->connect("s"));
  manager_->store_tools("s", {bj::object{{"name", "old"}}});
  manager_->store_tools("other", {bj::object{{"name", "kept"}}});
  call("s", "notify-changed");
  ASSERT_TRUE(test::eventually([&] { return !manager_->cached_tools("s").has_value(); }));
  EXPECT_TRUE(manager_->cached_tools("other").has_value());
  ASSERT_TRUE(log.wait_for("mcp.cache: tools/list_changed: invalidated tools cache server=s"));
}

TEST_F(RuntimeConnectTest, ConnectedServerOnlyMarksItsUse) {
  // Catches: a connected server dialled again, or a connected server let
  // through an open breaker.
  make(R"({"mcpServers":{"s":)" + scripted_stdio(record_, "") + "}}");
  rt_.block_on(manager_->connect("s"));
  rt_.block_on(manager_->connect("s"));
  EXPECT_EQ(count_method(record_, "initialize"), 1);
  for (int i = 0; i < 3; ++i) manager_->breaker().record_failure("s");
  EXPECT_EQ(connect_error("s").rfind(R"(mcp server "s" circuit-breaker open — retry in )", 0), 0u);
}

}  // namespace
}  // namespace velmar::mcp::mcp

// `velmar run` as shipped with a chat adapter (the remote gateway client
// against its fake) and [mcp]: the facade serves beside the broker and ends
// with it; a facade that cannot start ends the broker with status 1 once the
// dispatchers, the pool and its agents are stopped, without the pre_shutdown
// hook.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <boost/json.hpp>

#include "src/tests/facade_probe.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"

namespace velmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The fake remote gateway, holding one connection open.
class HeldGateway {
 public:
  explicit HeldGateway(const test::TempDir& dir) {
    test::write_file(dir / "gw.json", R"({"connections":[[{"sleep":600000}]],"respond":true})");
    const std::string port_file = (dir / "gw.port").string();
    const std::string cmd = "exec node '" + test::source_dir() + "/core/tests/gateway/peers/fake_gateway.mjs' '" +
                            test::peers_dir() + "' '" + (dir / "gw.json").string() + "' '" +
                            (dir / "gw.jsonl").string() + "' '" + port_file + "'";
    child_ = ::popen(cmd.c_str(), "w");
    EXPECT_TRUE(test::eventually([&] {
      if (std::FILE* f = std::fopen(port_file.c_str(), "r")) {
        if (std::fscanf(f, "%d", &port_) != 1) port_ = 0;
        std::fclose(f);
      }
      return port_ != 0;
    }, 30s));
  }
  ~HeldGateway() {
    if (child_) ::pclose(child_);
  }
  int port() const { return port_; }

 private:
  std::FILE* child_ = nullptr;
  int port_ = 0;
};

// A configuration with the gateway, the fake agent (one spare started ahead,
// its starts dumped), a pre_shutdown hook that leaves a mark, and [mcp].
std::string config(const test::TempDir& home, int gateway_port, std::string facade_listen) {
  // It ignores SIGTERM and the end of its input: only the broker's stop ends it.
  test::write_file(home / "agent.json", R"({"ignore_term":true,"dump":")" + (home / "agent.dump").string() + R"("})");
  const std::string agent = test::source_dir() + "/core/tests/acp/peers/fake_agent.mjs";
  test::write_file(home / "config.toml",
                   "[agent]\ncommand = \"node\"\nargs = [\"" + agent + "\", \"" + (home / "agent.json").string() +
                       "\"]\nworking_dir = \"" + home.path().string() + "\"\n[pool]\nprewarm = true\n"
                       "[gateway]\nurl = \"ws://127.0.0.1:" + std::to_string(gateway_port) +
                       "/gw\"\nplatform = \"telegram\"\ntoken = \"tok\"\n"
                       "[hooks.pre_shutdown]\ninline = \"#!/bin/sh\\necho down > \\\"$HOME/pre_shutdown.ran\\\"\"\n"
                       "[mcp]\nlisten = \"" + facade_listen + "\"\n");
  return (home / "config.toml").string();
}

// The pids of the agents the broker started, from the fake agent's dump.
std::vector<pid_t> agent_pids(const test::TempDir& home) {
  std::vector<pid_t> out;
  std::ifstream in(home / "agent.dump");
  for (std::string line; std::getline(in, line);) {
    auto v = bj::parse(line).as_object();
    if (v.contains("pid")) out.push_back(static_cast<pid_t>(v.at("pid").to_number<int>()));
  }
  return out;
}

std::optional<std::string> initialize(testing::RunningProgram& velmar, std::uint16_t port) {
  return testing::mcp_initialize(velmar.runtime(), port, "2025-11-25");
}

TEST(FacadeBesideAdapters, ServesWhileTheBrokerRunsAndEndsWithIt) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  testing::RunningProgram velmar;
  HeldGateway gateway(velmar.home());
  // On a port the system picks, read from the listening line: a port picked
  // before the start could be another program's by then.
  velmar.start(config(velmar.home(), gateway.port(), "127.0.0.1:0"), {{"NO_COLOR", "1"}});
  std::uint16_t facade_port = 0;
  ASSERT_TRUE(test::eventually(
      [&] { return (facade_port = testing::listening_port(velmar.log(), "VLM MCP facade listening")) != 0; }, 30s))
      << velmar.log();
  std::optional<std::string> body;
  ASSERT_TRUE(test::eventually([&] { return (body = initialize(velmar, facade_port)).has_value(); }, 30s))
      << velmar.log();
  EXPECT_NE(body->find(R"("serverInfo":{"name":"vlm-mcp-facade","version":"0.1.0"})"), std::string::npos) << *body;
  EXPECT_NE(velmar.log().find("starting gateway adapter"), std::string::npos) << velmar.log();
  const auto status = velmar.stop();
  ASSERT_TRUE(status && status->success()) << velmar.log();
  EXPECT_NE(velmar.log().find("velmar shut down"), std::string::npos) << velmar.log();
  EXPECT_TRUE(std::filesystem::exists(velmar.home() / "pre_shutdown.ran"));
  // The facade's port is free again.
  EXPECT_FALSE(initialize(velmar, facade_port).has_value());
}

TEST(FacadeBesideAdapters, AFacadeThatCannotStartEndsTheBrokerWithStatus1) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  testing::RunningProgram velmar;
  HeldGateway gateway(velmar.home());
  // Another program holds the facade's port.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = ntohs(a.sin_port);

  velmar.start(config(velmar.home(), gateway.port(), "127.0.0.1:" + std::to_string(port)), {{"NO_COLOR", "1"}});
  const auto status = velmar.exited_within(60s);
  ::close(taken);
  ASSERT_TRUE(status) << "still running: " << velmar.log();
  EXPECT_EQ(status->code(), 1) << status->to_string() << "\n" << velmar.log();
  const auto log = velmar.log();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(log.find("VLM MCP facade exited error=bind VLM MCP facade listener on " + listen + ": "), std::string::npos)
      << log;
  EXPECT_NE(log.find("listen=" + listen), std::string::npos) << log;
  // The pool is stopped in order after the failure, not dropped with the process.
  const auto failed_at = log.find("VLM MCP facade exited");
  EXPECT_NE(log.find("pool shutdown complete", failed_at == std::string::npos ? 0 : failed_at), std::string::npos)
      << log;
  EXPECT_EQ(log.find("velmar shut down"), std::string::npos) << "the whole shutdown ran: " << log;
  EXPECT_FALSE(std::filesystem::exists(velmar.home() / "pre_shutdown.ran")) << "the pre_shutdown hook ran";
  for (const pid_t pid : agent_pids(velmar.home())) {
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "agent " << pid << " left running";
  }
}

}  // namespace
}  // namespace velmar::app

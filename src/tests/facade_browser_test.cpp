// A browser tool reached by an agent, as shipped: an ACP client opens a
// session over "/acp" declaring a browser MCP server it hosts (the tunnel
// peer); the pool mints the session's facade token and writes the facade
// file into the agent's working directory; the agent (src/tests/peers/
// facade_agent.mjs, the ACP and MCP SDKs) reads both, finds the tool in the
// facade and runs it through the tunnel. Without the token it finds none.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gateway/tests/adapters/acp_server/tunnel_peer.hpp"
#include "src/tests/facade_probe.hpp"
#include "src/tests/running_program.hpp"
#include "test/support/eventually.hpp"
#include "test/support/peers.hpp"

namespace velmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using gateway::adapters::acp_server::acp_test::TunnelPeer;

TEST(FacadeBrowserTool, AnAgentSessionReachesItsClientsToolThroughTheFacade) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "node peers not installed");
  // The agents' facade file names the listen address, so the port is chosen
  // here; one that another program took meanwhile ends that broker, and the
  // next attempt takes another.
  std::unique_ptr<testing::RunningProgram> program;
  std::uint16_t facade_port = 0;
  for (int attempt = 0; attempt < 3 && facade_port == 0; ++attempt) {
    program = std::make_unique<testing::RunningProgram>();
    const auto& home = program->home();
    const auto port = test::free_loopback_port();
    test::write_file(home / "config.toml", "[agent]\ncommand = \"node\"\nargs = [\"" + test::source_dir() +
                                               "/src/tests/peers/facade_agent.mjs\", \"" + test::peers_dir() +
                                               "\"]\nworking_dir = \"" + home.path().string() +
                                               "\"\n[mcp]\nlisten = \"127.0.0.1:" + std::to_string(port) + "\"\n");
    program->start((home / "config.toml").string(), {{"VELMAR_ACP_ENABLED", "1"}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(test::eventually([&] {
      const auto log = program->log();
      return testing::listening_port(log, "VLM MCP facade listening") != 0 ||
             log.find("VLM MCP facade exited") != std::string::npos;
    }, 30s)) << program->log();
    if (testing::listening_port(program->log(), "VLM MCP facade listening") == port) {
      facade_port = port;
    } else {
      (void)program->exited_within(30s);
    }
  }
  ASSERT_NE(facade_port, 0) << "no free port for the facade in three attempts";
  auto& velmar = *program;
  const std::string facade_url = "http://127.0.0.1:" + std::to_string(facade_port) + "/mcp";
  ASSERT_TRUE(velmar.healthy()) << velmar.log();

  // The prompt names the tool the agent runs.
  TunnelPeer client(velmar.url(), "normal", R"([{"id":"id-browser","name":"browser","tools":["navigate","click"]}])", "",
                    "click");
  const auto prompted = client.wait_for_key("prompted");
  ASSERT_TRUE(prompted.is_object()) << bj::serialize(bj::value_from(client.lines())) << velmar.log();
  EXPECT_EQ(prompted.at("prompted").at("result").at("stopReason"), "end_turn") << prompted;
  std::string said;
  for (const auto& l : client.lines()) {
    const auto* u = l.as_object().if_contains("update");
    if (u != nullptr && u->is_object() && u->at("sessionUpdate") == "agent_message_chunk")
      said += u->at("content").at("text").as_string();
  }
  const auto seen = bj::parse(said).as_object();
  ASSERT_FALSE(seen.contains("failed")) << seen;
  EXPECT_TRUE(seen.at("token").as_bool()) << "the agent got no VELMAR_SESSION_TOKEN";
  EXPECT_EQ(bj::serialize(seen.at("file")),
            R"({"mcpServers":{"velmar":{"headers":{"Authorization":"Bearer ${VELMAR_SESSION_TOKEN}"},"url":")" +
                facade_url + R"("}}})");
  std::set<std::string> found;
  for (const auto& c : seen.at("found").as_array()) found.emplace(c.at("name").as_string());
  EXPECT_EQ(found, (std::set<std::string>{"click", "navigate"})) << seen;
  const auto& executed = seen.at("executed");
  EXPECT_FALSE(executed.at("isError").as_bool()) << executed;
  // The facade answers the tool's own result as its text.
  const auto result = bj::parse(executed.at("content").at(0).at("text").as_string());
  EXPECT_EQ(result.at("content").at(0).at("text"), "click ran") << executed;
  // The call went through the client's tunnel.
  bool called = false;
  for (const auto& l : client.lines()) called |= l.as_object().if_contains("message") != nullptr &&
                                                 l.at("message") == "tools/call";
  EXPECT_TRUE(called);
  for (const auto& p : seen.at("anonymous").as_array()) {
    EXPECT_NE(p, "velmar-browser") << "a search without the token listed the session's browser tools";
  }
}

}  // namespace
}  // namespace velmar::app

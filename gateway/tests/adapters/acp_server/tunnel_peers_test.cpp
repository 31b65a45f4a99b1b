// Tunnels over a real "/acp" WebSocket to the project's tunnel peer, whose
// MCP servers are real servers of the official SDK: the handshake and
// registration, each way the peer can fail, the tool traffic of a
// registered tunnel, and what a connection's end and a resume do.
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/src/adapters/acp_server/tunnels.hpp"
#include "gateway/tests/adapters/acp_server/endpoint_fixture.hpp"
#include "gateway/tests/adapters/acp_server/tunnel_peer.hpp"
#include "test/support/eventually.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace tunnel_peer_cases {

using namespace std::chrono_literals;
using acp_test::Captured;
using acp_test::Endpoint;
using acp_test::TunnelPeer;

constexpr std::string_view kPanel = R"([{"id":"p1","name":"panel","tools":["click","b.click"]}])";

struct TunnelPeerFixture : ::testing::Test {
  Endpoint endpoint;
  TunnelPeerFixture() {
    endpoint.state->timings.tunnel.request = 1500ms;
    endpoint.state->timings.tunnel.disconnect = 1500ms;
  }
  std::vector<std::string> names(const std::string& session) {
    return endpoint.state->tunnels->attached_server_names("acp_" + session.substr(5));
  }
  lib::TunnelHandlePtr handle(const std::string& session, const std::string& id) {
    return endpoint.state->tunnels->find("acp_" + session.substr(5), id);
  }
  lib::OrError<json::value> call(const lib::TunnelHandlePtr& h, std::string method, json::value params,
                                 std::uint64_t secs = 10) {
    return endpoint.rt.block_on(h->mcp_message(std::move(method), std::move(params), secs));
  }
};

TEST_F(TunnelPeerFixture, ARealServerIsHandshakenRegisteredAndCalled) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "the Node peers (npm ci in test/peers)");
  Captured log;
  TunnelPeer peer(endpoint.url(), "normal", std::string(kPanel));
  const auto session = peer.session();
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(test::eventually([&] { return names(session) == std::vector<std::string>{"panel"}; }, 20s));
  EXPECT_EQ(endpoint.state->tunnels->resolve_by_name("acp_" + session.substr(5), "panel"), "p1");
  EXPECT_TRUE(log.has("ACP: opening MCP-over-ACP tunnel"));
  // The entry is in the registry just before its line is written.
  EXPECT_TRUE(
      test::eventually([&] { return log.has("ACP: tunnel registered \xE2\x80\x94 client MCP server attached"); }));
  EXPECT_TRUE(peer.wait_for([](const json::object& o) {
                    return o.contains("notification") && o.at("notification") == "notifications/initialized";
                  }).is_object());
  auto h = handle(session, "p1");
  ASSERT_TRUE(h);
  auto listed = call(h, "tools/list", json::object());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> tools;
  for (const auto& t : listed.value().at("tools").as_array()) tools.emplace_back(t.at("name").as_string());
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"b.click", "click"}));
  auto ran = call(h, "tools/call", json::parse(R"({"name":"click","arguments":{}})"));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran.value().at("content").at(0).at("text"), "click ran");
  auto unknown = call(h, "tools/call", json::parse(R"({"name":"nope","arguments":{}})"));
  // The SDK reports an unknown tool as a result with isError, or an error.
  EXPECT_TRUE(!unknown || unknown.value().as_object().contains("isError"));

  // The connection's end drops its entries without a word to the client.
  peer.stop();
  ASSERT_TRUE(test::eventually([&] { return names(session).empty(); }, 20s));
  EXPECT_EQ(peer.count("disconnect"), 0u);
  // A handle taken before fails at once once the connection has gone.
  endpoint.wait_for_no_connections();
  auto after = call(h, "tools/list", json::object());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "connection closed");
}

TEST_F(TunnelPeerFixture, EachWayThePeerFailsIsLoggedAndLeavesNothingRegistered) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "the Node peers (npm ci in test/peers)");
  struct Case {
    std::string variant;
    std::string error;  // in the establish warning
    bool disconnect;    // the peer is asked to close conn-1
  };
  const std::vector<Case> cases{
      {"version-2099", "inner MCP server answered protocolVersion 2099-01-01, which this gateway does not speak", true},
      {"version-number", "inner MCP `initialize` result carried no `protocolVersion` string", true},
      {"silent-connect", "error=request timed out", false},
      {"silent-initialize", "error=request timed out", true},
      {"connect-error", "error=remote error: {\"code\":-32000,\"message\":\"no such server\"}", false},
      {"connect-no-id", "mcp/connect: malformed result: missing field `connectionId`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    Captured log;
    TunnelPeer peer(endpoint.url(), c.variant, std::string(kPanel));
    const auto session = peer.session();
    ASSERT_FALSE(session.empty());
    ASSERT_TRUE(test::eventually([&] { return log.has("ACP: failed to open MCP-over-ACP tunnel"); }, 20s));
    EXPECT_TRUE(log.has(c.error));
    if (c.disconnect) {
      EXPECT_TRUE(peer.wait_for_key("disconnect").is_object());
    }
    if (c.variant.starts_with("silent")) {
      // One "mcp/cancel", naming the request that went unanswered.
      const auto cancel = peer.wait_for_key("cancel");
      ASSERT_TRUE(cancel.is_object());
      const auto asked = peer.wait_for([&](const json::object& o) {
        return (o.contains("connect") && c.variant == "silent-connect") ||
               (o.contains("message") && o.at("message") == "initialize");
      });
      EXPECT_EQ(cancel.at("cancel"), asked.at("id"));
      EXPECT_EQ(peer.count("cancel"), 1u);
    }
    EXPECT_TRUE(names(session).empty());
    if (!c.disconnect) {
      EXPECT_EQ(peer.count("disconnect"), 0u);
    }
    peer.stop();
    endpoint.wait_for_no_connections();
  }
}

TEST_F(TunnelPeerFixture, AClientThatLeavesInTheHandshakeLeavesNothingBehind) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "the Node peers (npm ci in test/peers)");
  Captured log;
  TunnelPeer peer(endpoint.url(), "close-in-handshake", std::string(kPanel));
  const auto session = peer.session();
  ASSERT_TRUE(peer.wait_for_key("closed").is_object());
  // The connection's end stops the establishment wherever it is.
  endpoint.wait_for_no_connections();
  EXPECT_TRUE(names(session).empty());
  EXPECT_FALSE(log.has("ACP: tunnel registered"));
}

TEST_F(TunnelPeerFixture, ToolCallsThatGoWrongInsideATunnel) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "the Node peers (npm ci in test/peers)");
  struct Case {
    std::string variant;
    std::string want;  // the value as JSON, or the failure
  };
  for (const auto& c : std::vector<Case>{{"silent-tools", "request timed out"},
                                         {"error-tools", R"(remote error: {"code":-32050,"message":"tool exploded"})"},
                                         {"null-tools", "null"}}) {
    SCOPED_TRACE(c.variant);
    TunnelPeer peer(endpoint.url(), c.variant, std::string(kPanel));
    const auto session = peer.session();
    ASSERT_TRUE(test::eventually([&] { return !names(session).empty(); }, 20s));
    auto got = call(handle(session, "p1"), "tools/call", json::parse(R"({"name":"click","arguments":{}})"), 1);
    EXPECT_EQ(got ? json::serialize(got.value()) : got.error(), c.want);
    if (c.variant == "silent-tools") {
      const auto cancel = peer.wait_for_key("cancel");
      const auto asked =
          peer.wait_for([](const json::object& o) { return o.contains("message") && o.at("message") == "tools/call"; });
      ASSERT_TRUE(cancel.is_object());
      EXPECT_EQ(cancel.at("cancel"), asked.at("id"));
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(peer.count("cancel"), 1u);
    }
  }
}

TEST_F(TunnelPeerFixture, AResumeOnAnotherConnectionTakesOverAndWithdraws) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "the Node peers (npm ci in test/peers)");
  Captured log;
  TunnelPeer first(endpoint.url(), "disconnect-error",
                   R"([{"id":"p1","name":"panel","tools":["click"]},{"id":"p2","name":"other","tools":["x"]}])");
  const auto session = first.session();
  ASSERT_TRUE(test::eventually([&] { return names(session).size() == 2; }, 20s));
  // The same session from a newer connection, which declares "panel"
  // under a new id: both old ids are withdrawn.
  TunnelPeer second(endpoint.url(), "normal", R"([{"id":"p3","name":"panel","tools":["click"]}])", session);
  ASSERT_EQ(second.session(), session);
  ASSERT_TRUE(test::eventually([&] { return log.has("ACP: tunnel registered") && names(session).size() == 1 &&
                                            endpoint.state->tunnels->resolve_by_name("acp_" + session.substr(5), "panel") ==
                                                std::optional<std::string>("p3"); },
                               20s));
  EXPECT_TRUE(log.has("ACP: resume withdrew declarations \xE2\x80\x94 retiring their tunnels"));
  EXPECT_TRUE(log.has("retired=2"));
  // Both of the first connection's tunnels are closed on its side; its
  // error answers count as done.
  ASSERT_TRUE(test::eventually([&] { return first.count("disconnect") == 2; }, 20s));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(log.has("did not complete"));
  // The first connection's end leaves the newer attach alone.
  first.stop();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(names(session), std::vector<std::string>{"panel"});
}

}  // namespace tunnel_peer_cases
}  // namespace velmar::gateway::adapters::acp_server

// The facade's tunnel source over real tunnels: RootAcpTunnel and
// AcpTunnelSource on the registry of a real "/acp" endpoint, whose client is
// the project's tunnel peer hosting a small SDK server under three names and
// the unmodified server-everything over stdio. Discovery lists each real
// server's tools/list; a call reaches a real tool through the facade token
// minted with the pool's key form.
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "gateway/tests/adapters/acp_server/endpoint_fixture.hpp"
#include "gateway/tests/adapters/acp_server/tunnel_peer.hpp"
#include "src/acp_tunnel.hpp"
#include "src/acp_tunnel_source.hpp"
#include "test/support/eventually.hpp"

namespace velmar::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using gateway::adapters::acp_server::acp_test::Endpoint;
using gateway::adapters::acp_server::acp_test::TunnelPeer;
using mcp::mcp::SessionCtx;
using mcp::mcp::ToolOutcome;

constexpr std::string_view kServers =
    R"([{"id":"id-a","name":"a","tools":["x","b.click"]},{"id":"id-b","name":"b","tools":["x","b.x","b.click"]},)"
    R"({"id":"id-p","name":"panel","tools":["click","b.click"]},{"id":"id-e","name":"everything","stdio":"everything"}])";

TEST(AcpTunnelPeer, RealServersAreListedAndCalledThroughTheFacadeSource) {
  VELMAR_REQUIRE_PEER(test::node_peers_available(), "the Node peers (npm ci in test/peers)");
  Endpoint endpoint;
  auto tunnel = std::make_shared<RootAcpTunnel>(endpoint.state->tunnels, 30);
  AcpTunnelSource source(tunnel);
  TunnelPeer peer(endpoint.url(), "normal", std::string(kServers));
  const std::string session = peer.session();
  ASSERT_FALSE(session.empty());
  const std::string channel = "acp_" + session.substr(5);
  ASSERT_TRUE(test::eventually([&] { return tunnel->attached_server_names(channel).size() == 4; }, 30s));
  EXPECT_EQ(tunnel->resolve_by_name(channel, "everything"), "id-e");

  // The token the pool mints for "acp:" + channel carries the channel.
  mcp::mcp::SessionTokens tokens;
  std::shared_ptr<core::acp_mcp::SessionTokenRegistrar> registrar = std::make_shared<FacadeRegistrar>(tokens);
  const std::string pool_key = "acp:" + channel;
  const std::string token = registrar->mint(pool_key.substr(4));
  const auto ctx = mcp::mcp::session_ctx_from_authorization("Bearer " + token, tokens);
  ASSERT_TRUE(ctx);

  auto names = [&] {
    auto got = endpoint.rt.block_on(
        [&]() -> boost::asio::awaitable<std::vector<json::object>> { co_return source.tools(ctx); }());
    std::set<std::string> out;
    for (const auto& t : got) out.emplace(t.at("name").as_string());
    return out;
  };
  // Listing starts the discovery of each server; a later listing shows it.
  ASSERT_TRUE(test::eventually([&] {
    (void)names();
    return source.discovered(channel).size() == 4;
  }, 30s)) << source.discovered(channel).size();
  const auto listed = names();
  // The catalogue's naming rules over the real listings.
  for (const auto* want : {"x", "b.x", "b.click", "click"}) {
    EXPECT_TRUE(listed.contains(want)) << want;
  }
  // server-everything's own tool, from its real tools/list.
  EXPECT_TRUE(listed.contains("echo"));

  auto call = [&](std::string name, json::object args) {
    return endpoint.rt.block_on([&]() -> boost::asio::awaitable<ToolOutcome> {
      co_return co_await source.call(ctx, std::move(name), std::move(args));
    }());
  };
  const auto clicked = call("click", {});
  EXPECT_FALSE(clicked.is_error);
  EXPECT_EQ(clicked.value.at("content").at(0).at("text"), "click ran");
  const auto echoed = call("echo", json::object{{"message", "through the tunnel"}});
  EXPECT_FALSE(echoed.is_error) << json::serialize(echoed.value);
  EXPECT_NE(json::serialize(echoed.value).find("through the tunnel"), std::string::npos);
  registrar->revoke(token);
}

}  // namespace
}  // namespace velmar::app

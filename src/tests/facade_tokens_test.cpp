// The facade token of an ACP session, end to end: the real pool mints it
// through FacadeRegistrar for the conversation key without "acp:", the agent
// receives it, the facade resolves the presented header to that channel id,
// and the tunnel source lists and calls the tunnels registered under it.
#include <gtest/gtest.h>

#include <fstream>

#include "core/src/acp_mcp/facade_config.hpp"
#include "core/tests/dispatch/agent_fixture.hpp"
#include "src/acp_tunnel.hpp"
#include "src/acp_tunnel_source.hpp"
#include "src/tests/fake_tunnels.hpp"

namespace velmar::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class FacadeTokens : public core::dispatch::testing::AgentFixture {
 protected:
  // The token the agent process was started with.
  std::optional<std::string> agent_token() const {
    std::ifstream in(dir / "dump.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto d = json::parse(line);
      const auto* env = d.as_object().if_contains("env");
      if (!env) continue;
      if (const auto* t = env->as_object().if_contains("VELMAR_SESSION_TOKEN")) return std::string(t->as_string());
    }
    return std::nullopt;
  }
};

TEST_F(FacadeTokens, PoolMintedTokenReachesTheSessionsTunnels) {
  start_pool(json::object{}, json::object{});
  if (IsSkipped() || HasFatalFailure()) return;
  mcp::mcp::SessionTokens tokens;
  auto registrar = std::make_shared<FacadeRegistrar>(tokens);
  core::acp::FacadeConfigWriter writer = [](std::filesystem::path where,
                                            std::string url) -> boost::asio::awaitable<void> {
    co_await core::acp_mcp::write_facade_mcp_config(std::move(where), std::move(url));
  };
  pool->with_facade_sessions(registrar, std::string("http://127.0.0.1:8848/mcp"), writer);
  const std::string channel = "acp_1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  run([&]() -> boost::asio::awaitable<void> {
    std::optional<std::string> cwd;
    std::vector<json::value> servers;
    std::optional<json::value> meta;
    std::string key = "acp:" + channel;
    co_await pool->get_or_create(std::move(key), std::move(cwd), std::move(servers), std::move(meta));
  });
  const auto token = agent_token();
  ASSERT_TRUE(token) << "the ACP session's agent got no facade token";

  auto ctx = mcp::mcp::session_ctx_from_authorization("Bearer " + *token, tokens);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->session_id, channel);

  auto directory = std::make_shared<tunnel_fakes::FakeTunnelDirectory>();
  auto panel = directory->add(channel, "id-panel", "panel");
  panel->answer(json::parse(R"({"tools":[{"name":"click","inputSchema":{"type":"object"}}]})"));
  AcpTunnelSource source(std::make_shared<RootAcpTunnel>(directory, kDefaultTunnelTimeoutSecs));
  ASSERT_TRUE(tunnel_fakes::eventually([&] {
    auto names = rt.block_on([&]() -> boost::asio::awaitable<std::vector<json::object>> { co_return source.tools(ctx); }());
    return names.size() == 1 && names[0].at("name") == "click";
  }));
  panel->answer(json::parse(R"({"content":[{"type":"text","text":"clicked"}]})"));
  auto outcome = rt.block_on([&]() -> boost::asio::awaitable<mcp::mcp::ToolOutcome> {
    std::string name = "click";
    json::object args;
    co_return co_await source.call(ctx, std::move(name), std::move(args));
  }());
  EXPECT_FALSE(outcome.is_error);
  EXPECT_EQ(panel->calls().back().method, "tools/call");

  // The pool revokes the token when it lets the session go.
  run([&]() -> boost::asio::awaitable<void> {
    std::string key = "acp:" + channel;
    co_await pool->reset_session(std::move(key));
  });
  EXPECT_EQ(mcp::mcp::session_ctx_from_authorization("Bearer " + *token, tokens), std::nullopt);
}

}  // namespace
}  // namespace velmar::app

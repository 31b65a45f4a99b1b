// The test servers' own end: a connection still open when a fixture goes is
// closed and finishes its clean-up before the fixture's runtime stops, so
// nothing of it is left counted for the tests that run after it.
#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <optional>

#include "gateway/src/adapters/acp_server/registries.hpp"
#include "gateway/tests/adapters/acp_server/broker.hpp"
#include "gateway/tests/adapters/acp_server/endpoint_fixture.hpp"

namespace velmar::gateway::adapters::acp_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Opens a connection from `client` (a runtime of its own, so the socket
// outlives the fixture), initializes it, and lets the fixture end while it
// is still open.
template <class Fixture>
void end_with_an_open_connection(const char* name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(ACP_ACTIVE_CONNECTIONS.load(), 0u);
  base::async::Runtime client(1);
  std::optional<base::http::WebSocket> ws;
  {
    Fixture f;
    ws.emplace(client.block_on([](std::string url) -> asio::awaitable<base::http::WebSocket> {
      base::http::UpgradeRequest req{std::move(url), {}};
      co_return co_await base::http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
    }(f.url())));
    const auto answered = client.block_on([](base::http::WebSocket s) -> asio::awaitable<bool> {
      co_await s.send_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
      auto m = co_await base::async::with_timeout(s.receive(), 20s);
      co_return m && m->is_text();
    }(*ws));
    ASSERT_TRUE(answered);
    ASSERT_EQ(f.sessions.running(), 1u);
    ASSERT_EQ(ACP_ACTIVE_CONNECTIONS.load(), 1u);
  }
  EXPECT_EQ(ACP_ACTIVE_CONNECTIONS.load(), 0u) << "the connection is left counted";
  ws.reset();
}

TEST(AcpTestServers, EndingAFixtureEndsTheConnectionsItStillHas) {
  end_with_an_open_connection<acp_test::Endpoint>("Endpoint");
  end_with_an_open_connection<testing::Broker>("Broker");
}

}  // namespace
}  // namespace velmar::gateway::adapters::acp_server

// mcp_probe URL: drives the MCP runtime over one HTTP server declaration
// for the MCP conformance suite's client scenarios, chosen by
// MCP_CONFORMANCE_SCENARIO. Built with the tests only; never installed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/error/error.hpp"
#include "mcp/src/mcp/runtime.hpp"

namespace {

namespace bj = boost::json;
using namespace velmar;

// The arguments the scenarios' tools expect.
bj::object arguments_for(std::string_view tool) {
  if (tool == "add_numbers") return bj::object{{"a", 5}, {"b", 3}};
  return bj::object{};
}

boost::asio::awaitable<void> drive(mcp::mcp::McpRuntimeManager manager, std::string scenario) {
  co_await manager.connect("probe");
  if (scenario == "initialize") co_return;
  if (scenario == "sse-retry") {
    // The suite's server takes the first GET it sees after the tool call
    // for the call's resumption, so the client's own standing GET, which it
    // opens as the session starts, must come first.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer settle(ex, std::chrono::milliseconds(500));
    co_await settle.async_wait(boost::asio::use_awaitable);
  }
  auto guard = co_await manager.begin_call("probe");
  auto peer = co_await manager.arc_peer("probe");
  const std::chrono::seconds configured = co_await manager.request_timeout("probe");
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(configured);
  bj::value no_params = bj::object{};
  bj::value listed = co_await peer->request("tools/list", std::move(no_params), limit);
  for (const auto& tool : listed.at("tools").as_array()) {
    const std::string name(tool.at("name").as_string());
    bj::value params = bj::object{{"name", name}, {"arguments", arguments_for(name)}};
    bj::value result = co_await peer->request("tools/call", std::move(params), limit);
    std::printf("%s: %s\n", name.c_str(), bj::serialize(result).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mcp_probe URL\n");
    return 2;
  }
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  base::async::ignore_sigpipe();
  base::async::Runtime rt(2);
  int rc = 0;
  try {
    bj::object server{{"type", "http"}, {"url", argv[1]}, {"request_timeout_secs", 20}};
    const std::string json = bj::serialize(bj::object{{"mcpServers", bj::object{{"probe", server}}}});
    mcp::mcp::RuntimeOptions options;
    options.executor = rt.executor();
    auto manager = mcp::mcp::McpRuntimeManager::from_config_with_auth_path(
        mcp::mcp::McpConfig::parse(json), "/nonexistent/velmar-probe/auth.json", options);
    try {
      rt.block_on(drive(manager, scenario ? scenario : ""));
    } catch (const base::Error& e) {
      std::fprintf(stderr, "mcp_probe: %s\n", e.one_line().c_str());
      rc = 1;
    }
    rt.block_on(manager.shutdown());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mcp_probe: %s\n", e.what());
    rc = 1;
  }
  return rc;
}

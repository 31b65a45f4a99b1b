// The project's MCP server role, each beside its yardstick in the same run:
// - the facade's hop: execute_capability of the scripted SDK server's echo
//   tool (its list cached, the server over stdio) by 1, 8 and 64 SDK clients
//   at once, beside the same clients calling the same server straight over
//   its own Streamable HTTP transport, and one SDK client calling it over
//   stdio with as many calls in flight (bench/peers/facade_hop_clients.mjs);
// - the server transport: tools/list of the facade's two tools on one
//   initialized session over keep-alive loopback connections, beside the
//   SDK's own StreamableHTTPServerTransport on node:http answering the same
//   two tools (bench/peers/sdk_tools_server.mjs); and ping beside a bare
//   route of the HTTP server answering the same bytes. One worker thread
//   serves, as one Node process does; the same in-process Beast clients load
//   both sides.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/signals.hpp"
#include "base/http/server.hpp"
#include "bench/child_process.hpp"
#include "bench/keep_alive_client.hpp"
#include "bench/loopback_server.hpp"
#include "mcp/src/mcp/facade.hpp"
#include "mcp/src/mcp/meta_tool.hpp"
#include "mcp/src/protocol/http_service.hpp"

namespace velmar::bench::server_role {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bj = boost::json;
using namespace std::chrono_literals;

const std::string kNodePeers = VELMAR_BENCH_SOURCE_DIR "/test/peers";
const std::string kEchoServer = VELMAR_BENCH_SOURCE_DIR "/mcp/tests/peers/scripted_server.mjs";
const std::string kHopClients = VELMAR_BENCH_SOURCE_DIR "/bench/peers/facade_hop_clients.mjs";
const std::string kSdkServer = VELMAR_BENCH_SOURCE_DIR "/bench/peers/sdk_tools_server.mjs";

bool sdk_installed() { return std::filesystem::exists(kNodePeers + "/node_modules/@modelcontextprotocol/sdk"); }

std::string shell_quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// ------------------------------------------------------------ the facade hop

struct HopFigures {
  double calls_per_s = 0, p50_ms = 0, p99_ms = 0;
};
// `clients` callers in `processes` Node processes at once; their latencies
// merged.
HopFigures hop_clients(const std::string& mode, const std::string& target, int clients, int processes, int calls) {
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (int p = 0; p < processes; ++p) {
    runs.push_back(std::make_unique<ChildProcess>("exec node " + shell_quoted(kHopClients) + " " + shell_quoted(kNodePeers) +
                                                 " " + mode + " " + shell_quoted(target) + " " +
                                                 std::to_string(clients / processes) + " " + std::to_string(calls)));
  }
  std::vector<double> latencies;
  double seconds = 0;
  for (auto& run : runs) {
    const auto v = run->last_json();
    if (!v.is_object()) return {};
    seconds = std::max(seconds, v.at("seconds").to_number<double>());
    for (const auto& l : v.at("latencies_ms").as_array()) latencies.push_back(l.to_number<double>());
  }
  if (latencies.empty() || seconds == 0) return {};
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  return {static_cast<double>(latencies.size()) / seconds, at(0.5), at(0.99)};
}

void BM_FacadeHopEcho(benchmark::State& state) {
  if (!sdk_installed()) return state.SkipWithError("node peers not installed");
  base::async::ignore_sigpipe();
  const int clients = static_cast<int>(state.range(0));
  const int calls = clients == 1 ? 2000 : clients == 8 ? 500 : 100;
  base::async::Runtime rt(2);
  mcp::mcp::RuntimeOptions options;
  options.executor = rt.executor();
  const auto decl = bj::serialize(
      bj::object{{"type", "stdio"}, {"command", "node"}, {"args", bj::array{kEchoServer, kNodePeers}}});
  auto manager = mcp::mcp::McpRuntimeManager::from_config_with_auth_path(
      mcp::mcp::McpConfig::parse("{\"mcpServers\":{\"s\":" + decl + "}}"), "/nonexistent/auth.json", options);
  // Connected and listed once: the calls below take the cached list.
  (void)rt.block_on(asio::co_spawn(rt.executor(), mcp::mcp::fetch_tools(manager, "s"), asio::use_awaitable));
  auto routes = mcp::mcp::build_router(rt.executor(), manager, {}, mcp::mcp::SessionTokens{}, "127.0.0.1");
  base::http::ServerOptions server_options;
  server_options.accept_filter = mcp::protocol::accept_same_user;
  base::http::Server server(rt.executor(), std::move(routes.router), std::move(server_options));
  start_loopback(rt, server);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/mcp";
  // The same server over its own HTTP transport, for the same clients straight.
  ChildProcess http_server("exec node " + shell_quoted(kEchoServer) + " " + shell_quoted(kNodePeers) + " --transport http");
  const auto http_port = bj::parse(http_server.line()).at("port").to_number<int>();
  const std::string http_url = "http://127.0.0.1:" + std::to_string(http_port) + "/mcp";
  HopFigures facade, direct, stdio;
  // Up to eight client processes, so that the clients' own work is spread;
  // the stdio calls share one connection, as the facade's own calls do.
  const int processes = std::min(clients, 8);
  for (auto _ : state) {
    facade = hop_clients("facade", url, clients, processes, calls);
    direct = hop_clients("http", http_url, clients, processes, calls);
    stdio = hop_clients("direct", kEchoServer, clients, 1, calls);
  }
  if (facade.calls_per_s == 0 || direct.calls_per_s == 0 || stdio.calls_per_s == 0)
    return state.SkipWithError("a client run failed");
  state.counters["facade_calls_per_s"] = facade.calls_per_s;
  state.counters["direct_calls_per_s"] = direct.calls_per_s;
  state.counters["stdio_calls_per_s"] = stdio.calls_per_s;
  state.counters["facade_p50_ms"] = facade.p50_ms;
  state.counters["direct_p50_ms"] = direct.p50_ms;
  state.counters["stdio_p50_ms"] = stdio.p50_ms;
  state.counters["hop_p50_ms"] = facade.p50_ms - direct.p50_ms;
  state.counters["hop_over_stdio_p50_ms"] = facade.p50_ms - stdio.p50_ms;
  state.counters["facade_p99_ms"] = facade.p99_ms;
  state.counters["direct_p99_ms"] = direct.p99_ms;
  stop_server(rt, server);
  routes.service.reset();
  rt.block_on(asio::co_spawn(rt.executor(), manager.shutdown(), asio::use_awaitable));
}
BENCHMARK(BM_FacadeHopEcho)->Arg(1)->Arg(8)->Arg(64)->ArgName("clients")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ the server transport

constexpr const char* kInitializeBody =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"bench","version":"1"}}})";

bhttp::request<bhttp::string_body> mcp_post(std::uint16_t port, const std::string& session, std::string body) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::accept, "application/json, text/event-stream");
  if (!session.empty()) {
    req.set("Mcp-Session-Id", session);
    req.set("MCP-Protocol-Version", "2025-06-18");
  }
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

std::string id_request(const char* method, int id) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}"}})", id, method);
}

// The session id of an initialized session (the initialized notification sent).
std::string open_session(std::uint16_t port) {
  KeepAliveClient c(port);
  auto res = c.exchange(mcp_post(port, "", kInitializeBody));
  std::string session(res["Mcp-Session-Id"]);
  (void)c.exchange(mcp_post(port, session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  return session;
}

// Requests per second of `connections` clients sending the request
// `method` (an empty session: a plain POST) for `duration`, each connection
// with an id of its own; the first answer's body in `first`.
double load(std::uint16_t port, const std::string& session, const char* method, int connections,
            std::chrono::milliseconds duration, std::string* first = nullptr) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      try {
        KeepAliveClient c(port);
        auto req = mcp_post(port, session, id_request(method, 100 + i));
        long n = 0;
        while (std::chrono::steady_clock::now() < end) {
          auto res = c.exchange(req);
          if (res.result_int() != 200) {
            if (!failed.exchange(true)) std::fprintf(stderr, "load: status %d: %s\n", res.result_int(), res.body().c_str());
          }
          if (i == 0 && n == 0 && first) *first = res.body();
          ++n;
        }
        done += n;
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) std::fprintf(stderr, "load: %s\n", e.what());
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 0;
  return static_cast<double>(done.load()) / std::chrono::duration<double>(duration).count();
}


// The facade's handler on the project's server, with one worker thread.
struct OurServer {
  base::async::Runtime rt{1};
  mcp::mcp::McpRuntimeManager manager;
  std::optional<mcp::mcp::FacadeRoutes> routes;
  std::optional<base::http::Server> server;
  OurServer()
      : manager(mcp::mcp::McpRuntimeManager::from_config_with_auth_path(mcp::mcp::McpConfig{}, "/nonexistent/auth.json",
                                                                       options(rt))) {
    routes.emplace(mcp::mcp::build_router(rt.executor(), manager, {}, mcp::mcp::SessionTokens{}, "127.0.0.1"));
    base::http::ServerOptions o;
    o.accept_filter = mcp::protocol::accept_same_user;
    server.emplace(rt.executor(), std::move(routes->router), std::move(o));
    start_loopback(rt, *server);
  }
  ~OurServer() {
    stop_server(rt, *server);
    routes->service.reset();
    rt.block_on(asio::co_spawn(rt.executor(), manager.shutdown(), asio::use_awaitable));
  }
  static mcp::mcp::RuntimeOptions options(base::async::Runtime& r) {
    mcp::mcp::RuntimeOptions o;
    o.executor = r.executor();
    return o;
  }
};

void BM_ServerToolsList(benchmark::State& state) {
  if (!sdk_installed()) return state.SkipWithError("node peers not installed");
  base::async::ignore_sigpipe();
  const int connections = static_cast<int>(state.range(0));
  OurServer ours;
  ChildProcess sdk("exec node " + shell_quoted(kSdkServer) + " " + shell_quoted(kNodePeers) + " " +
                  shell_quoted(bj::serialize(mcp::mcp::facade_tools())));
  const auto sdk_port = static_cast<std::uint16_t>(bj::parse(sdk.line()).at("port").to_number<int>());
  const auto our_session = open_session(ours.server->port());
  const auto sdk_session = open_session(sdk_port);
  double our_rate = 0, sdk_rate = 0;
  std::string our_body, sdk_body;
  for (auto _ : state) {
    our_rate = load(ours.server->port(), our_session, "tools/list", connections, 2s, &our_body);
    sdk_rate = load(sdk_port, sdk_session, "tools/list", connections, 2s, &sdk_body);
  }
  if (our_rate == 0 || sdk_rate == 0) return state.SkipWithError("a load run failed");
  if (our_body.find("execute_capability") == std::string::npos || sdk_body.find("execute_capability") == std::string::npos)
    return state.SkipWithError("an answer without the two tools");
  state.counters["requests_per_s"] = our_rate;
  state.counters["sdk_requests_per_s"] = sdk_rate;
  state.counters["ratio_to_sdk"] = our_rate / sdk_rate;
}
BENCHMARK(BM_ServerToolsList)->Arg(1)->Arg(8)->ArgName("connections")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServerPing(benchmark::State& state) {
  base::async::ignore_sigpipe();
  const int connections = static_cast<int>(state.range(0));
  OurServer ours;
  const auto session = open_session(ours.server->port());
  std::string answer;
  double our_rate = 0, bare_rate = 0;
  // The bare route answers the bytes of the ping's own answer.
  (void)load(ours.server->port(), session, "ping", 1, 50ms, &answer);
  base::http::Router router;
  router.post("/mcp", [answer](base::http::ServerRequest) -> asio::awaitable<base::http::ServerResponse> {
    base::http::ServerResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    r.body = answer;
    co_return r;
  });
  base::async::Runtime bare_rt{1};
  base::http::Server bare(bare_rt.executor(), std::move(router));
  start_loopback(bare_rt, bare);
  for (auto _ : state) {
    our_rate = load(ours.server->port(), session, "ping", connections, 2s);
    bare_rate = load(bare.port(), "", "ping", connections, 2s);
  }
  stop_server(bare_rt, bare);
  if (our_rate == 0 || bare_rate == 0) return state.SkipWithError("a load run failed");
  state.counters["requests_per_s"] = our_rate;
  state.counters["bare_requests_per_s"] = bare_rate;
  state.counters["ratio_to_bare"] = our_rate / bare_rate;
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ServerPing)->Arg(1)->Arg(8)->ArgName("connections")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar::bench::server_role

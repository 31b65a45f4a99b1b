// The "/acp" endpoint: the frame path in process, the endpoint over loopback,
// and the credential store's lookup.
//
// BM_AcpFramePath: parse a 150-byte request, classify it and write its
// -32601 answer, against BM_AcpFrameCeiling, Boost.JSON's parse + serialise
// of the same frame (yardstick 300,000 frames/s, at least 60% of the ceiling).
// BM_AcpLoopbackPipelined: one connection answering pipelined unknown-method
// requests from a Beast client, against BM_EchoLoopbackPipelined, a bare
// Beast WebSocket echo server on one thread (100,000 frames/s, at least 50%
// of the echo).
// BM_AcpConnectInitialize/{keyless,auth_key,binding}: upgrade + initialize +
// close from a Beast client on one thread to two server cores, keyless, with
// a 64-byte auth key, and with a binding key among 10,000 bindings (3,000
// connections/s keyless).
// BM_AcpIdleConnections: 1,000 initialized connections held by a child
// process: resident growth per connection (64 KiB) and the CPU their
// snapshot tasks take, capability off (1% of one core together).
// BM_AcpOversizedFrame: an 8 MiB + 1 frame is never parsed, and the
// connection ends within 10 ms of its last byte (measured from the client's
// last write, so the server's reading of what was still in flight counts;
// median and worst of 20).
// BM_AcpWriter/server_threads:{1,2}: 200-byte frames queued to a Beast client
// that reads (300,000/s), against BM_BeastWriter, a bare Beast server writing
// the same frame to the same client as fast as it can.
// BM_AcpAuthenticate: a binding key among N bindings (the last one's, and
// an unknown key; 20 us and 1 ms, no disk write); BM_AcpKeyDigest is the
// SHA-256 the call takes outside the store's lock, so the lock is held for
// the difference.
// Trace off costs nothing: the loopback benchmarks check that trace_frame
// was never called.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/crypto/hash.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/net/address.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"

namespace {

namespace acp = velmar::gateway::adapters::acp_server;
namespace rc = velmar::gateway::adapters::runtime_credentials;
namespace http = velmar::base::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using velmar::base::async::Runtime;

const std::string kFrame =
    R"({"jsonrpc":"2.0","id":4711,"method":"_velmar/unknown/method","params":{"sessionId":"sess_123e4567-e89b-12d3-a456-426614174000","x":[1,2,3]}})";

void BM_AcpFramePath(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = acp::parse_frame(kFrame);
    auto& frame = std::get<acp::ParsedFrame>(parsed);
    benchmark::DoNotOptimize(acp::oversized_for_its_kind(kFrame.size(), frame.value));
    const auto request = acp::read_json_rpc_request(frame.value);
    auto answer = acp::JsonRpcResponse::error(acp::request_id_of(frame), -32601, "Method not found: " + request.method);
    benchmark::DoNotOptimize(answer.to_text());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcpFramePath);

void BM_AcpFrameCeiling(benchmark::State& state) {
  for (auto _ : state) {
    auto v = boost::json::parse(kFrame);
    benchmark::DoNotOptimize(boost::json::serialize(v));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcpFrameCeiling);

// A started "/acp" on 127.0.0.1.
struct Served {
  Runtime rt;
  std::shared_ptr<acp::AcpEndpoint> endpoint = std::make_shared<acp::AcpEndpoint>();
  std::unique_ptr<http::Server> server;

  explicit Served(std::size_t threads, acp::AcpConfig settings = {}) : rt(threads) {
    endpoint->settings = std::make_shared<const acp::AcpConfig>(std::move(settings));
    endpoint->reply_sinks = acp::new_reply_registry();
    endpoint->tunnels = acp::new_tunnel_registry();
    http::Router router;
    auto e = endpoint;
    router.websocket("/acp", [e](http::ServerRequest req) { return acp::ws_upgrade(e, std::move(req)); });
    http::ServerOptions options;
    options.websocket.max_message_bytes = acp::kWebSocketMessageLimit;
    server = std::make_unique<http::Server>(rt.executor(), std::move(router), options);
    rt.block_on(server->bind(velmar::base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + "/acp"; }
};

asio::awaitable<http::WebSocket> open_ws(std::string url, std::vector<http::Header> headers) {
  http::UpgradeRequest req{std::move(url), std::move(headers)};
  co_return co_await http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})";

// The yardstick's server: Beast alone, echoing every message, on one thread.
struct BeastEcho {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;

  static asio::awaitable<void> session(tcp::socket socket) {
    bws::stream<beast::tcp_stream> ws(std::move(socket));
    beast::flat_buffer buffer;
    try {
      co_await ws.async_accept(asio::use_awaitable);
      while (true) {
        co_await ws.async_read(buffer, asio::use_awaitable);
        ws.text(ws.got_text());
        co_await ws.async_write(buffer.data(), asio::use_awaitable);
        buffer.consume(buffer.size());
      }
    } catch (const boost::system::system_error&) {
    }
  }
  static asio::awaitable<void> serve(tcp::acceptor& acceptor) {
    while (true) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), asio::detached);
    }
  }
  BeastEcho() {
    asio::co_spawn(io, serve(acceptor), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~BeastEcho() {
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The writer's yardstick: Beast alone, writing one frame after another to
// each client until it goes, on one thread.
struct BeastFlood {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string frame;
  std::thread thread;

  static asio::awaitable<void> session(tcp::socket socket, const std::string& frame) {
    bws::stream<beast::tcp_stream> ws(std::move(socket));
    try {
      co_await ws.async_accept(asio::use_awaitable);
      ws.text(true);
      while (true) co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
  }
  static asio::awaitable<void> serve(tcp::acceptor& acceptor, const std::string& frame) {
    while (true) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(acceptor.get_executor(), session(std::move(socket), frame), asio::detached);
    }
  }
  explicit BeastFlood(std::string f) : frame(std::move(f)) {
    asio::co_spawn(io, serve(acceptor, frame), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~BeastFlood() {
    io.stop();
    thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The client side of the loopback benchmarks: a Beast stream on an
// io_context the calling thread runs.
using BeastWs = bws::stream<beast::tcp_stream>;

asio::awaitable<void> beast_open(BeastWs& ws, std::uint16_t port, std::string path, std::string bearer) {
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  if (!bearer.empty()) {
    auto decorate = [bearer](bws::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + bearer); };
    ws.set_option(bws::stream_base::decorator(decorate));
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  co_await ws.async_handshake(host, path, asio::use_awaitable);
  ws.text(true);
}

asio::awaitable<void> beast_send_all(BeastWs& ws, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) co_await ws.async_write(asio::buffer(kFrame), asio::use_awaitable);
}

asio::awaitable<void> beast_read_all(BeastWs& ws, std::size_t n) {
  beast::flat_buffer buffer;
  for (std::size_t i = 0; i < n; ++i) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    buffer.consume(buffer.size());
  }
}

// Sends `n` frames without waiting for answers while reading the `n` answers.
asio::awaitable<void> beast_pipeline(BeastWs& ws, std::size_t n) {
  co_await (beast_send_all(ws, n) && beast_read_all(ws, n));
}

template <class T>
T run_here(asio::io_context& io, asio::awaitable<T> body) {
  auto f = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

void loopback_pipelined(benchmark::State& state, std::uint16_t port, const char* path) {
  asio::io_context io{1};
  BeastWs ws(io);
  run_here(io, beast_open(ws, port, path, std::string()));
  const auto traced_before = acp::detail::trace_frame_calls.load();
  constexpr std::size_t kBatch = 1000;
  for (auto _ : state) run_here(io, beast_pipeline(ws, kBatch));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  if (acp::detail::trace_frame_calls.load() != traced_before) state.SkipWithError("trace_frame called with trace off");
  boost::system::error_code ec;
  ws.close(bws::close_code::normal, ec);
}

void BM_AcpLoopbackPipelined(benchmark::State& state) {
  Served s(1);
  loopback_pipelined(state, s.server->port(), "/acp");
}
BENCHMARK(BM_AcpLoopbackPipelined)->UseRealTime();
void BM_EchoLoopbackPipelined(benchmark::State& state) {
  BeastEcho echo;
  loopback_pipelined(state, echo.port(), "/");
}
BENCHMARK(BM_EchoLoopbackPipelined)->UseRealTime();

asio::awaitable<void> connect_initialize_close(std::uint16_t port, std::string bearer) {
  BeastWs ws(co_await asio::this_coro::executor);
  co_await beast_open(ws, port, "/acp", std::move(bearer));
  co_await ws.async_write(asio::buffer(kInitialize), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);
  co_await ws.async_close(bws::close_code::normal, asio::use_awaitable);
  try {
    while (true) co_await ws.async_read(buffer, asio::use_awaitable);
  } catch (const boost::system::system_error&) {
  }
}

// Connect, initialize and close, 64 at a time, the client on one thread.
void BM_AcpConnectInitialize(benchmark::State& state) {
  acp::AcpConfig settings;
  std::string bearer;
  if (state.range(0) == 1) {
    settings.auth_key = std::string(64, 'k');
    bearer = *settings.auth_key;
  } else if (state.range(0) == 2) {
    std::vector<rc::Binding> bindings;
    std::string last;
    for (int i = 0; i < 10000; ++i) {
      rc::Binding b;
      b.id = std::to_string(i);
      b.label = "b";
      b.state = rc::BindingState::Active;
      b.created_at = std::chrono::system_clock::now();
      last = "vrt_key_" + std::to_string(i);
      b.transport_key_sha256 = velmar::base::crypto::sha256_hex(velmar::base::crypto::ByteView(last.data(), last.size()));
      b.control_key_sha256 = b.transport_key_sha256 + "c";
      bindings.push_back(std::move(b));
    }
    settings.credentials = rc::CredentialStore::with_bindings(std::nullopt, std::nullopt, std::nullopt,
                                                              std::move(bindings), rc::SessionOwners(), rc::StoreOptions{});
    bearer = last;
  }
  Served s(2, std::move(settings));
  const std::uint16_t port = s.server->port();
  constexpr int kAtOnce = 64;
  asio::io_context io{1};
  for (auto _ : state) {
    std::vector<std::future<void>> all;
    for (int i = 0; i < kAtOnce; ++i) {
      all.push_back(asio::co_spawn(io, connect_initialize_close(port, bearer), asio::use_future));
    }
    io.restart();
    io.run();
    for (auto& f : all) f.get();
  }
  state.SetItemsProcessed(state.iterations() * kAtOnce);
}
BENCHMARK(BM_AcpConnectInitialize)->Arg(0)->Arg(1)->Arg(2)->ArgName("keyless0_key1_binding2")->UseRealTime();

long rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The clients live in a child process, so that the server's memory and CPU
// are this process's alone.
void BM_AcpIdleConnections(benchmark::State& state) {
  constexpr int kConnections = 1000;
  for (auto _ : state) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) {
      state.SkipWithError("pipe failed");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      std::uint16_t port = 0;
      if (::read(to_child[0], &port, sizeof port) != sizeof port) ::_exit(1);
      {
        Runtime rt(2);
        std::vector<http::WebSocket> held;
        const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/acp";
        for (int i = 0; i < kConnections; ++i) {
          auto ws = rt.block_on(open_ws(url, {}));
          rt.block_on(ws.send_text(kInitialize));
          (void)rt.block_on(ws.receive());
          held.push_back(std::move(ws));
        }
        const char ready = 'r';
        if (::write(from_child[1], &ready, 1) != 1) ::_exit(1);
        char stop = 0;
        (void)::read(to_child[0], &stop, 1);
      }
      ::_exit(0);
    }
    Served s(2);
    const auto open_before = acp::ACP_ACTIVE_CONNECTIONS.load();
    const long before = rss_kib();
    const std::uint16_t port = s.server->port();
    if (::write(to_child[1], &port, sizeof port) != sizeof port) state.SkipWithError("write failed");
    char ready = 0;
    if (::read(from_child[0], &ready, 1) != 1) state.SkipWithError("the clients did not connect");
    const long after = rss_kib();
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(5s);
    const double cpu1 = cpu_seconds();
    state.counters["open"] = static_cast<double>(acp::ACP_ACTIVE_CONNECTIONS.load() - open_before);
    state.counters["rss_per_connection_kib"] = static_cast<double>(after - before) / kConnections;
    state.counters["idle_cpu_percent"] = (cpu1 - cpu0) / 5.0 * 100.0;
    const char stop = 's';
    (void)::write(to_child[1], &stop, 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
  }
}
BENCHMARK(BM_AcpIdleConnections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the client's last write of the frame to the end of the connection.
void BM_AcpOversizedFrame(benchmark::State& state) {
  Served s(1);
  Runtime client(1);
  const std::string frame(8388609, ' ');
  const auto parsed_before = acp::detail::parse_frame_calls.load();
  std::vector<double> took_ms;
  for (auto _ : state) {
    auto ws = client.block_on(open_ws(s.url(), {}));
    client.block_on(ws.send_text(frame));
    const auto sent = std::chrono::steady_clock::now();
    try {
      while (client.block_on(ws.receive())) {
      }
    } catch (const http::WebSocketError&) {
    }
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    took_ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  state.counters["parses"] = static_cast<double>(acp::detail::parse_frame_calls.load() - parsed_before);
  std::sort(took_ms.begin(), took_ms.end());
  state.counters["median_ms"] = took_ms[took_ms.size() / 2];
  state.counters["worst_ms"] = took_ms.back();
}
BENCHMARK(BM_AcpOversizedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Frames pushed on the outbound queue and read by the client.
void BM_AcpWriter(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  std::promise<acp::ClientRequestHandle> handed;
  s.endpoint->timings.on_connected = [&](const acp::ClientRequestHandle& h) { handed.set_value(h); };
  asio::io_context io{1};
  BeastWs ws(io);
  run_here(io, beast_open(ws, s.server->port(), "/acp", std::string()));
  const acp::ClientRequestHandle h = handed.get_future().get();
  const std::string frame = acp::JsonRpcNotification{"x", boost::json::value(std::string(160, 'w'))}.to_text();
  constexpr std::size_t kBatch = 10000;
  for (auto _ : state) {
    auto pushing = std::async(std::launch::async, [&] {
      for (std::size_t i = 0; i < kBatch; ++i) h.outgoing->push(frame);
    });
    run_here(io, beast_read_all(ws, kBatch));
    pushing.get();
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  boost::system::error_code ec;
  ws.close(bws::close_code::normal, ec);
}
BENCHMARK(BM_AcpWriter)->Arg(1)->Arg(2)->ArgName("server_threads")->UseRealTime();

void BM_BeastWriter(benchmark::State& state) {
  const std::string frame = acp::JsonRpcNotification{"x", boost::json::value(std::string(160, 'w'))}.to_text();
  BeastFlood flood(frame);
  asio::io_context io{1};
  BeastWs ws(io);
  run_here(io, beast_open(ws, flood.port(), "/", std::string()));
  constexpr std::size_t kBatch = 10000;
  for (auto _ : state) run_here(io, beast_read_all(ws, kBatch));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).socket().close(ec);
}
BENCHMARK(BM_BeastWriter)->UseRealTime();

void BM_AcpKeyDigest(benchmark::State& state) {
  const std::string key = "vrt_unknown";
  for (auto _ : state) {
    benchmark::DoNotOptimize(velmar::base::crypto::sha256_hex(velmar::base::crypto::ByteView(key.data(), key.size())));
  }
}
BENCHMARK(BM_AcpKeyDigest);

void BM_AcpAuthenticate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool known = state.range(1) != 0;
  std::vector<rc::Binding> bindings;
  std::string last_key;
  for (std::size_t i = 0; i < n; ++i) {
    rc::Binding b;
    b.id = std::to_string(i);
    b.label = "b";
    b.state = rc::BindingState::Active;
    b.created_at = std::chrono::system_clock::now();
    last_key = "vrt_key_" + std::to_string(i);
    b.transport_key_sha256 = velmar::base::crypto::sha256_hex(velmar::base::crypto::ByteView(last_key.data(), last_key.size()));
    b.control_key_sha256 = b.transport_key_sha256 + "c";
    bindings.push_back(std::move(b));
  }
  auto store = rc::CredentialStore::with_bindings(std::nullopt, std::nullopt, std::nullopt, std::move(bindings),
                                                  rc::SessionOwners(), rc::StoreOptions{});
  const std::string key = known ? last_key : std::string("vrt_unknown");
  for (auto _ : state) benchmark::DoNotOptimize(store->authenticate(key));
}
BENCHMARK(BM_AcpAuthenticate)->Args({100, 0})->Args({100, 1})->Args({10000, 0})->Args({10000, 1});

}  // namespace

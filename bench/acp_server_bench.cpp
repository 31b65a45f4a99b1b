// The "/acp" endpoint: the frame path in process, the endpoint over loopback,
// the credential store's lookup and the prompt turn.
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
// BM_AcpOversizedFrame: an 8 MiB + 1 frame is never parsed (the client gets
// no answer), and the connection ends within 10 ms of its last byte (measured from the client's
// last write, so the server's reading of what was still in flight counts;
// median and worst of 20).
// BM_AcpWriter/server_threads:{1,2}: 200-byte frames queued to a Beast client
// that reads (300,000/s), against BM_BeastWriter, a bare Beast server writing
// the same frame to the same client as fast as it can.
// BM_AcpAuthenticate: a binding key among N bindings (the last one's, and
// an unknown key; 20 us and 1 ms, no disk write); BM_AcpKeyDigest is the
// SHA-256 the call takes outside the store's lock, so the lock is held for
// the difference.
// Trace off costs nothing: the loopback benchmark refuses to run with
// VELMAR_ACP_TRACE on, and the connection reads it once, so no frame of
// the run is traced.
//
// The turn benchmarks stream agent_message_chunk updates of about 200 bytes
// through the reply writer (handle_reply_with_error), the chunk channel and
// the turn, with an in-process intake in place of the gateway core.
// BM_AcpUpdateParts: the per-update work on its own: the writer's parse of
// the update text, the compact text of the value (what the unified adapter
// writes) and the session/update frame. BM_AcpTurnStreaming: one turn in
// process, 10,000 updates to frames on the outbound queue (items: updates).
// BM_AcpStreamLoopback: 20,000 updates of one turn to a Beast WebSocket
// client on loopback (items: updates; taken_share: the part of the time
// until the writer had taken the last update, the rest being the
// connection's writes). BM_AcpStreamLatency: 3,000 updates at
// one per millisecond, p50/p99/max from the writer call to the frame read by
// the client. BM_AcpTurnRoundTrip/sessions:N: prompts over one connection, N
// sessions in turn, three updates and the final reply each: p50/p99 from the
// prompt sent to its answer read, admit_p50/p99 from the prompt sent to the
// event at the intake (the state probe answers at once).
// BM_AcpFairness: 32 turns on one connection, and one turn on each of 100
// connections, streaming 1,000 updates each at once: the highest over the
// lowest per-turn update rate (worst of three runs). BM_AcpMemory: what
// the process holds per session after 1,000 sessions opened and prompted
// once (session entry, idle sink, operations record), and per turn for
// 1,000 turns held open in process (no frames queued): the growth of the
// resident size once malloc has given back its free pages (session_bytes,
// turn_bytes), beside the heap malloc has handed out and not had back
// (session_heap_bytes, turn_heap_bytes).
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/random.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "gateway/src/adapters/acp_server/auth.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/src/adapters/acp_server/records.hpp"
#include "gateway/src/adapters/acp_server/relay.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/tunnels.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"
#include "gateway/src/adapters/runtime_usage/runtime_usage.hpp"
#include "gateway/src/adapters/session_snapshot/session_snapshot.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"
#include "bench/memory.hpp"
#include "bench/sampling.hpp"

namespace {

namespace acp_ext = velmar::gateway::adapters::acp_server;
namespace cred = velmar::gateway::adapters::runtime_credentials;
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
    auto parsed = acp_ext::parse_frame(kFrame);
    auto& frame = std::get<acp_ext::ParsedFrame>(parsed);
    benchmark::DoNotOptimize(acp_ext::oversized_for_its_kind(kFrame.size(), frame.value));
    const auto request = acp_ext::read_json_rpc_request(std::move(frame.value));
    auto answer = acp_ext::JsonRpcResponse::error(acp_ext::request_id_of(frame), -32601, "Method not found: " + request.method);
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
  std::shared_ptr<acp_ext::AcpEndpoint> endpoint = std::make_shared<acp_ext::AcpEndpoint>();
  std::unique_ptr<http::Server> server;

  explicit Served(std::size_t threads, acp_ext::AcpConfig settings = {}) : rt(threads) {
    endpoint->settings = std::make_shared<const acp_ext::AcpConfig>(std::move(settings));
    endpoint->reply_sinks = acp_ext::new_reply_registry();
    endpoint->tunnels = acp_ext::new_tunnel_registry();
    http::Router router;
    auto e = endpoint;
    router.websocket("/acp", [e](http::ServerRequest req) { return acp_ext::ws_upgrade(e, std::move(req)); });
    http::ServerOptions options;
    options.websocket.max_message_bytes = acp_ext::kWebSocketMessageLimit;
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
      socket.set_option(tcp::no_delay(true));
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
      socket.set_option(tcp::no_delay(true));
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
  // As the server does: with Nagle's algorithm on, a small frame written
  // while an earlier one is unacknowledged waits for the delayed ACK.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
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
  // With the trace off no frame is traced: the connection reads the setting
  // once and passes each frame by.
  if (acp_ext::acp_trace_enabled()) state.SkipWithError("VELMAR_ACP_TRACE is on: the figures would include the trace");
  constexpr std::size_t kBatch = 1000;
  for (auto _ : state) run_here(io, beast_pipeline(ws, kBatch));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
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
  acp_ext::AcpConfig settings;
  std::string bearer;
  if (state.range(0) == 1) {
    settings.auth_key = std::string(64, 'k');
    bearer = *settings.auth_key;
  } else if (state.range(0) == 2) {
    std::vector<cred::Binding> bindings;
    std::string last;
    for (int i = 0; i < 10000; ++i) {
      cred::Binding b;
      b.id = std::to_string(i);
      b.label = "b";
      b.state = cred::BindingState::Active;
      b.created_at = std::chrono::system_clock::now();
      last = "vrt_key_" + std::to_string(i);
      b.transport_key_sha256 = velmar::base::crypto::sha256_hex(velmar::base::crypto::ByteView(last.data(), last.size()));
      b.control_key_sha256 = b.transport_key_sha256 + "c";
      bindings.push_back(std::move(b));
    }
    settings.credentials = cred::CredentialStore::with_bindings(std::nullopt, std::nullopt, std::nullopt,
                                                              std::move(bindings), cred::SessionOwners(), cred::StoreOptions{});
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
    const auto open_before = acp_ext::ACP_ACTIVE_CONNECTIONS.load();
    const long before = velmar::bench::self_rss_kib();
    const std::uint16_t port = s.server->port();
    if (::write(to_child[1], &port, sizeof port) != sizeof port) state.SkipWithError("write failed");
    char ready = 0;
    if (::read(from_child[0], &ready, 1) != 1) state.SkipWithError("the clients did not connect");
    const long after = velmar::bench::self_rss_kib();
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(5s);
    const double cpu1 = cpu_seconds();
    state.counters["open"] = static_cast<double>(acp_ext::ACP_ACTIVE_CONNECTIONS.load() - open_before);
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
  // A frame that is parsed is answered (a parse error for this one); the
  // endpoint closes on its size without an answer.
  std::size_t answers = 0;
  std::vector<double> took_ms;
  for (auto _ : state) {
    auto ws = client.block_on(open_ws(s.url(), {}));
    client.block_on(ws.send_text(frame));
    const auto sent = std::chrono::steady_clock::now();
    try {
      while (client.block_on(ws.receive())) ++answers;
    } catch (const http::WebSocketError&) {
    }
    const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    took_ms.push_back(took);
    state.SetIterationTime(took / 1000.0);
  }
  if (answers != 0) state.SkipWithError("the oversized frame was parsed and answered");
  std::sort(took_ms.begin(), took_ms.end());
  state.counters["median_ms"] = took_ms[took_ms.size() / 2];
  state.counters["worst_ms"] = took_ms.back();
}
BENCHMARK(BM_AcpOversizedFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Frames pushed on the outbound queue and read by the client.
void BM_AcpWriter(benchmark::State& state) {
  Served s(static_cast<std::size_t>(state.range(0)));
  std::promise<acp_ext::ClientRequestHandle> handed;
  s.endpoint->timings.on_connected = [&](const acp_ext::ClientRequestHandle& h) { handed.set_value(h); };
  asio::io_context io{1};
  BeastWs ws(io);
  run_here(io, beast_open(ws, s.server->port(), "/acp", std::string()));
  const acp_ext::ClientRequestHandle h = handed.get_future().get();
  const std::string frame = acp_ext::JsonRpcNotification{"x", boost::json::value(std::string(160, 'w'))}.to_text();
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
  const std::string frame = acp_ext::JsonRpcNotification{"x", boost::json::value(std::string(160, 'w'))}.to_text();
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
  std::vector<cred::Binding> bindings;
  std::string last_key;
  for (std::size_t i = 0; i < n; ++i) {
    cred::Binding b;
    b.id = std::to_string(i);
    b.label = "b";
    b.state = cred::BindingState::Active;
    b.created_at = std::chrono::system_clock::now();
    last_key = "vrt_key_" + std::to_string(i);
    b.transport_key_sha256 = velmar::base::crypto::sha256_hex(velmar::base::crypto::ByteView(last_key.data(), last_key.size()));
    b.control_key_sha256 = b.transport_key_sha256 + "c";
    bindings.push_back(std::move(b));
  }
  auto store = cred::CredentialStore::with_bindings(std::nullopt, std::nullopt, std::nullopt, std::move(bindings),
                                                  cred::SessionOwners(), cred::StoreOptions{});
  const std::string key = known ? last_key : std::string("vrt_unknown");
  for (auto _ : state) benchmark::DoNotOptimize(store->authenticate(key));
}
BENCHMARK(BM_AcpAuthenticate)->Args({100, 0})->Args({100, 1})->Args({10000, 0})->Args({10000, 1});

namespace asio = boost::asio;
namespace json = boost::json;
namespace lib = velmar::gateway::lib;
namespace schema = velmar::gateway::schema;
using velmar::base::http::WebSocket;
using SteadyClock = std::chrono::steady_clock;

void quiet_logs() {
  velmar::base::log::Options quiet;
  quiet.filter = "velmar=error";
  velmar::base::log::init(quiet);
}

// The heap's bytes in use (the allocator's count, which freed memory held
// for reuse does not blur as it does the RSS).
std::size_t heap_bytes() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

// A gateway state with the session services and a state probe that answers
// "idle" at once.
std::shared_ptr<lib::AppState> bench_state(std::shared_ptr<acp_ext::ReplyRegistry> registry,
                                           boost::asio::any_io_executor executor) {
  auto app = std::make_shared<lib::AppState>();
  app->event_tx = std::make_shared<velmar::base::async::BroadcastChannel<std::string>>(lib::kEventCapacity);
  app->session_operations = lib::SessionOperations::create();
  app->session_requests = std::make_shared<lib::SessionRequests>();
  app->automation = std::make_shared<lib::SessionAutomation>(std::move(executor), velmar::base::time::real_clock());
  app->reply_sinks = std::move(registry);
  app->session_state_hook = [](std::string) -> asio::awaitable<json::object> { co_return json::object{{"state", "idle"}}; };
  return app;
}

// An agent_message_chunk update of about 200 bytes whose text starts with `lead`.
std::string update_text(std::string_view lead) {
  static constexpr std::string_view kWords = "the quick brown fox jumps over the lazy dog ";
  std::string text(lead);
  while (text.size() < 125) text += kWords.substr(0, std::min(kWords.size(), 125 - text.size()));
  json::object content{{"type", "text"}, {"text", text}};
  json::object u{{"sessionUpdate", "agent_message_chunk"}, {"content", std::move(content)}};
  return json::serialize(u);
}

const std::vector<std::string>& ten_updates() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 10; ++i) v.push_back(update_text("word" + std::to_string(i) + " "));
    return v;
  }();
  return texts;
}

// The intake's reply to a prompt event, through the reply writer as the
// unified adapter hands it over.
asio::awaitable<void> write_reply(std::shared_ptr<const lib::AppState> app, const json::value& event, std::string command,
                                  std::string text) {
  schema::GatewayReply r;
  r.platform = "acp";
  r.reply_to = std::string(event.at("event_id").as_string());
  r.channel.id = std::string(event.at("channel").at("id").as_string());
  r.command = std::move(command);
  r.content.text = std::move(text);
  co_await acp_ext::handle_reply_with_error(std::move(app), r, std::nullopt);
}

// The final reply; shorter than what was streamed, so it adds no frame.
constexpr const char* kFinal = "done";

// ---- in process ----

void BM_AcpUpdateParts(benchmark::State& state) {
  const std::string text = update_text("word ");
  const auto value = json::parse(text);
  const std::string session = "sess_" + velmar::base::crypto::uuid_v4();
  switch (state.range(0)) {
    case 0:
      state.SetLabel("writer's parse");
      for (auto _ : state) benchmark::DoNotOptimize(acp_ext::parse_json(text));
      break;
    case 1:
      state.SetLabel("compact text of the value");
      for (auto _ : state) benchmark::DoNotOptimize(json::serialize(value));
      break;
    default:
      state.SetLabel("session/update frame");
      for (auto _ : state) benchmark::DoNotOptimize(acp_ext::session_update_text(session, value));
      break;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_AcpUpdateParts)->ArgName("part")->DenseRange(0, 2);

// The intake's side of one in-process turn: the event, `n` updates, the final reply.
asio::awaitable<void> feed_turn(std::shared_ptr<lib::AppState> app,
                                velmar::base::async::BroadcastReceiver<std::string>* rx, std::size_t n) {
  auto got = co_await rx->receive();
  const auto event = json::parse(std::get<std::string>(got));
  const auto& texts = ten_updates();
  for (std::size_t i = 0; i < n; ++i) co_await write_reply(app, event, "agent_update", texts[i % texts.size()]);
  co_await write_reply(app, event, "send_message", kFinal);
}

asio::awaitable<void> one_turn(std::shared_ptr<lib::AppState> app, acp_ext::PromptTurn turn,
                               velmar::base::async::BroadcastReceiver<std::string>* rx, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, acp_ext::handle_session_prompt(std::move(turn)), asio::deferred),
      asio::co_spawn(ex, feed_turn(std::move(app), rx, n), asio::deferred));
  auto [order, turn_error, feed_error] =
      co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (turn_error) std::rethrow_exception(turn_error);
  if (feed_error) std::rethrow_exception(feed_error);
}

std::string add_session(acp_ext::SessionTable& table) {
  const std::string uuid = velmar::base::crypto::uuid_v4();
  acp_ext::AcpSession record;
  record.channel_id = "acp_" + uuid;
  table.sessions.emplace("sess_" + uuid, std::move(record));
  return "sess_" + uuid;
}

acp_ext::PromptTurn turn_for(std::shared_ptr<lib::AppState> app, std::shared_ptr<acp_ext::SessionTable> table,
                         std::shared_ptr<acp_ext::OutboundQueue> outgoing, const std::string& session, std::int64_t id) {
  acp_ext::PromptTurn turn;
  turn.state = std::move(app);
  turn.session_id = session;
  turn.request_id.value = id;
  turn.table = std::move(table);
  turn.outgoing = std::move(outgoing);
  turn.connection_id = "bench";
  turn.params = json::parse(R"({"sessionId":")" + session + R"(","prompt":[{"type":"text","text":"go"}]})");
  return turn;
}

void BM_AcpTurnStreaming(benchmark::State& state) {
  constexpr std::size_t kUpdates = 10000;
  quiet_logs();
  velmar::base::async::Runtime rt{1};
  auto app = bench_state(acp_ext::new_reply_registry(), rt.executor());
  auto rx = app->event_tx->subscribe();
  auto table = std::make_shared<acp_ext::SessionTable>();
  const std::string session = add_session(*table);
  std::size_t frames = 0;
  for (auto _ : state) {
    auto outgoing = std::make_shared<acp_ext::OutboundQueue>(std::size_t{1} << 30);
    rt.block_on(one_turn(app, turn_for(app, table, outgoing, session, 1), &rx, kUpdates));
    while (auto f = outgoing->try_receive()) {
      ++frames;
      benchmark::DoNotOptimize(f->size());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kUpdates));
  state.counters["frames_per_turn"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AcpTurnStreaming)->Unit(benchmark::kMillisecond);

// ---- over loopback ----

// The "/acp" endpoint on a loopback port, with an in-process intake in place
// of the gateway core: `on_prompt` runs as a task of its own for each prompt
// event. Clients run on the calling thread, inside block_on.
struct LoopbackBroker {
  using OnPrompt = std::function<asio::awaitable<void>(std::shared_ptr<lib::AppState>, json::value)>;
  velmar::base::async::Runtime rt{2};
  std::shared_ptr<acp_ext::ReplyRegistry> registry = acp_ext::new_reply_registry();
  std::shared_ptr<lib::AppState> app = bench_state(registry, rt.executor());
  std::shared_ptr<acp_ext::AcpEndpoint> endpoint = std::make_shared<acp_ext::AcpEndpoint>();
  std::unique_ptr<velmar::base::http::Server> server;

  explicit LoopbackBroker(OnPrompt on_prompt) {
    quiet_logs();
    endpoint->settings = std::make_shared<const acp_ext::AcpConfig>();
    endpoint->reply_sinks = registry;
    endpoint->tunnels = acp_ext::new_tunnel_registry();
    endpoint->app = app;
    velmar::base::async::spawn(rt.executor(), intake(app, app->event_tx->subscribe(), std::move(on_prompt)),
                               "bench intake");
    velmar::base::http::Router router;
    auto ep = endpoint;
    router.websocket("/acp", [ep](velmar::base::http::ServerRequest req) { return acp_ext::ws_upgrade(ep, std::move(req)); });
    velmar::base::http::ServerOptions options;
    options.websocket.max_message_bytes = acp_ext::kWebSocketMessageLimit;
    server = std::make_unique<velmar::base::http::Server>(rt.executor(), std::move(router), options);
    rt.block_on(server->bind(velmar::base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
  }
  ~LoopbackBroker() {
    app->event_tx->close();
    server.reset();
    rt.shutdown();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server->port()) + "/acp"; }

  static asio::awaitable<void> intake(std::shared_ptr<lib::AppState> app,
                                      velmar::base::async::BroadcastReceiver<std::string> rx, OnPrompt on_prompt) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto got = co_await rx.receive();
      if (std::holds_alternative<velmar::base::async::BroadcastClosed>(got)) co_return;
      const auto* text = std::get_if<std::string>(&got);
      if (!text) continue;
      auto event = json::parse(*text);
      if (event.at("event_type") != "message") continue;
      velmar::base::async::spawn(ex, on_prompt(app, std::move(event)), "bench turn");
    }
  }
};

// One client connection.
struct BenchClient {
  WebSocket ws;
  std::int64_t next_id = 1;

  static asio::awaitable<BenchClient> open(std::string url) {
    velmar::base::http::UpgradeRequest req{std::move(url), {}};
    auto ex = co_await asio::this_coro::executor;
    auto ws = co_await velmar::base::http::connect_websocket(ex, std::move(req));
    BenchClient c{std::move(ws)};
    (void)co_await c.call("initialize", R"({"protocolVersion":1})");
    co_return c;
  }
  // Sends a request; its id.
  asio::awaitable<std::int64_t> send(std::string_view method, std::string_view params) {
    const auto id = next_id++;
    std::string frame = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
                        R"(","params":)" + std::string(params) + "}";
    co_await ws.send_text(std::move(frame));
    co_return id;
  }
  // The frames up to the answer of `id`, which is returned; the others go to `other`.
  asio::awaitable<std::string> answer_of(std::int64_t id) {
    const std::function<void(const std::string&)> none;
    co_return co_await answer_of(id, none);
  }
  asio::awaitable<std::string> answer_of(std::int64_t id, const std::function<void(const std::string&)>& other) {
    const std::string needle = R"("id":)" + std::to_string(id) + ",";
    for (;;) {
      auto m = co_await ws.receive();
      if (!m) co_return std::string();
      if (!is_update(m->data) && m->data.find(needle) != std::string::npos) co_return m->data;
      if (other) other(m->data);
    }
  }
  asio::awaitable<std::string> call(std::string_view method, std::string_view params) {
    const auto id = co_await send(method, params);
    co_return co_await answer_of(id);
  }
  asio::awaitable<std::string> new_session() {
    const auto answer = json::parse(co_await call("session/new", R"({"cwd":"/tmp","mcpServers":[]})"));
    co_return std::string(answer.at("result").at("sessionId").as_string());
  }
  asio::awaitable<std::int64_t> prompt(const std::string& session) {
    const std::string params = R"({"sessionId":")" + session + R"(","prompt":[{"type":"text","text":"q"}]})";
    co_return co_await send("session/prompt", params);
  }
  static bool is_update(std::string_view frame) {
    return frame.starts_with(R"({"jsonrpc":"2.0","method":"session/update")");
  }
  static std::string_view session_of(std::string_view frame) {
    constexpr std::string_view key = R"("sessionId":")";
    const auto at = frame.find(key);
    if (at == std::string_view::npos) return {};
    const auto from = at + key.size();
    return frame.substr(from, frame.find('"', from) - from);
  }
};

// Streams `n` updates as fast as the writer takes them, then the final
// reply; notes when the last one was taken.
asio::awaitable<void> stream_updates(std::shared_ptr<lib::AppState> app, json::value event, std::size_t n,
                                     std::shared_ptr<std::atomic<std::int64_t>> taken_ns) {
  const auto& texts = ten_updates();
  for (std::size_t i = 0; i < n; ++i) co_await write_reply(app, event, "agent_update", texts[i % texts.size()]);
  co_await write_reply(app, event, "send_message", kFinal);
  taken_ns->store(steady_ns());
}

void BM_AcpStreamLoopback(benchmark::State& state) {
  constexpr std::size_t kUpdates = 20000;
  auto taken = std::make_shared<std::atomic<std::int64_t>>(0);
  LoopbackBroker broker(
      [taken](auto app, json::value e) { return stream_updates(std::move(app), std::move(e), kUpdates, taken); });
  velmar::base::async::Runtime client_rt{1};
  auto client = client_rt.block_on(BenchClient::open(broker.url()));
  const auto session = client_rt.block_on(client.new_session());
  double taken_share = 0;
  for (auto _ : state) {
    std::size_t updates = 0;
    const auto start = steady_ns();
    const auto answer = client_rt.block_on([](BenchClient& c, const std::string& s, std::size_t& n) -> asio::awaitable<std::string> {
      const std::function<void(const std::string&)> count = [&n](const std::string& f) { n += BenchClient::is_update(f); };
      const auto id = co_await c.prompt(s);
      co_return co_await c.answer_of(id, count);
    }(client, session, updates));
    if (updates != kUpdates || answer.find("end_turn") == std::string::npos) {
      state.SkipWithError("the turn lost updates or did not end with end_turn");
      break;
    }
    taken_share += static_cast<double>(taken->load() - start) / static_cast<double>(steady_ns() - start);
  }
  client_rt.block_on(client.ws.close());
  state.counters["taken_share"] = taken_share / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kUpdates));
}
BENCHMARK(BM_AcpStreamLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams `n` updates at one per millisecond, each stamped with the time of
// its writer call.
asio::awaitable<void> paced_updates(std::shared_ptr<lib::AppState> app, json::value event, std::size_t n) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto start = SteadyClock::now();
  for (std::size_t i = 0; i < n; ++i) {
    timer.expires_at(start + std::chrono::milliseconds(i));
    co_await timer.async_wait(asio::use_awaitable);
    co_await write_reply(app, event, "agent_update", update_text("t=" + std::to_string(steady_ns()) + " "));
  }
  co_await write_reply(app, event, "send_message", kFinal);
}

void BM_AcpStreamLatency(benchmark::State& state) {
  constexpr std::size_t kUpdates = 3000;
  LoopbackBroker broker([](auto app, json::value e) { return paced_updates(std::move(app), std::move(e), kUpdates); });
  velmar::base::async::Runtime client_rt{1};
  auto client = client_rt.block_on(BenchClient::open(broker.url()));
  const auto session = client_rt.block_on(client.new_session());
  std::vector<double> us;
  for (auto _ : state) {
    (void)client_rt.block_on([](BenchClient& c, const std::string& s, std::vector<double>& out) -> asio::awaitable<std::string> {
      const std::function<void(const std::string&)> stamp = [&out](const std::string& f) {
        const auto now = steady_ns();
        const auto at = f.find("t=");
        if (!BenchClient::is_update(f) || at == std::string::npos) return;
        out.push_back(static_cast<double>(now - std::stoll(f.substr(at + 2, 20))) / 1000.0);
      };
      const auto id = co_await c.prompt(s);
      co_return co_await c.answer_of(id, stamp);
    }(client, session, us));
  }
  client_rt.block_on(client.ws.close());
  if (us.size() != kUpdates * static_cast<std::size_t>(state.iterations())) state.SkipWithError("updates were lost");
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
  state.counters["max_us"] = us.empty() ? 0 : us.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(us.size()));
}
BENCHMARK(BM_AcpStreamLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Three updates and the final reply at once; notes when the event arrived.
asio::awaitable<void> answer_at_once(std::shared_ptr<lib::AppState> app, json::value event,
                                     std::shared_ptr<std::atomic<std::int64_t>> seen_ns) {
  seen_ns->store(steady_ns());
  for (const char* piece : {"The ", "answer ", "is 42."}) co_await write_reply(app, event, "agent_update", update_text(piece));
  co_await write_reply(app, event, "send_message", kFinal);
}

void BM_AcpTurnRoundTrip(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  auto seen = std::make_shared<std::atomic<std::int64_t>>(0);
  LoopbackBroker broker([seen](auto app, json::value e) { return answer_at_once(std::move(app), std::move(e), seen); });
  velmar::base::async::Runtime client_rt{1};
  auto client = client_rt.block_on(BenchClient::open(broker.url()));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < sessions; ++i) ids.push_back(client_rt.block_on(client.new_session()));
  std::vector<double> turn_us;
  std::vector<double> admit_us;
  std::size_t n = 0;
  for (auto _ : state) {
    const auto& sid = ids[n++ % ids.size()];
    const auto start = steady_ns();
    const auto answer = client_rt.block_on([](BenchClient& c, const std::string& s) -> asio::awaitable<std::string> {
      const auto id = co_await c.prompt(s);
      co_return co_await c.answer_of(id);
    }(client, sid));
    turn_us.push_back(static_cast<double>(steady_ns() - start) / 1000.0);
    admit_us.push_back(static_cast<double>(seen->load() - start) / 1000.0);
    if (answer.find("end_turn") == std::string::npos) {
      state.SkipWithError("a prompt was not answered end_turn");
      break;
    }
  }
  client_rt.block_on(client.ws.close());
  state.counters["p50_us"] = percentile(turn_us, 0.50);
  state.counters["p99_us"] = percentile(turn_us, 0.99);
  state.counters["admit_p50_us"] = percentile(admit_us, 0.50);
  state.counters["admit_p99_us"] = percentile(admit_us, 0.99);
}
BENCHMARK(BM_AcpTurnRoundTrip)->ArgName("sessions")->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Holds the prompt events until `expected` have come, then streams `n`
// updates to each, every turn yielding after each update.
struct Barrier {
  std::mutex mu;
  std::vector<json::value> events;
  std::size_t expected = 0;
};

asio::awaitable<void> fair_updates(std::shared_ptr<lib::AppState> app, json::value event, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  const auto& texts = ten_updates();
  for (std::size_t i = 0; i < n; ++i) {
    co_await write_reply(app, event, "agent_update", texts[i % texts.size()]);
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_await write_reply(app, event, "send_message", kFinal);
}

asio::awaitable<void> at_barrier(std::shared_ptr<lib::AppState> app, json::value event, std::shared_ptr<Barrier> b,
                                 std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<json::value> all;
  {
    std::lock_guard lock(b->mu);
    b->events.push_back(std::move(event));
    if (b->events.size() < b->expected) co_return;
    all.swap(b->events);
  }
  for (auto& e : all) velmar::base::async::spawn(ex, fair_updates(app, std::move(e), n), "bench fair turn");
}

// Per connection: prompts every session, then reads until each has its
// answer, noting each turn's update count and first and last arrival.
struct TurnSeen {
  std::size_t updates = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

asio::awaitable<void> prompt_all(BenchClient* c, const std::vector<std::string>* sessions,
                                 std::map<std::string, TurnSeen>* seen) {
  for (const auto& s : *sessions) (void)co_await c->prompt(s);
  std::size_t answers = 0;
  while (answers < sessions->size()) {
    auto m = co_await c->ws.receive();
    if (!m) co_return;
    if (!BenchClient::is_update(m->data)) {
      ++answers;
      continue;
    }
    auto& t = (*seen)[std::string(BenchClient::session_of(m->data))];
    const auto now = steady_ns();
    if (t.updates++ == 0) t.first = now;
    t.last = now;
  }
}

void BM_AcpFairness(benchmark::State& state) {
  constexpr std::size_t kUpdates = 1000;
  const auto turns = static_cast<std::size_t>(state.range(0));
  const auto connections = static_cast<std::size_t>(state.range(1));
  auto barrier = std::make_shared<Barrier>();
  barrier->expected = turns * connections;
  LoopbackBroker broker(
      [barrier](auto app, json::value e) { return at_barrier(std::move(app), std::move(e), barrier, kUpdates); });
  velmar::base::async::Runtime client_rt{1};
  std::vector<BenchClient> clients;
  std::vector<std::vector<std::string>> sessions(connections);
  for (std::size_t c = 0; c < connections; ++c) {
    clients.push_back(client_rt.block_on(BenchClient::open(broker.url())));
    for (std::size_t t = 0; t < turns; ++t) sessions[c].push_back(client_rt.block_on(clients[c].new_session()));
  }
  double worst = 0;
  double slowest = std::numeric_limits<double>::max();
  for (auto _ : state) {
    std::vector<std::map<std::string, TurnSeen>> seen(connections);
    client_rt.block_on([](std::vector<BenchClient>& cs, std::vector<std::vector<std::string>>& ss,
                          std::vector<std::map<std::string, TurnSeen>>& out) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      using Op = decltype(asio::co_spawn(ex, prompt_all(nullptr, nullptr, nullptr), asio::deferred));
      std::vector<Op> ops;
      for (std::size_t i = 0; i < cs.size(); ++i) ops.push_back(asio::co_spawn(ex, prompt_all(&cs[i], &ss[i], &out[i]), asio::deferred));
      (void)co_await asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }(clients, sessions, seen));
    std::vector<double> rates;
    for (const auto& per_connection : seen) {
      for (const auto& [session, t] : per_connection) {
        if (t.updates != kUpdates || t.last <= t.first) continue;
        rates.push_back(static_cast<double>(t.updates - 1) * 1e9 / static_cast<double>(t.last - t.first));
      }
    }
    if (rates.size() != turns * connections) {
      state.SkipWithError("a turn lost updates");
      break;
    }
    const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
    worst = std::max(worst, *hi / *lo);
    slowest = std::min(slowest, *lo);
  }
  for (auto& c : clients) client_rt.block_on(c.ws.close());
  state.counters["max_over_min"] = worst;
  state.counters["slowest_per_s"] = slowest;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * turns * connections * kUpdates));
}
BENCHMARK(BM_AcpFairness)
    ->ArgNames({"turns", "connections"})
    ->Args({32, 1})
    ->Args({1, 100})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Answers every prompt at once.
asio::awaitable<void> answer_done(std::shared_ptr<lib::AppState> app, json::value event) {
  co_await write_reply(app, event, "send_message", kFinal);
}

// The resident size once malloc has given back the free pages of every
// arena: what the process holds, not what it once touched.
std::size_t held_rss_bytes() {
  malloc_trim(0);
  return velmar::bench::self_rss_bytes();
}

// Memory: 1,000 sessions opened and prompted once over one connection (each
// leaves a session entry, an idle sink and an operations record), then 1,000
// turns held open in process.
void BM_AcpMemory(benchmark::State& state) {
  constexpr std::size_t kSessions = 1000;
  for (auto _ : state) {
    LoopbackBroker broker([](auto app, json::value e) { return answer_done(std::move(app), std::move(e)); });
    velmar::base::async::Runtime client_rt{1};
    auto open_and_prompt = [&](BenchClient& on, std::size_t n) {
      client_rt.block_on([](BenchClient& c, std::size_t count) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < count; ++i) {
          const auto session = co_await c.new_session();
          const auto id = co_await c.prompt(session);
          (void)co_await c.answer_of(id);
        }
      }(on, n));
    };
    {
      // Warm-up on a connection of its own: the measured one opens as many
      // sessions as a connection may hold.
      auto warm = client_rt.block_on(BenchClient::open(broker.url()));
      open_and_prompt(warm, 50);
      client_rt.block_on(warm.ws.close());
    }
    auto client = client_rt.block_on(BenchClient::open(broker.url()));
    const auto rss_before = held_rss_bytes();
    const auto heap_before = heap_bytes();
    open_and_prompt(client, kSessions);
    const auto rss_sessions = held_rss_bytes();
    const auto heap_sessions = heap_bytes();

    // Held turns, in process: the intake keeps each event's channel and id only.
    velmar::base::async::Runtime rt{1};
    auto app = bench_state(acp_ext::new_reply_registry(), rt.executor());
    auto table = std::make_shared<acp_ext::SessionTable>();
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < kSessions; ++i) ids.push_back(add_session(*table));
    auto outgoing = std::make_shared<acp_ext::OutboundQueue>(std::size_t{1} << 30);
    auto ended = std::make_shared<velmar::base::async::Watch<std::size_t>>(0);
    auto rx = app->event_tx->subscribe();
    const auto rss_turns_before = held_rss_bytes();
    const auto heap_turns_before = heap_bytes();
    for (std::size_t i = 0; i < kSessions; ++i) {
      auto turn = turn_for(app, table, outgoing, ids[i], static_cast<std::int64_t>(i));
      velmar::base::async::spawn(rt.executor(), [](acp_ext::PromptTurn t, std::shared_ptr<velmar::base::async::Watch<std::size_t>> e) -> asio::awaitable<void> {
        co_await acp_ext::handle_session_prompt(std::move(t));
        e->send(e->get() + 1);  // one worker: no race
      }(std::move(turn), ended), "bench held turn");
    }
    std::vector<json::value> held;
    std::size_t rss_turns = 0;
    std::size_t heap_turns = 0;
    rt.block_on([](velmar::base::async::BroadcastReceiver<std::string>& r, std::vector<json::value>& out, std::size_t n,
                   std::size_t& rss, std::size_t& heap) -> asio::awaitable<void> {
      std::vector<std::pair<std::string, std::string>> keys;
      keys.reserve(n);
      while (keys.size() < n) {
        auto got = co_await r.receive();
        const auto* text = std::get_if<std::string>(&got);
        if (!text) co_return;
        const auto e = json::parse(*text);
        keys.emplace_back(e.at("event_id").as_string(), e.at("channel").at("id").as_string());
      }
      rss = held_rss_bytes();
      heap = heap_bytes();
      for (auto& [event_id, channel] : keys) {
        json::object e;
        e["event_id"] = event_id;
        e["channel"] = json::object{{"id", channel}};
        out.emplace_back(std::move(e));
      }
    }(rx, held, kSessions, rss_turns, heap_turns));
    for (const auto& e : held) rt.block_on(write_reply(app, e, "send_message", kFinal));
    rt.block_on([](std::shared_ptr<velmar::base::async::Watch<std::size_t>> e, std::size_t n) -> asio::awaitable<void> {
      auto watch = e->subscribe();
      while (watch.get() < n) {
        if (!co_await watch.changed()) co_return;
      }
    }(ended, kSessions));
    client_rt.block_on(client.ws.close());

    const auto per = [](std::size_t a, std::size_t b, std::size_t n) {
      return b > a ? static_cast<double>(b - a) / static_cast<double>(n) : 0.0;
    };
    state.counters["rss_before_kib"] = static_cast<double>(rss_before) / 1024.0;
    state.counters["rss_sessions_kib"] = static_cast<double>(rss_sessions) / 1024.0;
    state.counters["rss_turns_kib"] = static_cast<double>(rss_turns) / 1024.0;
    state.counters["session_bytes"] = per(rss_before, rss_sessions, kSessions);
    state.counters["session_heap_bytes"] = per(heap_before, heap_sessions, kSessions);
    state.counters["turn_bytes"] = per(rss_turns_before, rss_turns, kSessions);
    state.counters["turn_heap_bytes"] = per(heap_turns_before, heap_turns, kSessions);
  }
}
BENCHMARK(BM_AcpMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the broker's requests to the client: permission relay and tunnels ----
//
// A Beast client on its own thread answers every request of the broker at
// once: "mcp/connect" with a connection id, "initialize" with the requested
// version, "session/request_permission" with its first option, anything else
// with {}.
// BM_AcpRelayRoundTrip: request_permission from a task on the runtime to
// that client and back (p50/p99 counters; 300 us at p99). Its yardstick in
// the same run (p50_bare_us, p99_bare_us): a bare Beast server on one thread
// sending the same request to the same client and reading its answer.
// BM_AcpTunnelCalls: TunnelHandle::mcp_message with 16 calls in flight on one
// connection (items: calls; 30,000/s), p50 counter; its yardstick in the same
// run (bare_calls_per_s, p50_bare_us): the bare Beast server keeping 16 of
// the same "mcp/message" requests in flight to the same client.
// BM_AcpTunnelEstablish: 8 session/new with 8 declarations each, until all
// 64 tunnels are registered (100 ms).
// BM_AcpTunnelRegistry/{resolve,names}: resolve_by_name and
// attached_server_names with 1,000 tunnels registered (the lock is held for
// the whole call, so that is its hold time).
// BM_AcpTunnelMemory: heap held per tunnel with 1,000 registered and per relay
// with 100 waiting on a client that does not answer (4 KiB and 8 KiB each),
// and the process's RSS with all of them.

struct AnsweringClient {
  asio::io_context io{1};
  BeastWs ws{io};
  std::thread thread;
  std::atomic<bool> answer{true};
  std::mutex mu;
  std::vector<std::string> opened;  // session ids

  static asio::awaitable<void> serve(AnsweringClient* c) {
    beast::flat_buffer buffer;
    try {
      for (;;) {
        co_await c->ws.async_read(buffer, asio::use_awaitable);
        auto frame = boost::json::parse(beast::buffers_to_string(buffer.data()));
        buffer.consume(buffer.size());
        auto& o = frame.as_object();
        if (!o.contains("method")) {
          // The answers of session/new, in order.
          const auto* result = o.if_contains("result");
          if (result && result->is_object() && result->as_object().contains("sessionId")) {
            std::lock_guard lock(c->mu);
            c->opened.emplace_back(result->at("sessionId").as_string());
          }
          continue;
        }
        if (!o.contains("id") || !c->answer.load()) continue;
        boost::json::object reply{{"jsonrpc", "2.0"}, {"id", o.at("id")}};
        const auto& method = o.at("method");
        if (method == "mcp/connect") {
          reply["result"] = boost::json::object{{"connectionId", "c" + std::to_string(o.at("id").as_int64())}};
        } else if (method == "mcp/message" && o.at("params").at("method") == "initialize") {
          reply["result"] = boost::json::object{{"protocolVersion", "2025-06-18"}};
        } else if (method == "session/request_permission") {
          const auto& first = o.at("params").at("options").at(0).at("optionId");
          reply["result"] = boost::json::object{
              {"outcome", boost::json::object{{"outcome", "selected"}, {"optionId", first}}}};
        } else {
          reply["result"] = boost::json::object();
        }
        co_await c->ws.async_write(asio::buffer(boost::json::serialize(reply)), asio::use_awaitable);
      }
    } catch (const std::exception&) {
    }
  }
  // Connects, initializes and opens `sessions` sessions (with the relay, and
  // `declared` "acp" servers each); then answers on its own thread.
  std::vector<std::string> start(std::uint16_t port, std::size_t sessions, std::size_t declared) {
    run_here(io, beast_open(ws, port, "/acp", std::string()));
    run_here(io, [](BeastWs& w, std::size_t n, std::size_t k) -> asio::awaitable<void> {
      co_await w.async_write(asio::buffer(kInitialize), asio::use_awaitable);
      for (std::size_t s = 0; s < n; ++s) {
        boost::json::array servers;
        for (std::size_t i = 0; i < k; ++i) {
          const std::string id = "s" + std::to_string(s) + "-" + std::to_string(i);
          servers.push_back(boost::json::object{{"type", "acp"}, {"id", id}, {"name", id}});
        }
        boost::json::object params{{"cwd", "/tmp"},
                                   {"mcpServers", std::move(servers)},
                                   {"_meta", boost::json::object{{"velmar-ext/permissionPolicy", "relay"}}}};
        boost::json::object req{{"jsonrpc", "2.0"}, {"id", 100 + s}, {"method", "session/new"}, {"params", params}};
        co_await w.async_write(asio::buffer(boost::json::serialize(req)), asio::use_awaitable);
      }
    }(ws, sessions, declared));
    asio::co_spawn(io, serve(this), asio::detached);
    thread = std::thread([this] {
      io.restart();
      io.run();
    });
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (opened.size() >= sessions) return opened;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ~AnsweringClient() {
    asio::post(io, [this] {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    });
    if (thread.joinable()) thread.join();
  }
};

// The yardstick of the broker's requests: Beast alone on one thread, keeping
// `in_flight` requests made by `frame_of(id)` outstanding to an
// AnsweringClient until `total` are answered. Each answer's time from its
// request written, in microseconds, and the wall time of the whole run.
struct BareAsked {
  std::vector<double> us;
  double seconds = 0;
};

asio::awaitable<void> ask_all(BeastWs& ws, std::size_t in_flight, std::size_t total,
                              const std::function<std::string(std::size_t)>& frame_of, BareAsked& out) {
  beast::flat_buffer buffer;
  co_await ws.async_read(buffer, asio::use_awaitable);  // the client's initialize
  buffer.consume(buffer.size());
  ws.text(true);
  std::vector<std::chrono::steady_clock::time_point> sent(total);
  std::size_t next = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (; next < std::min(in_flight, total); ++next) {
    const std::string frame = frame_of(next);
    sent[next] = std::chrono::steady_clock::now();
    co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
  }
  for (std::size_t answered = 0; answered < total; ++answered) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto id = boost::json::parse(beast::buffers_to_string(buffer.data())).at("id").to_number<std::size_t>();
    buffer.consume(buffer.size());
    out.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent.at(id)).count());
    if (next < total) {
      const std::string frame = frame_of(next);
      sent[next] = std::chrono::steady_clock::now();
      co_await ws.async_write(asio::buffer(frame), asio::use_awaitable);
      ++next;
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

BareAsked bare_requests(std::size_t in_flight, std::size_t total, const std::function<std::string(std::size_t)>& frame_of) {
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  BeastWs ws(io);
  const auto port = acceptor.local_endpoint().port();
  AnsweringClient client;
  std::thread connecting([&client, port] { client.start(port, 0, 0); });
  run_here(io, [](tcp::acceptor& a, BeastWs& w) -> asio::awaitable<void> {
    auto socket = co_await a.async_accept(asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    beast::get_lowest_layer(w).socket() = std::move(socket);
    co_await w.async_accept(asio::use_awaitable);
  }(acceptor, ws));
  connecting.join();
  BareAsked out;
  run_here(io, ask_all(ws, in_flight, total, frame_of, out));
  return out;
}

std::string permission_frame(std::size_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/request_permission","params":{"sessionId":"sess_123e4567-e89b-12d3-a456-426614174000","options":[{"optionId":"allow","kind":"allow_once","name":"Allow"}]}})";
}

std::string tunnel_frame(std::size_t id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"mcp/message","params":{"connectionId":"c1","method":"tools/call"}})";
}

std::size_t registered_tunnels(const acp_ext::TunnelRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return registry.tunnels.size();
}

void BM_AcpRelayRoundTrip(benchmark::State& state) {
  Served s(2);
  AnsweringClient client;
  const auto sessions = client.start(s.server->port(), 1, 0);
  const std::string channel = "acp_" + sessions.at(0).substr(5);
  auto ops = velmar::gateway::lib::SessionOperations::create();
  const auto params = boost::json::parse(R"({"sessionId":"agent","options":[{"optionId":"allow","kind":"allow_once","name":"Allow"}]})");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = s.rt.block_on([](std::shared_ptr<acp_ext::ReplyRegistry> r, std::shared_ptr<velmar::gateway::lib::SessionOperations> o,
                                    std::string ch, boost::json::value p) -> asio::awaitable<velmar::gateway::lib::PermissionOutcome> {
      acp_ext::RelayTimings timings;
      co_return co_await acp_ext::request_permission(std::move(r), std::move(o), std::move(ch), std::move(p), timings);
    }(s.endpoint->reply_sinks, ops, channel, params));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!std::holds_alternative<boost::json::value>(outcome)) state.SkipWithError("the relay failed");
  }
  velmar::bench::percentiles(state, us, "us");
  auto bare = bare_requests(1, us.size(), permission_frame);
  velmar::bench::percentiles(state, bare.us, "bare_us");
}
BENCHMARK(BM_AcpRelayRoundTrip)->UseRealTime()->Iterations(3000);

void BM_AcpTunnelCalls(benchmark::State& state) {
  Served s(2);
  std::promise<acp_ext::ClientRequestHandle> handed;
  s.endpoint->timings.on_connected = [&](const acp_ext::ClientRequestHandle& h) { handed.set_value(h); };
  AnsweringClient client;
  client.start(s.server->port(), 0, 0);
  const acp_ext::ClientRequestHandle h = handed.get_future().get();
  acp_ext::TunnelHandle tunnel;
  tunnel.connection_id = "c1";
  tunnel.outgoing = h.outgoing;
  tunnel.pending = h.pending;
  tunnel.next_request_id = h.next_request_id;
  constexpr std::size_t kInFlight = 16, kPerCaller = 500;
  std::mutex mu;
  std::vector<double> us;
  for (auto _ : state) {
    s.rt.block_on([](const acp_ext::TunnelHandle& t, std::mutex& m, std::vector<double>& out) -> asio::awaitable<void> {
      auto caller = [](const acp_ext::TunnelHandle& t, std::mutex& m, std::vector<double>& out) -> asio::awaitable<void> {
        for (std::size_t i = 0; i < kPerCaller; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          auto r = co_await t.mcp_message("tools/call", std::nullopt, 10);
          const double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
          std::lock_guard lock(m);
          out.push_back(r ? took : -1);
        }
      };
      velmar::base::async::TaskSet callers(co_await asio::this_coro::executor);
      for (std::size_t i = 0; i < kInFlight; ++i) callers.spawn(caller(t, m, out), "tunnel caller");
      co_await callers.join();
    }(tunnel, mu, us));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kInFlight * kPerCaller));
  if (std::find(us.begin(), us.end(), -1.0) != us.end()) state.SkipWithError("a tunnel call failed");
  velmar::bench::percentiles(state, us, "us");
  auto bare = bare_requests(kInFlight, kInFlight * kPerCaller, tunnel_frame);
  state.counters["bare_calls_per_s"] = static_cast<double>(bare.us.size()) / bare.seconds;
  velmar::bench::percentiles(state, bare.us, "bare_us");
}
BENCHMARK(BM_AcpTunnelCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AcpTunnelEstablish(benchmark::State& state) {
  for (auto _ : state) {
    Served s(2);
    AnsweringClient client;
    const auto t0 = std::chrono::steady_clock::now();
    client.start(s.server->port(), 8, 8);
    while (registered_tunnels(*s.endpoint->tunnels) < 64) {
      if (std::chrono::steady_clock::now() - t0 > 10s) {
        state.SkipWithError("not all tunnels registered");
        break;
      }
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_AcpTunnelEstablish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

std::shared_ptr<acp_ext::TunnelRegistry> registry_of(std::size_t channels, std::size_t per_channel) {
  auto registry = acp_ext::new_tunnel_registry();
  auto queue = std::make_shared<acp_ext::OutboundQueue>();
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < per_channel; ++i) {
      acp_ext::TunnelHandle h;
      h.connection_id = "conn-" + std::to_string(c) + "-" + std::to_string(i);
      h.server_name = "server-" + std::to_string(i);
      h.acp_connection_id = "acp_conn_" + std::to_string(c);
      h.outgoing = queue;
      h.pending = std::make_shared<acp_ext::PendingRequests>();
      h.next_request_id = std::make_shared<std::atomic<std::uint64_t>>(1);
      registry->tunnels.emplace(std::pair("acp_" + velmar::base::crypto::uuid_v4(), "id-" + std::to_string(i)),
                                std::move(h));
    }
  }
  return registry;
}

void BM_AcpTunnelRegistry(benchmark::State& state) {
  // 1,000 tunnels: 125 sessions with 8 each.
  auto registry = registry_of(125, 8);
  const std::string channel = registry->tunnels.rbegin()->first.first;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(registry->resolve_by_name(channel, "server-3"));
    } else {
      benchmark::DoNotOptimize(registry->attached_server_names(channel));
    }
  }
}
BENCHMARK(BM_AcpTunnelRegistry)->ArgName("resolve0_names1")->Arg(0)->Arg(1);

void BM_AcpTunnelMemory(benchmark::State& state) {
  for (auto _ : state) {
    // Per item, the heap it holds (RSS moves in pages and with other threads'
    // arenas); the process's RSS once all of them are there.
    const auto before = velmar::bench::heap_in_use_bytes();
    auto registry = registry_of(1000, 1);
    const auto tunnels = velmar::bench::heap_in_use_bytes();
    state.counters["tunnel_bytes"] = static_cast<double>(tunnels - before) / 1000.0;

    Served s(2);
    AnsweringClient client;
    client.answer = false;
    const auto sessions = client.start(s.server->port(), 1, 0);
    const std::string channel = "acp_" + sessions.at(0).substr(5);
    auto ops = velmar::gateway::lib::SessionOperations::create();
    const auto relays_before = velmar::bench::heap_in_use_bytes();
    constexpr int kRelays = 100;
    std::atomic<int> started{0};
    for (int i = 0; i < kRelays; ++i) {
      asio::co_spawn(s.rt.executor(),
                     [](std::shared_ptr<acp_ext::ReplyRegistry> r, std::shared_ptr<velmar::gateway::lib::SessionOperations> o,
                        std::string ch, std::atomic<int>& n) -> asio::awaitable<void> {
                       acp_ext::RelayTimings timings;
                       boost::json::value p = boost::json::parse(R"({"options":[{"optionId":"a"}]})");
                       ++n;
                       (void)co_await acp_ext::request_permission(std::move(r), std::move(o), std::move(ch), std::move(p),
                                                              timings);
                     }(s.endpoint->reply_sinks, ops, channel, started),
                     asio::detached);
    }
    while (acp_ext::relays_in_flight(*s.endpoint->reply_sinks, channel) < kRelays) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    const auto relays_heap = velmar::bench::heap_in_use_bytes();
    state.counters["relay_bytes"] = (static_cast<double>(relays_heap) - static_cast<double>(relays_before)) / kRelays;
    malloc_trim(0);
    state.counters["rss_kib"] = static_cast<double>(velmar::bench::self_rss_kib());
    s.rt.shutdown();
  }
}
BENCHMARK(BM_AcpTunnelMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// ---- runtime state, session snapshots and usage ----
//
// BM_AcpRuntimeState: "_velmar/runtime/state" over loopback with 1,000 pool
// sessions whose state hook takes 50 us; the snapshots are read one after
// another, so the total is about 1,000 x (50 us + one projection).
// BM_AcpSnapshotProject: what the snapshot task pays per session and tick
// for a client with the capability: project and should_publish of an
// unchanged state.
// BM_RuntimeUsageSnapshot: one usage snapshot on the blocking pool
// (yardstick 1 ms).

namespace {

namespace acp_ext = velmar::gateway::adapters::acp_server;
namespace glib = velmar::gateway::lib;
namespace json_ext = boost::json;

const std::string kStateControlKey = "bench-control-key-of-at-least-32-bytes";

asio::awaitable<json_ext::object> slow_state(std::string) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
  co_await t.async_wait(asio::use_awaitable);
  co_return json_ext::object{{"state", "idle"}, {"providerState", "idle"}};
}

asio::awaitable<std::string> state_round_trip(http::WebSocket ws, std::int64_t id) {
  co_await ws.send_text(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"_velmar/runtime/state"})");
  for (;;) {
    auto m = co_await ws.receive();
    if (!m) co_return std::string();
    if (m->is_text() && m->data.find("\"result\"") != std::string::npos) co_return m->data;
  }
}

void BM_AcpRuntimeState(benchmark::State& state) {
  Runtime rt{2};
  auto endpoint = std::make_shared<acp_ext::AcpEndpoint>();
  acp_ext::AcpConfig settings;
  settings.control_key = kStateControlKey;
  endpoint->settings = std::make_shared<const acp_ext::AcpConfig>(std::move(settings));
  endpoint->reply_sinks = acp_ext::new_reply_registry();
  endpoint->tunnels = acp_ext::new_tunnel_registry();
  auto app = std::make_shared<glib::AppState>();
  app->session_operations = glib::SessionOperations::create();
  app->session_requests = std::make_shared<glib::SessionRequests>();
  app->automation = std::make_shared<glib::SessionAutomation>(rt.executor(), velmar::base::time::real_clock());
  app->session_snapshots = std::make_shared<glib::SessionSnapshots>();
  app->reply_sinks = endpoint->reply_sinks;
  std::vector<std::string> channels;
  for (int i = 0; i < 1000; ++i) channels.push_back("acp_" + velmar::base::crypto::uuid_v4());
  app->list_sessions_hook = [channels]() -> asio::awaitable<std::vector<std::string>> { co_return channels; };
  app->session_state_hook = slow_state;
  endpoint->app = app;
  http::Router router;
  router.websocket("/acp", [endpoint](http::ServerRequest req) { return acp_ext::ws_upgrade(endpoint, std::move(req)); });
  http::ServerOptions options;
  options.websocket.max_message_bytes = acp_ext::kWebSocketMessageLimit;
  http::Server server(rt.executor(), std::move(router), options);
  rt.block_on(server.bind(velmar::base::net::parse_listen_address("127.0.0.1:0")));
  server.start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/acp";
  auto ws = rt.block_on([](std::string u) -> asio::awaitable<http::WebSocket> {
    http::UpgradeRequest req{std::move(u), {{"Authorization", "Bearer " + kStateControlKey}}};
    auto s = co_await http::connect_websocket(co_await asio::this_coro::executor, std::move(req));
    co_await s.send_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
    (void)co_await s.receive();
    co_return s;
  }(url));
  std::int64_t id = 10;
  std::size_t sessions = 0;
  for (auto _ : state) {
    const auto answer = rt.block_on(state_round_trip(ws, id++));
    sessions = json_ext::parse(answer).at("result").at("sessions").as_array().size();
  }
  state.counters["sessions"] = static_cast<double>(sessions);
  rt.block_on(ws.close());
}
BENCHMARK(BM_AcpRuntimeState)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcpSnapshotProject(benchmark::State& state) {
  velmar::gateway::adapters::session_snapshot::SessionSnapshots snapshots;
  const auto raw = json_ext::parse(
                       R"({"state":"active","providerState":"active","operation":"prompt","steeringSupported":true,
                          "tools":{"t1":{"name":"read"}},"requests":[],"automation":{"running":false,"pending":[]},
                          "gateway":{"cancelling":false,"configuring":0,"steering":0,"lastOutcome":null,"promptPending":true},
                          "activity":"responding","epoch":"e1"})")
                       .as_object();
  for (auto _ : state) {
    auto s = snapshots.project("acp_bench", raw, true);
    benchmark::DoNotOptimize(snapshots.should_publish("acp_bench", s, "acp_conn_bench"));
  }
}
BENCHMARK(BM_AcpSnapshotProject);

void BM_RuntimeUsageSnapshot(benchmark::State& state) {
  Runtime rt{1};
  std::vector<std::string> disks{"/", "/tmp"};
  for (auto _ : state) {
    auto copy = disks;
    benchmark::DoNotOptimize(rt.block_on(velmar::gateway::adapters::runtime_usage::snapshot(std::move(copy))));
  }
}
BENCHMARK(BM_RuntimeUsageSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

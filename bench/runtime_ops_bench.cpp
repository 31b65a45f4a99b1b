// Runtime operations: terminals, the pending-request store and automatic
// continuation, each beside its yardstick measured in the same run.
//
// - BM_TerminalThroughput/{terminal,bare}: `head -c 100000000 /dev/zero` in
//   a runtime terminal whose consumer acknowledges each frame as soon as it
//   is queued, against a bare read loop on `spawn_pty` running the same
//   command; MB/s of raw bytes (target: at least 50 % of the bare rate). A
//   frame's time (`frame_total_ns`) splits into the bare run's read
//   (`bare_read_ns`), the encoding (`base64_ns`), the notification text
//   (`frame_ns`) and the rest: the acknowledgement's hop back and the task's
//   waits.
// - BM_TerminalOverAcp: the same bytes over "/acp" on loopback to a Beast
//   client (Nagle off) that acknowledges at once, next to the window's bound
//   of 8 × 4096 bytes per round trip (`bound_mb_s`, the round trip measured
//   by the same client with WebSocket pings).
// - BM_KeystrokeEcho/{terminal,bare}: "/input" of one byte to the data frame
//   that carries its echo, against writing the byte to the master and
//   reading the echo (p50_us, p99_us; target: p99 adds at most 100 µs).
// - BM_TerminalStart/{terminal,bare}: "start" to the first data frame (the
//   prompt), the home already made, against `spawn_pty` of `/bin/sh -i` to
//   its first byte (target: at most 3 ms added).
// - BM_RequestsRead and BM_RequestsList /{small,caps}: `handle` calls per
//   second with one session of one wait, and with 4,096 sessions of 256
//   waits (target: at the caps at least 50 % of the small store's rate, and
//   300,000 reads per second on one core in the small store).
// - BM_ObserveUpdates/{observe,parse}: what the reply writer adds for a
//   session under automation (taking what the observation reads out of the
//   parsed update, and the observation) over 1,000,000 updates mixing chunks,
//   tool and task updates, against Boost.JSON's parse of the same texts
//   (target: at most 0.5 times the parse).
// - BM_ContinuationLatency: from the completing update to the continuation's
//   event on `event_tx` (`continuation_ms`), against a user prompt's
//   `handle_session_prompt` call to its event (`prompt_ms`), with fakes;
//   about one poll (250 ms) apart.
// - BM_TerminalMemory/{terminal,bare}: heap growth of 16 live idle terminals
//   against 16 bare `spawn_pty` shells each held by a read loop
//   (`heap_kib_per_shell`; target: at most 128 KiB per terminal above bare).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <signal.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/time/sleep.hpp"
#include "base/async/unbounded_queue.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/http/server.hpp"
#include "base/net/address.hpp"
#include "base/process/pty.hpp"
#include "base/time/clock.hpp"
#include "bench/memory.hpp"
#include "bench/sampling.hpp"
#include "gateway/src/adapters/acp_server/connection.hpp"
#include "gateway/src/adapters/acp_server/connection_context.hpp"
#include "gateway/src/adapters/acp_server/continuation.hpp"
#include "gateway/src/adapters/acp_server/prompt.hpp"
#include "gateway/src/adapters/acp_server/reply_sink.hpp"
#include "gateway/src/adapters/acp_server/settings.hpp"
#include "gateway/src/adapters/runtime_terminal/terminals.hpp"
#include "gateway/src/adapters/session_automation/session_automation.hpp"
#include "gateway/src/adapters/session_operations/session_operations.hpp"
#include "gateway/src/adapters/session_requests/session_requests.hpp"
#include "gateway/src/lib/app_state.hpp"
#include "gateway/src/schema/schema.hpp"

namespace velmar::bench::runtime_ops {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
namespace terminal = gateway::adapters::runtime_terminal;
namespace acp = gateway::adapters::acp_server;
namespace glib = gateway::lib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kZeroBytes = 100000000;
const std::string kStart = "_velmar/runtime/terminal/start";
const std::string kInput = "_velmar/runtime/terminal/input";
const std::string kAck = "_velmar/runtime/terminal/ack";
const std::string kClose = "_velmar/runtime/terminal/close";

double since_ns(Clock::time_point t) { return std::chrono::duration<double, std::nano>(Clock::now() - t).count(); }

// A scratch directory: the terminals' working directory and home base.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmar-ops-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::shared_ptr<terminal::Service> terminal_service(const Scratch& s) {
  terminal::Settings settings;
  settings.cwd = s.dir.string();
  settings.base = s.dir;
  settings.path = "/usr/bin:/bin";
  return std::make_shared<terminal::Service>(std::move(settings));
}

// The yardstick's interactive shell: a bare pty child, no terminal around it.
base::process::Command bare_shell() {
  base::process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-i"};
  cmd.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"HOME", "/tmp"}};
  return cmd;
}

// A measurement in samples: the terminal's with arg 0, its bare yardstick's
// with arg 1 ("bare"); their percentiles in `unit`.
template <class Terminal, class Bare>
void paired_percentiles(benchmark::State& state, std::string_view unit, Terminal terminal, Bare bare) {
  silence_logs();
  Scratch scratch;
  auto service = terminal_service(scratch);
  base::async::Runtime rt{2};
  std::vector<double> samples;
  for (auto _ : state) {
    if (state.range(0) == 1) {
      rt.block_on(bare(samples));
    } else {
      rt.block_on(terminal(service, samples));
    }
  }
  percentiles(state, samples, unit);
}

// Frames into a queue the consumer drains.
class QueueSink final : public terminal::FrameSink {
 public:
  QueueSink() : queue(std::make_shared<base::async::UnboundedQueue<std::string>>()) {}
  bool push(std::string text) override { return queue->send(std::move(text)); }
  std::shared_ptr<base::async::UnboundedQueue<std::string>> queue;
};

// What a consumer reads of a frame notification without parsing it all:
// its type, sequence and the raw size (or bytes) of its data.
struct FrameView {
  bool data = false;
  std::uint64_t sequence = 0;
  std::string_view base64;
};
FrameView view_of(std::string_view text) {
  FrameView v;
  const auto type = text.find(R"("type":")");
  v.data = type != std::string_view::npos && text.substr(type + 8, 4) == "data";
  if (!v.data) return v;
  const auto seq = text.find(R"("sequence":)");
  for (auto i = seq + 11; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v.sequence = v.sequence * 10 + (text[i] - '0');
  const auto data = text.find(R"("data":")") + 8;
  v.base64 = text.substr(data, text.find('"', data) - data);
  return v;
}
std::size_t raw_size(std::string_view base64) {
  std::size_t n = base64.size() / 4 * 3;
  if (base64.ends_with("==")) return n - 2;
  if (base64.ends_with("=")) return n - 1;
  return n;
}

json::value params_of(std::string_view id) {
  json::object p;
  p["terminalId"] = id;
  p["sessionId"] = "bench-session";
  return p;
}
json::value ack_params(std::string_view id, std::uint64_t sequence) {
  auto p = params_of(id);
  p.as_object()["sequence"] = sequence;
  return p;
}
json::value input_params(std::string_view id, std::string_view data) {
  auto p = params_of(id);
  p.as_object()["data"] = data;
  return p;
}

// Starts terminal `id` and waits for its first data frame (the prompt),
// acknowledging it.
asio::awaitable<bool> start_and_prompt(terminal::Terminals& terms, std::string id, std::shared_ptr<QueueSink> sink) {
  auto started = co_await terms.request(kStart, params_of(id), sink);
  if (!std::holds_alternative<json::value>(started)) co_return false;
  auto first = co_await sink->queue->receive();
  if (!first) co_return false;
  const auto v = view_of(*first);
  (void)co_await terms.request(kAck, ack_params(id, v.sequence), sink);
  co_return true;
}

// Reads frames and acknowledges each at once until `want` raw bytes came.
asio::awaitable<std::size_t> consume(terminal::Terminals& terms, std::string id, std::shared_ptr<QueueSink> sink,
                                     std::size_t want) {
  std::size_t got = 0;
  std::size_t frames = 0;
  while (got < want) {
    auto text = co_await sink->queue->receive();
    if (!text) break;
    const auto v = view_of(*text);
    if (!v.data) break;
    got += raw_size(v.base64);
    ++frames;
    (void)co_await terms.request(kAck, ack_params(id, v.sequence), sink);
  }
  co_return frames;
}

asio::awaitable<void> terminal_zeros(benchmark::State& state, std::shared_ptr<terminal::Service> service, double& seconds,
                                     std::size_t& frames) {
  auto terms = terminal::Terminals::create(service);
  auto sink = std::make_shared<QueueSink>();
  if (!co_await start_and_prompt(terms, "zeros", sink)) {
    state.SkipWithError("terminal did not start");
    co_return;
  }
  const auto t0 = Clock::now();
  (void)co_await terms.request(kInput, input_params("zeros", "head -c 100000000 /dev/zero\n"), sink);
  frames += co_await consume(terms, "zeros", sink, kZeroBytes);
  seconds = since_ns(t0) / 1e9;
  (void)co_await terms.request(kClose, params_of("zeros"), sink);
}

asio::awaitable<void> bare_zeros(double& seconds, std::size_t& reads) {
  auto ex = co_await asio::this_coro::executor;
  base::process::Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "head -c 100000000 /dev/zero"};
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  const auto t0 = Clock::now();
  auto pty = base::process::spawn_pty(ex, cmd);
  std::array<char, 4096> buf;
  std::size_t got = 0;
  for (;;) {
    auto [ec, n] = co_await pty.terminal.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got += n;
    reads += n > 0;
    if (ec || got >= kZeroBytes) break;
  }
  seconds = since_ns(t0) / 1e9;
  (void)co_await pty.child.wait();
}

void BM_TerminalThroughput(benchmark::State& state) {
  silence_logs();
  const bool bare = state.range(0) == 1;
  Scratch scratch;
  auto service = terminal_service(scratch);
  base::async::Runtime rt{2};
  double total = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    double seconds = 0;
    if (bare) {
      rt.block_on(bare_zeros(seconds, frames));
    } else {
      rt.block_on(terminal_zeros(state, service, seconds, frames));
    }
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["mb_s"] = static_cast<double>(kZeroBytes) * static_cast<double>(state.iterations()) / total / 1e6;
  state.counters["frames"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
  if (bare) state.counters["bare_read_ns"] = total * 1e9 / static_cast<double>(frames);
  if (!bare) {
    // The split of one 4096-byte frame.
    const std::string raw(terminal::kReadBytes, '\0');
    constexpr int kRounds = 20000;
    auto t = Clock::now();
    std::size_t sink = 0;
    for (int i = 0; i < kRounds; ++i) sink += base::crypto::base64_encode(raw).size();
    state.counters["base64_ns"] = since_ns(t) / kRounds;
    t = Clock::now();
    for (int i = 0; i < kRounds; ++i) sink += terminal::frame_notification("zeros", terminal::data_frame(i, raw)).size();
    state.counters["frame_ns"] = since_ns(t) / kRounds - state.counters["base64_ns"];
    benchmark::DoNotOptimize(sink);
    // A frame's whole time, and the part above a bare read of the same run
    // that is neither the encoding nor the text (the acknowledgement's trip
    // back and the task's waits): `bare_read_ns` comes from the bare run.
    state.counters["frame_total_ns"] = total * 1e9 / static_cast<double>(frames);
  }
  std::ifstream load("/proc/loadavg");
  double one = 0;
  load >> one;
  state.counters["load1"] = one;
}
BENCHMARK(BM_TerminalThroughput)->Arg(0)->Arg(1)->ArgName("bare")->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- over "/acp" ----

struct OpsServed {
  base::async::Runtime rt{1};
  std::shared_ptr<acp::AcpEndpoint> endpoint = std::make_shared<acp::AcpEndpoint>();
  std::unique_ptr<base::http::Server> server;
  explicit OpsServed(acp::AcpConfig settings) {
    endpoint->settings = std::make_shared<const acp::AcpConfig>(std::move(settings));
    endpoint->reply_sinks = acp::new_reply_registry();
    endpoint->tunnels = acp::new_tunnel_registry();
    base::http::Router router;
    auto e = endpoint;
    router.websocket("/acp", [e](base::http::ServerRequest req) { return acp::ws_upgrade(e, std::move(req)); });
    base::http::ServerOptions options;
    options.websocket.max_message_bytes = acp::kWebSocketMessageLimit;
    server = std::make_unique<base::http::Server>(rt.executor(), std::move(router), options);
    rt.block_on(server->bind(base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
  }
};

using OpsWs = beast::websocket::stream<beast::tcp_stream>;
const std::string kOpsKey = "runtime-ops-bench-control-key-of-32-bytes";

asio::awaitable<void> ops_open(OpsWs& ws, std::uint16_t port) {
  using tcp = asio::ip::tcp;
  co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                     asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto decorate = [](beast::websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + kOpsKey);
  };
  ws.set_option(beast::websocket::stream_base::decorator(decorate));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/acp", asio::use_awaitable);
  ws.text(true);
}

std::string ops_request(int id, std::string_view method, json::value params) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["method"] = method;
  o["params"] = std::move(params);
  return json::serialize(o);
}

// Reads until the answer of `id`; frames on the way are dropped.
asio::awaitable<void> ops_answer(OpsWs& ws, int id) {
  beast::flat_buffer buffer;
  const std::string want = R"("id":)" + std::to_string(id) + ",";
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text.find(want) != std::string::npos && text.find(R"("method")") == std::string::npos) co_return;
  }
}

asio::awaitable<void> over_acp(std::uint16_t port, double& seconds, double& rtt_us) {
  OpsWs ws(co_await asio::this_coro::executor);
  co_await ops_open(ws, port);
  int next = 1;
  co_await ws.async_write(asio::buffer(ops_request(next, "initialize", json::parse(R"({"protocolVersion":1})"))),
                          asio::use_awaitable);
  co_await ops_answer(ws, next++);
  // The round trip, by pings: each pong is read on the way to a cheap answer.
  std::vector<double> rtts;
  Clock::time_point pinged;
  ws.control_callback([&](beast::websocket::frame_type kind, beast::string_view) {
    if (kind == beast::websocket::frame_type::pong) rtts.push_back(since_ns(pinged) / 1000.0);
  });
  const beast::websocket::ping_data payload;
  for (int i = 0; i < 200; ++i) {
    pinged = Clock::now();
    co_await ws.async_ping(payload, asio::use_awaitable);
    co_await ws.async_write(asio::buffer(ops_request(next, kAck, ack_params("none", 1))),
                            asio::use_awaitable);
    co_await ops_answer(ws, next++);
  }
  std::sort(rtts.begin(), rtts.end());
  rtt_us = rtts.empty() ? 0 : rtts[rtts.size() / 2];
  ws.control_callback();
  co_await ws.async_write(asio::buffer(ops_request(next, kStart, params_of("wire"))), asio::use_awaitable);
  co_await ops_answer(ws, next++);
  // The command goes at once: the prompt's frame may come before the
  // start's answer, which drops it on the way (later acknowledgements
  // cover it).
  const Clock::time_point t0 = Clock::now();
  co_await ws.async_write(
      asio::buffer(ops_request(next++, kInput, input_params("wire", "head -c 100000000 /dev/zero\n"))),
      asio::use_awaitable);
  beast::flat_buffer buffer;
  std::size_t got = 0;
  while (got < kZeroBytes) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    const auto text = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (text.find("_velmar/runtime/terminal/frame") == std::string::npos) continue;
    const auto v = view_of(text);
    if (!v.data) break;
    got += raw_size(v.base64);
    co_await ws.async_write(asio::buffer(ops_request(next++, kAck, ack_params("wire", v.sequence))),
                            asio::use_awaitable);
  }
  seconds = since_ns(t0) / 1e9;
  co_await ws.async_close(beast::websocket::close_code::normal, asio::use_awaitable);
}

void BM_TerminalOverAcp(benchmark::State& state) {
  silence_logs();
  Scratch scratch;
  acp::AcpConfig settings;
  settings.control_key = kOpsKey;
  settings.terminals = terminal_service(scratch);
  OpsServed served(std::move(settings));
  double total = 0;
  double rtt = 0;
  for (auto _ : state) {
    asio::io_context io{1};
    double seconds = 0;
    auto done = asio::co_spawn(io, over_acp(served.server->port(), seconds, rtt), asio::use_future);
    io.run();
    done.get();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["mb_s"] = static_cast<double>(kZeroBytes) * static_cast<double>(state.iterations()) / total / 1e6;
  state.counters["rtt_us"] = rtt;
  state.counters["bound_mb_s"] = rtt > 0 ? 8.0 * 4096.0 / rtt : 0;
}
BENCHMARK(BM_TerminalOverAcp)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- keystroke echo ----

asio::awaitable<void> terminal_echo(benchmark::State& state, std::shared_ptr<terminal::Service> service,
                                    std::vector<double>& samples, int rounds) {
  auto terms = terminal::Terminals::create(service);
  auto sink = std::make_shared<QueueSink>();
  if (!co_await start_and_prompt(terms, "keys", sink)) {
    state.SkipWithError("terminal did not start");
    co_return;
  }
  for (int i = 0; i < rounds; ++i) {
    const char* key = i % 2 == 0 ? "x" : "\x7f";  // a letter, then its erasure
    const auto t0 = Clock::now();
    (void)co_await terms.request(kInput, input_params("keys", key), sink);
    auto text = co_await sink->queue->receive();
    samples.push_back(since_ns(t0) / 1000.0);
    if (!text) break;
    (void)co_await terms.request(kAck, ack_params("keys", view_of(*text).sequence), sink);
  }
  (void)co_await terms.request(kClose, params_of("keys"), sink);
}

asio::awaitable<void> bare_echo(std::vector<double>& samples, int rounds) {
  auto pty = base::process::spawn_pty(co_await asio::this_coro::executor, bare_shell());
  std::array<char, 4096> buf;
  (void)co_await pty.terminal.async_read_some(asio::buffer(buf), asio::use_awaitable);  // the prompt
  for (int i = 0; i < rounds; ++i) {
    const char key = i % 2 == 0 ? 'x' : '\x7f';
    const auto t0 = Clock::now();
    co_await asio::async_write(pty.terminal, asio::buffer(&key, 1), asio::use_awaitable);
    (void)co_await pty.terminal.async_read_some(asio::buffer(buf), asio::use_awaitable);
    samples.push_back(since_ns(t0) / 1000.0);
  }
  pty.child.signal_group(SIGKILL);
  (void)co_await pty.child.wait();
}

void BM_KeystrokeEcho(benchmark::State& state) {
  paired_percentiles(
      state, "us", [&](auto service, auto& samples) { return terminal_echo(state, service, samples, 2000); },
      [](auto& samples) { return bare_echo(samples, 2000); });
}
BENCHMARK(BM_KeystrokeEcho)->Arg(0)->Arg(1)->ArgName("bare")->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- start ----

asio::awaitable<void> terminal_starts(std::shared_ptr<terminal::Service> service, std::vector<double>& samples,
                                      int rounds) {
  auto terms = terminal::Terminals::create(service);
  for (int i = -1; i < rounds; ++i) {
    auto sink = std::make_shared<QueueSink>();
    const auto t0 = Clock::now();
    (void)co_await terms.request(kStart, params_of("start"), sink);
    auto first = co_await sink->queue->receive();
    if (i >= 0) samples.push_back(since_ns(t0) / 1e6);  // the first start makes the home
    (void)first;
    (void)co_await terms.request(kClose, params_of("start"), sink);
    // The exit frame: the permit is back.
    while (auto more = co_await sink->queue->receive()) {
      if (more->find(R"("type":"exit")") != std::string::npos) break;
    }
  }
}

asio::awaitable<void> bare_starts(std::vector<double>& samples, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  const auto cmd = bare_shell();
  std::array<char, 4096> buf;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    auto pty = base::process::spawn_pty(ex, cmd);
    (void)co_await pty.terminal.async_read_some(asio::buffer(buf), asio::use_awaitable);
    samples.push_back(since_ns(t0) / 1e6);
    pty.child.signal_group(SIGKILL);
    (void)co_await pty.child.wait();
  }
}

void BM_TerminalStart(benchmark::State& state) {
  paired_percentiles(
      state, "ms", [](auto service, auto& samples) { return terminal_starts(service, samples, 50); },
      [](auto& samples) { return bare_starts(samples, 50); });
}
BENCHMARK(BM_TerminalStart)->Arg(0)->Arg(1)->ArgName("bare")->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- SessionRequests::handle ----

json::object register_params(std::string_view id) {
  json::object wait{{"kind", "plan"}, {"userId", "u"}, {"waitId", id}};
  return json::object{{"operation", "register"}, {"userId", "u"}, {"waitId", id}, {"wait", std::move(wait)}};
}

// Store 0: one session of one wait. Store 1: 4,096 sessions of 256 waits
// each. Store 2: the same, but the session called ("acp_0") holds one wait,
// so that a list's own length does not hide what the rest costs.
std::unique_ptr<gateway::adapters::session_requests::SessionRequests> filled_store(int kind) {
  namespace sr = gateway::adapters::session_requests;
  auto store = std::make_unique<sr::SessionRequests>();
  const std::size_t sessions = kind == 0 ? 1 : sr::kMaxSessionsWithWaits;
  for (std::size_t s = 0; s < sessions; ++s) {
    const std::string key = "acp_" + std::to_string(s);
    const std::size_t waits = kind == 0 || (kind == 2 && s == 0) ? 1 : sr::kMaxWaitsPerSession;
    for (std::size_t w = 0; w < waits; ++w) (void)store->handle(key, register_params("w" + std::to_string(w)));
  }
  return store;
}

void requests_rate(benchmark::State& state, std::string_view operation) {
  const int kind = static_cast<int>(state.range(0));
  const auto store = filled_store(kind);
  const json::object params{{"operation", operation}, {"userId", "u"}, {"waitId", "w0"}};
  const std::string key = kind == 1 ? "acp_2048" : "acp_0";
  for (auto _ : state) benchmark::DoNotOptimize(store->handle(key, params));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_RequestsRead(benchmark::State& state) { requests_rate(state, "read"); }
void BM_RequestsList(benchmark::State& state) { requests_rate(state, "list"); }
BENCHMARK(BM_RequestsRead)->Arg(0)->Arg(1)->ArgName("caps");
BENCHMARK(BM_RequestsList)->Arg(0)->Arg(1)->Arg(2)->ArgName("caps");

// ---- observe_runtime_reply ----

// The update texts: chunks, tool updates and task updates with the pool's stamps.
std::vector<std::string> update_texts() {
  const std::string stamp = R"(,"_meta":{"velmar-ext/backgroundTool":false,"velmar-ext/taskEpoch":"ep1","velmar-ext/taskToken":"tok-)";
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i) {
    const auto n = std::to_string(i);
    texts.push_back(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Some streamed words of the answer )" +
                    n + R"( and a few more."}})");
    texts.push_back(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"More text )" + n + R"("}})");
    texts.push_back(R"({"sessionUpdate":"tool_call_update","toolCallId":"t)" + n + R"(","status":"in_progress","title":"Run the build")" +
                    stamp + n + R"("}})");
    texts.push_back(R"({"sessionUpdate":"async_task_state_update","asyncTaskId":"j)" + n + R"(","state":"running")" + stamp + n +
                    R"("}})");
  }
  return texts;
}

void BM_ObserveUpdates(benchmark::State& state) {
  silence_logs();
  const bool parse_only = state.range(0) == 1;
  constexpr std::size_t kUpdates = 1000000;
  const auto texts = update_texts();
  base::async::Runtime rt{1};
  auto app = std::make_shared<glib::AppState>();
  app->automation = std::make_shared<glib::SessionAutomation>(rt.executor(), base::time::real_clock());
  const std::string channel = "acp_bench";
  gateway::adapters::session_automation::Context context{{}, json::parse(R"({"tarkel-ext/runtimeAuthority":2})")};
  (void)app->automation->dispatch(channel, std::nullopt, context, "e1", [] { return std::optional<std::string>(); });
  app->automation->observe_provider_epoch(channel, "ep1");
  std::shared_ptr<const glib::AppState> shared = app;
  std::vector<json::value> parsed;
  for (const auto& t : texts) parsed.push_back(json::parse(t));
  gateway::schema::GatewayReply reply;
  reply.platform = "acp";
  reply.channel.id = channel;
  reply.command = "agent_update";
  reply.reply_to = "e1";
  const gateway::adapters::session_automation::AcceptedReply accepted{channel, "e1"};
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (parse_only) {
      for (std::size_t i = 0; i < kUpdates; ++i) benchmark::DoNotOptimize(json::parse(texts[i % texts.size()]));
    } else {
      for (std::size_t i = 0; i < kUpdates; ++i) {
        // What the writer adds: the enabled check, the read-out and the observation.
        if (!app->automation->enabled(channel)) continue;
        const auto observed = gateway::adapters::session_automation::observed_update(parsed[i % parsed.size()]);
        if (observed) acp::observe_runtime_reply(shared, reply, accepted, *observed);
      }
    }
    const double seconds = since_ns(t0) / 1e9;
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["ns_per_update"] = total * 1e9 / (static_cast<double>(kUpdates) * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ObserveUpdates)->Arg(0)->Arg(1)->ArgName("parse")->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- continuation latency ----

struct LatencyFakes {
  base::async::Runtime rt{2};
  std::shared_ptr<acp::ReplyRegistry> registry = acp::new_reply_registry();
  std::shared_ptr<glib::AppState> app = std::make_shared<glib::AppState>();
  std::shared_ptr<acp::OutboundQueue> client = std::make_shared<acp::OutboundQueue>();
  std::shared_ptr<acp::SessionTable> table = std::make_shared<acp::SessionTable>();
  std::string session = "sess_bench";
  std::string channel = "acp_bench";
  LatencyFakes() {
    app->event_tx = std::make_shared<base::async::BroadcastChannel<std::string>>(glib::kEventCapacity);
    app->session_operations = glib::SessionOperations::create();
    app->session_requests = std::make_shared<glib::SessionRequests>();
    app->automation = std::make_shared<glib::SessionAutomation>(rt.executor(), base::time::real_clock());
    app->reply_sinks = registry;
    app->session_state_hook = [](std::string) -> asio::awaitable<json::object> { co_return json::object{{"state", "idle"}}; };
    acp::AcpSession s;
    s.channel_id = channel;
    s.session_meta = json::parse(R"({"tarkel-ext/runtimeAuthority":2})").as_object();
    table->sessions.emplace(session, std::move(s));
    acp::ReplySink idle;
    idle.session_id = session;
    idle.connection_id = "bench";
    idle.outgoing = client;
    acp::install_reply_sink(*registry, channel, std::move(idle));
  }
  acp::PromptTurn user_turn(std::string text) {
    acp::PromptTurn turn;
    turn.state = app;
    turn.session_id = session;
    turn.request_id = acp_schema_id();
    turn.table = table;
    turn.outgoing = client;
    turn.cancel = std::make_shared<base::async::Watch<std::uint64_t>>(0);
    turn.connection_id = "bench";
    turn.params = json::object{{"sessionId", session},
                               {"prompt", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}}};
    return turn;
  }
  static gateway::adapters::acp_schema::RequestId acp_schema_id() {
    return gateway::adapters::acp_schema::RequestId{json::value(1), {}};
  }
  asio::awaitable<void> reply(std::string event_id, std::string command, std::string text) {
    gateway::schema::GatewayReply r;
    r.platform = "acp";
    r.reply_to = std::move(event_id);
    r.channel.id = channel;
    r.command = std::move(command);
    r.content.text = std::move(text);
    std::shared_ptr<const glib::AppState> shared = app;
    co_await acp::handle_reply_with_error(std::move(shared), r, std::nullopt);
  }
};

std::string event_id_of(const std::string& text) {
  return std::string(json::parse(text).at("event_id").as_string());
}

asio::awaitable<void> latency_rounds(LatencyFakes& f, int rounds, std::vector<double>& prompt_ms,
                                     std::vector<double>& continuation_ms) {
  auto ex = co_await asio::this_coro::executor;
  auto rx = f.app->event_tx->subscribe();
  for (int i = 0; i < rounds; ++i) {
    const std::string job = "job-" + std::to_string(i);
    // A user prompt: the call to its event.
    const auto t0 = Clock::now();
    base::async::spawn(ex, acp::handle_session_prompt(f.user_turn("start " + job)), "bench prompt");
    auto got = co_await rx.receive();
    prompt_ms.push_back(since_ns(t0) / 1e6);
    const auto event = event_id_of(std::get<std::string>(got));
    co_await f.reply(event, "agent_update", R"({"sessionUpdate":"async_task_spawned","asyncTaskId":")" + job + R"("})");
    co_await f.reply(event, "send_message", "started");
    while (f.client->try_receive()) {
    }
    // The completion between turns: to the continuation's event.
    const auto t1 = Clock::now();
    co_await f.reply(event, "agent_update",
                     R"({"sessionUpdate":"async_task_state_update","asyncTaskId":")" + job + R"(","state":"completed"})");
    auto next = co_await rx.receive();
    continuation_ms.push_back(since_ns(t1) / 1e6);
    co_await f.reply(event_id_of(std::get<std::string>(next)), "send_message", "continued");
    // The continuation's task ends once its item is answered.
    for (int w = 0; w < 200 && f.app->automation->snapshot(f.channel).at("running") == true; ++w) {
      co_await base::time::sleep_for(base::time::real_clock(), 5ms);
    }
    co_await base::time::sleep_for(base::time::real_clock(), 300ms);
  }
}

void BM_ContinuationLatency(benchmark::State& state) {
  silence_logs();
  LatencyFakes fakes;
  std::vector<double> prompt_ms;
  std::vector<double> continuation_ms;
  for (auto _ : state) fakes.rt.block_on(latency_rounds(fakes, 10, prompt_ms, continuation_ms));
  std::sort(prompt_ms.begin(), prompt_ms.end());
  std::sort(continuation_ms.begin(), continuation_ms.end());
  state.counters["prompt_ms"] = prompt_ms.empty() ? 0 : prompt_ms[prompt_ms.size() / 2];
  state.counters["continuation_ms"] = continuation_ms.empty() ? 0 : continuation_ms[continuation_ms.size() / 2];
}
BENCHMARK(BM_ContinuationLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- memory ----

asio::awaitable<void> hold_bare(base::process::PtyChild pty, std::shared_ptr<std::atomic<bool>> stop) {
  std::array<char, 4096> buf;
  while (!stop->load()) {
    auto [ec, n] = co_await pty.terminal.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
}

void BM_TerminalMemory(benchmark::State& state) {
  silence_logs();
  const bool bare = state.range(0) == 1;
  Scratch scratch;
  auto service = terminal_service(scratch);
  base::async::Runtime rt{2};
  for (auto _ : state) {
    auto terms = std::make_unique<terminal::Terminals>(terminal::Terminals::create(service));
    std::vector<std::shared_ptr<QueueSink>> sinks;
    std::vector<pid_t> leaders;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The first shell of each kind warms the allocator and the home up.
    const auto before = heap_in_use_bytes();
    for (int i = 0; i < 16; ++i) {
      if (bare) {
        auto pty = rt.block_on([]() -> asio::awaitable<base::process::PtyChild> {
          co_return base::process::spawn_pty(co_await asio::this_coro::executor, bare_shell());
        }());
        leaders.push_back(pty.child.pid());
        base::async::spawn(rt.executor(), hold_bare(std::move(pty), stop), "bench bare shell");
      } else {
        auto sink = std::make_shared<QueueSink>();
        const std::string id = "mem-" + std::to_string(i);
        if (!rt.block_on(start_and_prompt(*terms, id, sink))) state.SkipWithError("terminal did not start");
        sinks.push_back(sink);
      }
    }
    std::this_thread::sleep_for(300ms);
    const auto after = heap_in_use_bytes();
    state.counters["heap_kib_per_shell"] = kib_growth(before, after) / 16.0;
    if (bare) {
      for (const auto pid : leaders) ::kill(-pid, SIGKILL);
      stop->store(true);
    } else {
      terms.reset();
    }
    std::this_thread::sleep_for(500ms);
  }
}
BENCHMARK(BM_TerminalMemory)->Arg(0)->Arg(1)->ArgName("bare")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmar::bench::runtime_ops

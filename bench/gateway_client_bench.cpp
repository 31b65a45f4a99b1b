// The remote gateway client.
// - BM_GatewayWriterSixteenSenders: 16 concurrent senders, each writing reply
//   frames through the connection's one writer lock (the path of every output
//   operation of GatewayAdapter), to a loopback WebSocket served by the
//   project's HTTP server, counted once the peer has read them all.
//   Yardstick: 50,000 frames/s.
// - BM_GatewayRemoteIntakeLatency: run_gateway_adapter against a loopback
//   gateway sending text events at 100 per second over ten conversations, a
//   real router, dispatcher and pool whose agents are in process: from a
//   frame's send on the gateway side to its session/prompt line read by the
//   agent (so the agent's own time is outside). Counters p50_us and p99_us.
//   Yardstick: p99 1 ms.
// - BM_GatewayResponseRoutingDuringStt: while the event worker converts an
//   audio attachment against an in-process speech-to-text server that answers
//   after 2 s, a turn of another conversation sends messages that wait for
//   their responses, each answered at once by the gateway: the time of each
//   such send, response routing included. Counters p50_us, p99_us and
//   samples. Yardstick: p99 5 ms.
// - BM_GatewayConnectionMemory: what a connected idle connection adds
//   (adapter, maps, worker, empty queue; heap_growth_kib, rss_growth_kib;
//   yardstick 64 KiB), then with the worker held by a transcription that does
//   not answer, the growth while the gateway sends 1 MiB frames until the
//   broker stops reading (stalled_heap_growth_mib, stalled_rss_growth_mib,
//   frames_sent; yardstick: the queue's 64 MiB plus the four frames in hand).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/crypto/encoding.hpp"
#include "base/http/client.hpp"
#include "base/http/server.hpp"
#include "base/http/websocket.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "bench/loopback_server.hpp"
#include "bench/memory.hpp"
#include "bench/no_turns.hpp"
#include "core/src/acp/pool.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/dispatch/dispatcher.hpp"
#include "core/src/dispatch/router_target.hpp"
#include "core/src/gateway/client.hpp"
#include "core/src/gateway/connection.hpp"
#include "core/src/gateway/wire.hpp"
#include "core/src/media/media.hpp"
#include "core/src/media/media_ops.hpp"
#include "core/src/trust/trust.hpp"
#include "bench/sampling.hpp"

namespace {

namespace asio = boost::asio;
namespace http = velmar::base::http;
namespace cg = velmar::core::gateway;

// The index goes into reply_to alone, so frames 0 to 1999 differ in length by at most three
// digits. They share one request id, which does no harm here because the benchmark's peer counts
// frames and sends no responses.
std::string typical_reply(int i) {
  cg::GatewayReply r;
  r.reply_to = "evt_" + std::to_string(i);
  r.platform = "telegram";
  r.channel.id = "-1001234567890";
  r.channel.thread_id = "4711";
  r.content.type = "text";
  r.content.text = std::string(180, 'x');
  r.command = "edit_message";
  r.request_id = "req_4f1c2b9e-2a7d-4c55-9d3e-1b2c3d4e5f60";
  return cg::write_gateway_reply(r);
}

// Runs a coroutine on the runtime and blocks the calling thread for its result, so it belongs on
// the benchmark's own thread and not inside a coroutine. An exception in the body comes out here.
// Bodies in this file that have nothing to give back return an int 0.
template <class T>
T on(velmar::base::async::Runtime& rt, asio::awaitable<T> body) {
  auto ex = rt.executor();
  return rt.block_on(asio::co_spawn(ex, std::move(body), asio::use_awaitable));
}

// One iteration sends 16 * 2000 = 32,000 frames. `received` and `sent` both run on across
// iterations and are not reset: the second iteration is over when the peer has read 64,000.
void BM_GatewayWriterSixteenSenders(benchmark::State& state) {
  constexpr int kSenders = 16;
  constexpr int kPerSender = 2000;
  velmar::base::async::Runtime rt{2};
  std::atomic<std::int64_t> received{0};
  http::Router router;
  router.websocket("/gw", [&received](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse::websocket(
        [&received](http::WebSocket ws) -> asio::awaitable<void> {
          for (;;) {
            std::optional<http::WsMessage> m;
            try {
              // A throw and an empty result both mean that the connection is over; either one
              // leaves the loop and keeps the count reached so far.
              m = co_await ws.receive();
            } catch (...) {
              break;
            }
            if (!m) break;
            received.fetch_add(1, std::memory_order_relaxed);
          }
        },
        std::nullopt);
  });
  http::ServerOptions options;
  options.websocket.idle_timeout = std::chrono::milliseconds(0);
  http::Server server(rt.executor(), std::move(router), std::move(options));
  velmar::bench::start_loopback(rt, server);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/gw";
  // The URL is a parameter and not a capture: a coroutine's frame keeps its parameters, while
  // captures stay in the lambda object, a temporary that can be gone before the coroutine is.
  auto ws = on(rt, [](std::string url) -> asio::awaitable<http::WebSocket> {
    http::UpgradeRequest req;
    req.url = std::move(url);
    http::WebSocketClientOptions o;
    o.websocket.idle_timeout = std::chrono::milliseconds(0);
    auto ex = co_await asio::this_coro::executor;
    co_return co_await http::connect_websocket(ex, std::move(req), std::move(o));
  }(url));
  // One writer for the whole connection, shared by the 16 senders, so that they contend for its
  // lock as the adapter's output operations do.
  auto writer = std::make_shared<cg::GatewayWriter>(cg::websocket_sink(ws.sender()));
  std::vector<std::string> frames;
  // The frames are serialized before the loop, so the figure holds the sending and the peer's
  // reading but not write_gateway_reply.
  for (int i = 0; i < kPerSender; ++i) frames.push_back(typical_reply(i));

  std::int64_t sent = 0;
  for (auto _ : state) {
    std::vector<std::future<void>> senders;
    for (int s = 0; s < kSenders; ++s) {
      // The senders read `frames` by reference and do not copy it. That holds because the vector
      // outlives the loop and each future is waited for before the iteration ends.
      senders.push_back(asio::co_spawn(
          rt.executor(),
          [](cg::WriterPtr w, const std::vector<std::string>& fs) -> asio::awaitable<void> {
            for (const auto& f : fs) co_await cg::send_frame(w, f);
          }(writer, frames),
          asio::use_future));
    }
    // get() rethrows what a sender threw. Without that, a failed send would leave the wait below
    // spinning for frames that do not come.
    for (auto& f : senders) f.get();
    // A finished send says nothing about the peer, so the iteration goes on until the peer has
    // counted the frames too. Relaxed order is enough, since no other data is read on the strength
    // of this counter.
    sent += kSenders * kPerSender;
    while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(sent);
  state.counters["frame_bytes"] = static_cast<double>(frames[0].size());
  // The client end goes first, which takes the peer's session out of its receive loop before the
  // server is stopped. The handlers refer to the local `received`, so the server has to be stopped
  // before this function returns.
  ws.abort();
  velmar::bench::stop_server(rt, server);
}
BENCHMARK(BM_GatewayWriterSixteenSenders)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a loopback gateway for run_gateway_adapter ----

using SteadyClock = std::chrono::steady_clock;
namespace bj = boost::json;

// The remote gateway: takes one connection at a time, answers every reply
// frame that carries a request id with a success response at once, and lets
// the benchmark send frames on the newest connection.
class LoopbackGateway {
 public:
  // The handlers capture `this`, so the object has to stay at one address and outlive its
  // sessions. It keeps a reference to the runtime as well, so the runtime must be declared before
  // the gateway.
  explicit LoopbackGateway(velmar::base::async::Runtime& rt) : rt_(rt) {
    http::Router router;
    router.websocket("/gw", [this](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse::websocket([this](http::WebSocket ws) { return session(std::move(ws)); });
    });
    http::ServerOptions options;
    options.websocket.idle_timeout = std::chrono::milliseconds(0);
    options.websocket.max_message_bytes = 64 * 1024 * 1024;
    server_ = std::make_unique<http::Server>(rt.executor(), std::move(router), std::move(options));
    velmar::bench::start_loopback(rt, *server_);
  }
  // Stops the server in the destructor's body, while the mutex, the sender and the counters that a
  // running session uses still exist.
  ~LoopbackGateway() {
    velmar::bench::stop_server(rt_, *server_);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/gw"; }
  // Counts the sessions opened so far and does not go down when one ends, so a value above 0 says
  // that a client has connected, not that it still is.
  int connections() const { return connections_.load(); }
  std::int64_t replies() const { return replies_.load(); }
  // Hands out a copy, so the mutex is not held during a send. Before the first session this is a
  // default-constructed sender; the benchmarks wait for connections() > 0 before they ask for it.
  http::WsSender sender() {
    std::lock_guard lock(mu_);
    return tx_;
  }
  // Sends on the newest connection from the gateway's runtime.
  void send(std::string text) {
    // Blocks until send_text has completed. The sender is fetched here, on the caller's thread, so
    // a connection that opens later does not redirect a send already under way.
    on(rt_, [](http::WsSender tx, std::string t) -> asio::awaitable<int> {
      co_await tx.send_text(std::move(t));
      co_return 0;
    }(sender(), std::move(text)));
  }

 private:
  asio::awaitable<void> session(http::WebSocket ws) {
    {
      // The sender is stored before connections_ goes up. The other order would let a benchmark
      // see the connection and then fetch an empty or older sender.
      std::lock_guard lock(mu_);
      tx_ = ws.sender();
    }
    ++connections_;
    for (;;) {
      std::optional<http::WsMessage> m;
      try {
        m = co_await ws.receive();
      } catch (...) {
        break;
      }
      if (!m) break;
      // Counts each received message before looking at it, so messages that are not JSON or have
      // no request id are in the count too. The count also makes the message id: the first message
      // is answered with "m1".
      ++replies_;
      boost::system::error_code ec;
      // With the error code, bad JSON does not throw; the message is skipped and the connection
      // stays up.
      auto v = bj::parse(m->data, ec);
      if (ec || !v.is_object()) continue;
      const auto* id = v.as_object().if_contains("request_id");
      if (!id || !id->is_string()) continue;
      // The request id is copied back unchanged, since it is what ties the response to the send
      // waiting for it. A failed send ends the session in the same way as a failed receive.
      bj::object resp{{"schema", std::string(cg::kResponseSchema)}, {"request_id", *id}, {"success", true},
                      {"thread_id", nullptr}, {"message_id", "m" + std::to_string(replies_.load())}, {"error", nullptr}};
      try {
        co_await ws.send_text(bj::serialize(resp));
      } catch (...) {
        break;
      }
    }
  }

  velmar::base::async::Runtime& rt_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  http::WsSender tx_;
  std::atomic<int> connections_{0};
  std::atomic<std::int64_t> replies_{0};
};

// Builds the event by hand rather than with the gateway's writer, so the schema name and fields
// here have to follow what the client's reader accepts. The message id comes from the event id:
// "evt_3" gives "msg-evt_3". The "attachments" key is left out when there are none. The type is
// "dm" with no thread, so the channel id is what sets conversations apart.
std::string gateway_event(const std::string& platform, const std::string& channel, const std::string& text,
                          const std::string& event_id, bj::array attachments = {}) {
  bj::object content{{"type", "text"}, {"text", text}};
  if (!attachments.empty()) content["attachments"] = std::move(attachments);
  return bj::serialize(bj::object{
      {"schema", "velmar.gateway.event.v1"},
      {"event_id", event_id},
      {"timestamp", "2025-01-02T03:04:05+00:00"},
      {"platform", platform},
      {"channel", bj::object{{"id", channel}, {"type", "dm"}, {"thread_id", nullptr}}},
      {"sender", bj::object{{"id", "u1"}, {"name", "ann"}, {"display_name", "Ann"}, {"is_bot", false}}},
      {"content", std::move(content)},
      {"mentions", bj::array{}},
      {"message_id", "msg-" + event_id}});
}

// Lets every sender in, but for "telegram" alone; no other platform gets an entry.
velmar::core::trust::PlatformTrustConfigs open_telegram() {
  velmar::core::trust::PlatformTrustConfigs t;
  velmar::core::trust::TrustConfig open;
  open.allow_all_users = true;
  t.insert("telegram", open);
  return t;
}

// The client task on `rt` until the watch turns true.
std::future<void> start_client(velmar::base::async::Runtime& rt, cg::GatewayParams params,
                               velmar::base::async::WatchReceiver<bool> stop,
                               std::shared_ptr<velmar::core::dispatch::Dispatcher> dispatcher,
                               std::shared_ptr<const velmar::core::adapter::AdapterRouter> router,
                               cg::GatewayClientOptions options) {
  // The arguments are moved into the coroutine's frame, so it does not depend on the caller's
  // variables, except for what raw pointers inside the options refer to. The future becomes ready
  // when the client has ended, which callers bring about by sending true on the watch.
  return asio::co_spawn(rt.executor(),
                        cg::run_gateway_adapter(std::move(params), std::move(stop), std::move(dispatcher),
                                                std::move(router), std::move(options)),
                        asio::use_future);
}

// "samples" tells how many values stand behind the percentiles, so a run in which few events
// arrived shows up as such.
void counted_percentiles(benchmark::State& state, std::vector<double> us) {
  state.counters["samples"] = static_cast<double>(us.size());
  velmar::bench::percentiles(state, us, "us");
}

// ---- intake overhead in remote mode ----

// Agents in process: initialize, session/new and session/prompt answered at
// once; the moment each prompt line is read is recorded by the marker ("m-N")
// its text carries.
class PromptClock {
 public:
  // Takes the first "m-" in the line and the digits after it: text ending in "build? m-17"
  // followed by a quote is stored under "m-17". No text ahead of the marker may therefore contain
  // "m-". A line without it is ignored.
  void seen(const std::string& line, SteadyClock::time_point at) {
    const auto pos = line.find("m-");
    if (pos == std::string::npos) return;
    std::size_t end = pos + 2;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    std::lock_guard lock(mu_);
    // emplace keeps the first time if a marker is read twice, so a repeated prompt cannot make an
    // event look later than it was.
    at_.emplace(line.substr(pos, end - pos), at);
  }
  // Empty until the marker's line has been read, which lets the benchmark poll it and later tell
  // lost events from delivered ones. The lock is needed because agents write on the runtime's
  // threads while the benchmark thread reads.
  std::optional<SteadyClock::time_point> at(const std::string& marker) {
    std::lock_guard lock(mu_);
    auto it = at_.find(marker);
    if (it == at_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, SteadyClock::time_point> at_;
};

// The agent's side of a newline-delimited JSON-RPC connection. It handles one line at a time and
// ends when a read fails, which includes the end of the stream once the other side has closed its
// pipe.
asio::awaitable<void> prompt_agent(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out,
                                   std::shared_ptr<PromptClock> clock, std::shared_ptr<std::atomic<int>> sessions) {
  asio::streambuf buf;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Taken directly after the read, before the line is copied and parsed, so the agent's own work
    // stays out of the latency.
    const auto at = SteadyClock::now();
    // n counts up to and including the newline, but the buffer may already hold part of the next
    // line. Taking and consuming just n bytes keeps that part for the next round.
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    boost::system::error_code pec;
    auto v = bj::parse(line, pec);
    // A message without an id is a notification, to which JSON-RPC allows no answer.
    if (pec || !v.is_object() || !v.as_object().contains("id")) continue;
    const auto& msg = v.as_object();
    const auto* method = msg.if_contains("method");
    if (!method || !method->is_string()) continue;
    bj::object reply{{"jsonrpc", "2.0"}, {"id", msg.at("id")}};
    if (method->as_string() == "initialize") {
      reply["result"] = bj::object{{"protocolVersion", 1}, {"agentCapabilities", bj::object{{"loadSession", true}}}};
    } else if (method->as_string() == "session/new") {
      // The counter is shared by the agents, so session ids stay distinct across them:
      // "sess_bench_1", "sess_bench_2" and so on. The benchmark also reads it to see how many
      // sessions have been opened.
      reply["result"] = bj::object{{"sessionId", "sess_bench_" + std::to_string(++*sessions)}};
    } else if (method->as_string() == "session/prompt") {
      clock->seen(line, at);
      reply["result"] = bj::object{{"stopReason", "end_turn"}};
    } else {
      // Other requests get an empty result, so that the caller is not left waiting for an answer.
      reply["result"] = bj::object{};
    }
    std::string text = bj::serialize(reply) + "\n";
    // `text` lives in the coroutine's frame, so the buffer stays valid until the write is
    // complete.
    co_await asio::async_write(out, asio::buffer(text), asio::use_awaitable);
  }
}

asio::awaitable<std::shared_ptr<velmar::core::acp::AcpConnection>> start_prompt_agent(
    asio::any_io_executor ex, std::shared_ptr<PromptClock> prompts, std::shared_ptr<std::atomic<int>> count) {
  // Two one-way pipes, where index 0 is the read end and 1 the write end. The connection gets
  // to_agent[1] and from_agent[0], the agent the other two. Each end has one owner, so when the
  // connection closes its write end the agent's read fails and its loop ends.
  int to_agent[2], from_agent[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto conn = velmar::core::acp::AcpConnection::over_streams(ex, asio::posix::stream_descriptor(ex, to_agent[1]),
                                                             asio::posix::stream_descriptor(ex, from_agent[0]),
                                                             std::nullopt, {}, "bench");
  // The agent has to be running before initialize() is awaited, because it is the one that answers
  // that request.
  velmar::base::async::spawn(ex,
                             prompt_agent(asio::posix::stream_descriptor(ex, to_agent[0]),
                                          asio::posix::stream_descriptor(ex, from_agent[1]), std::move(prompts),
                                          std::move(count)),
                             "bench agent");
  co_await conn->initialize();
  co_return conn;
}

// A router, dispatcher and session pool wired as for real turns, with agents that are coroutines
// on the same runtime. The members are destroyed in reverse order, so `rt`, declared ahead of the
// pool, router and dispatcher, outlives them.
struct IntakeRig {
  IntakeRig() {
    velmar::bench::silence_logs();
    std::filesystem::create_directories(dir / "work");
    velmar::core::acp::PoolSettings s;
    s.agent.command = "in-process";
    s.agent.working_dir = (dir / "work").string();
    s.max_sessions = 64;
    s.state_dir = dir / ".velmar";
    auto ex = rt.executor();
    // Copies of the shared pointers, so that the start_agent callback holds the clock and the
    // counter themselves and not `this`.
    auto prompts = clock;
    auto count = sessions;
    // The launch spec is ignored and a connection over pipes comes back in place of a started
    // process, so the command set above is just a label.
    s.start_agent = [ex, prompts, count](velmar::core::acp::LaunchSpec) { return start_prompt_agent(ex, prompts, count); };
    pool = std::make_shared<velmar::core::acp::SessionPool>(ex, std::move(s));
    auto r = std::make_shared<velmar::core::adapter::AdapterRouter>(
        pool, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Code, 1800, 30,
        velmar::core::config::StringMap{}, dir.string());
    // Trust is set before the router goes to the dispatcher, so no event can meet it without the
    // open "telegram" entry.
    r->with_trust(open_telegram());
    router = r;
    dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(velmar::core::dispatch::router_target(router), 10,
                                                                       24000, false, std::chrono::seconds(60));
  }
  // The order matters: the dispatcher stops first so that it hands no further turns to the pool,
  // then the pool shuts down on the runtime that its connections use. After that the references
  // are dropped, stopping agents are waited for, and the directory goes last, when nothing should
  // be using it.
  ~IntakeRig() {
    dispatcher->shutdown();
    on(rt, [](std::shared_ptr<velmar::core::acp::SessionPool> p) -> asio::awaitable<int> {
      co_await p->shutdown();
      co_return 0;
    }(pool));
    router.reset();
    pool.reset();
    velmar::core::acp::wait_for_stopping_agents();
    std::error_code ec;
    // The error code form does not throw when the removal fails, as an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(dir, ec);
  }

  // /dev/shm is memory-backed on Linux, which keeps disk writes out of the latencies. The process
  // id keeps two runs at the same time apart.
  std::filesystem::path dir = std::filesystem::path("/dev/shm") / ("velmar-gw-intake-bench-" + std::to_string(::getpid()));
  velmar::base::async::Runtime rt{2};
  std::shared_ptr<PromptClock> clock = std::make_shared<PromptClock>();
  std::shared_ptr<std::atomic<int>> sessions = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<velmar::core::acp::SessionPool> pool;
  std::shared_ptr<velmar::core::adapter::AdapterRouter> router;
  std::shared_ptr<velmar::core::dispatch::Dispatcher> dispatcher;
};

// The gateway has a runtime of its own with one thread, so its work does not take the client's two
// threads. Both ends read the same steady clock in one process, so their times can be subtracted
// directly.
void BM_GatewayRemoteIntakeLatency(benchmark::State& state) {
  constexpr int kConversations = 10;
  constexpr int kEvents = 1000;
  velmar::base::async::Runtime gw_rt{1};
  LoopbackGateway gateway(gw_rt);
  std::vector<double> us;
  std::size_t lost = 0;
  for (auto _ : state) {
    IntakeRig rig;
    velmar::base::async::Watch<bool> stop{false};
    cg::GatewayParams params;
    params.url = gateway.url();
    params.platform = "telegram";
    auto client = start_client(rig.rt, params, stop.subscribe(), rig.dispatcher, rig.router, cg::GatewayClientOptions{});
    if (!velmar::bench::wait_until([&] { return gateway.connections() > 0; }, std::chrono::seconds(10))) {
      state.SkipWithError("the client did not connect");
      stop.send(true);
      break;
    }
    // Each conversation's session first, outside the figures.
    for (int c = 0; c < kConversations; ++c) {
      // Warm-up markers start at 900000, far from the measured 0 to 999. A shared number would
      // leave the warm-up's time in the clock, since the first entry for a marker stays.
      gateway.send(gateway_event("telegram", "c" + std::to_string(c), "warm m-" + std::to_string(900000 + c),
                                 "evt_warm_" + std::to_string(c)));
    }
    velmar::bench::wait_until([&] { return rig.sessions->load() >= kConversations; }, std::chrono::seconds(20));
    // The session counter goes up at session/new, before that session's warm-up prompt is
    // answered. The pause gives those prompts time to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<SteadyClock::time_point> sent(kEvents);
    const auto start = SteadyClock::now();
    for (int i = 0; i < kEvents; ++i) {
      // Waits for a fixed point counted from `start`, so a slow send does not shift the ones after
      // it: event 250 is due at 2.5 s whatever came before. With ten conversations in turn, each
      // gets an event every 100 ms.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
      std::string frame = gateway_event("telegram", "c" + std::to_string(i % kConversations),
                                        "what changed in the build? m-" + std::to_string(i), "evt_" + std::to_string(i));
      // Stamped after the frame is built and before it is sent: the JSON work stays out, while the
      // gateway's own send is part of the latency.
      sent[static_cast<std::size_t>(i)] = SteadyClock::now();
      gateway.send(std::move(frame));
    }
    // Waits for the last marker, but not for ever: if it is missing after 10 s, the loop below
    // counts it as lost.
    velmar::bench::wait_until([&] { return rig.clock->at("m-" + std::to_string(kEvents - 1)).has_value(); }, std::chrono::seconds(10));
    for (int i = 0; i < kEvents; ++i) {
      // An event without a recorded prompt goes into `lost` and not into the percentiles. With 998
      // of 1000 read, samples is 998 and lost is 2, so low percentiles mean little unless lost is
      // 0.
      if (auto at = rig.clock->at("m-" + std::to_string(i))) {
        us.push_back(std::chrono::duration<double, std::micro>(*at - sent[static_cast<std::size_t>(i)]).count());
      } else {
        ++lost;
      }
    }
    stop.send(true);
    client.wait_for(std::chrono::seconds(15));
  }
  state.counters["lost"] = static_cast<double>(lost);
  counted_percentiles(state, std::move(us));
}
BENCHMARK(BM_GatewayRemoteIntakeLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- response routing while the worker waits on speech-to-text ----

// A speech-to-text server that answers after `delay`, or when released.
class SlowStt {
 public:
  SlowStt(velmar::base::async::Runtime& rt, std::chrono::milliseconds delay) : rt_(rt), delay_(delay) {
    http::Router router;
    router.post("/v1/audio/transcriptions", [this](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      // Stamps are kept as clock counts because those fit in an atomic. A later request overwrites
      // both, so they describe the latest one.
      started_.store(SteadyClock::now().time_since_epoch().count());
      asio::steady_timer t(co_await asio::this_coro::executor);
      const auto until = SteadyClock::now() + delay_;
      // Waits in steps of 5 ms so that release() takes effect soon. The timer suspends the
      // coroutine and does not block, which leaves the server's single thread free meanwhile.
      while (SteadyClock::now() < until && !released_.load()) {
        t.expires_after(std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      answered_.store(SteadyClock::now().time_since_epoch().count());
      co_return http::ServerResponse::json(200, R"({"text":"hello from the voice message"})");
    });
    server_ = std::make_unique<http::Server>(rt.executor(), std::move(router));
    velmar::bench::start_loopback(rt, *server_);
  }
  // Releases the handler first. Otherwise a request still in its delay, up to 120 s in the memory
  // benchmark, would outlast the 500 ms given for stopping.
  ~SlowStt() {
    released_.store(true);
    velmar::bench::stop_server(rt_, *server_, std::chrono::milliseconds(500));
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()) + "/v1"; }
  void release() { released_.store(true); }
  std::optional<SteadyClock::time_point> started() const { return stamp(started_.load()); }
  std::optional<SteadyClock::time_point> answered() const { return stamp(answered_.load()); }

 private:
  // 0 stands for "not yet", which is what both atomics start with.
  static std::optional<SteadyClock::time_point> stamp(SteadyClock::rep r) {
    if (r == 0) return std::nullopt;
    return SteadyClock::time_point(SteadyClock::duration(r));
  }
  velmar::base::async::Runtime& rt_;
  std::chrono::milliseconds delay_;
  std::unique_ptr<http::Server> server_;
  std::atomic<bool> released_{false};
  std::atomic<SteadyClock::rep> started_{0}, answered_{0};
};

// A dispatch target whose every turn sends messages through the connection's
// adapter one after another until told to stop, timing each send.
class SendingTarget final : public velmar::core::dispatch::DispatchTarget {
 public:
  template <class T>
  using Task = asio::awaitable<T>;
  struct Sample {
    SteadyClock::time_point start;
    double us;
  };

  // Turns are given to this object in place of a router and pool, so the session methods are stubs
  // and the work is in stream_prompt_blocks.
  SendingTarget() { reactions_.enabled = false; }
  const velmar::core::config::ReactionsConfig& reactions_config() const override { return reactions_; }
  velmar::core::config::StringMap workspace_aliases() const override { return {}; }
  std::string bot_home() const override { return "/nonexistent"; }
  Task<bool> ensure_session(std::string, std::optional<std::string>, std::vector<bj::value>,
                            std::optional<bj::value>) override {
    co_return false;
  }
  Task<void> reset_session(std::string) override { co_return; }
  Task<bool> stopped_since(std::string, velmar::base::time::SteadyTime) override { co_return false; }
  Task<void> stream_prompt_blocks(velmar::core::chat::ChatAdapterPtr adapter, std::string, std::vector<velmar::core::acp::ContentBlock>,
                                  velmar::core::chat::ChannelRef reply, std::shared_ptr<velmar::core::reactions::StatusReactionController>,
                                  bool, std::optional<velmar::core::chat::StreamRecipient>, bool) override {
    // `stop` is looked at between sends, so a send under way is finished and recorded before the
    // turn ends. Until it is set the turn does not return, so it has to be set before the
    // dispatcher is shut down.
    while (!stop.load()) {
      const auto t0 = SteadyClock::now();
      co_await adapter->send_message(reply, "a piece of the answer");
      const auto t1 = SteadyClock::now();
      // Taken after the second time stamp, so waiting for the lock is not counted, and released at
      // the end of the round, so it is not held across the next co_await.
      std::lock_guard lock(mu);
      samples.push_back(Sample{t0, std::chrono::duration<double, std::micro>(t1 - t0).count()});
    }
  }

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<Sample> samples;

 private:
  velmar::core::config::ReactionsConfig reactions_;
};

// Gateway, speech-to-text server and client run on separate runtimes, so a delay seen in the sends
// comes from the client's side and not from the slow server holding a shared thread.
void BM_GatewayResponseRoutingDuringStt(benchmark::State& state) {
  velmar::bench::silence_logs();
  velmar::base::async::Runtime gw_rt{1};
  LoopbackGateway gateway(gw_rt);
  velmar::base::async::Runtime stt_rt{1};
  SlowStt stt(stt_rt, std::chrono::milliseconds(2000));
  std::vector<double> us;
  for (auto _ : state) {
    velmar::base::async::Runtime rt{2};
    auto target = std::make_shared<SendingTarget>();
    // The pool is null because turns go to the SendingTarget, not through this router to an agent.
    auto router = std::make_shared<velmar::core::adapter::AdapterRouter>(
        nullptr, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Code, 1800, 30,
        velmar::core::config::StringMap{}, "/nonexistent");
    router->with_trust(open_telegram());
    auto dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false,
                                                                            std::chrono::seconds(60));
    velmar::base::http::Client media_client(rt.executor());
    velmar::core::media::MediaContext media;
    // A plain pointer, so media_client has to outlive the client task that uses these options.
    media.client = &media_client;
    cg::GatewayClientOptions options;
    options.media = velmar::core::media::make_media_ops(media);
    cg::GatewayParams params;
    params.url = gateway.url();
    params.platform = "telegram";
    params.streaming = true;  // sends wait for their responses
    params.stt.enabled = true;
    params.stt.api_key = velmar::base::log::Secret("stt-bench");
    params.stt.base_url = stt.base_url();
    velmar::base::async::Watch<bool> stop{false};
    auto client = start_client(rt, params, stop.subscribe(), dispatcher, router, options);
    if (!velmar::bench::wait_until([&] { return gateway.connections() > 0; }, std::chrono::seconds(10))) {
      state.SkipWithError("the client did not connect");
      stop.send(true);
      break;
    }
    // The text event goes first so that its turn is sending when the transcription starts. The
    // audio event uses another channel, "c2", and so belongs to another conversation.
    gateway.send(gateway_event("telegram", "c1", "start the long answer", "evt_text"));
    const std::string audio = velmar::base::crypto::base64_encode(std::string(4096, '\x5a'));
    bj::array attachments{bj::object{{"type", "audio"}, {"filename", "voice.ogg"}, {"mime_type", "audio/ogg"},
                                     {"data", audio}, {"size", 4096}}};
    gateway.send(gateway_event("telegram", "c2", "", "evt_audio", std::move(attachments)));
    velmar::bench::wait_until([&] { return stt.answered().has_value(); }, std::chrono::seconds(30));
    // A send that began just before the answer may still be waiting for its response; the pause
    // lets it finish and be recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    target->stop.store(true);
    const auto from = stt.started(), to = stt.answered();
    {
      std::lock_guard lock(target->mu);
      for (const auto& s : target->samples) {
        // A sample counts by its start. With the transcription running from 1.0 s to 3.0 s, a send
        // begun at 2.999 s is kept even if it ends later, and one begun at 0.9 s is dropped. If
        // either stamp is missing, nothing is kept.
        if (from && to && s.start >= *from && s.start <= *to) us.push_back(s.us);
      }
    }
    if (from && to) state.counters["stt_wait_ms"] = std::chrono::duration<double, std::milli>(*to - *from).count();
    stop.send(true);
    client.wait_for(std::chrono::seconds(15));
    dispatcher->shutdown();
  }
  counted_percentiles(state, std::move(us));
}
BENCHMARK(BM_GatewayResponseRoutingDuringStt)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- connection memory, idle and behind a stalled worker ----

void BM_GatewayConnectionMemory(benchmark::State& state) {
  constexpr std::size_t kFrame = 1024 * 1024;
  constexpr int kFrames = 120;
  velmar::bench::silence_logs();
  velmar::base::async::Runtime gw_rt{1};
  LoopbackGateway gateway(gw_rt);
  velmar::base::async::Runtime stt_rt{1};
  // 120 s is longer than the 60 s the frame loop below may take, so the transcription stays
  // unanswered while memory is measured.
  SlowStt stt(stt_rt, std::chrono::milliseconds(120'000));
  for (auto _ : state) {
    velmar::base::async::Runtime rt{2};
    auto target = std::make_shared<velmar::bench::NoTurns>();
    auto router = std::make_shared<velmar::core::adapter::AdapterRouter>(
        nullptr, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Code, 1800, 30,
        velmar::core::config::StringMap{}, "/nonexistent");
    router->with_trust(open_telegram());
    auto dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(target, 10, 24000, false,
                                                                            std::chrono::seconds(60));
    velmar::base::http::Client media_client(rt.executor());
    velmar::core::media::MediaContext media;
    media.client = &media_client;
    // Longer than the server's 120 s, so that the request does not time out and free the worker in
    // the middle of the measurement.
    media.timings.request = std::chrono::milliseconds(180'000);
    cg::GatewayClientOptions options;
    options.media = velmar::core::media::make_media_ops(media);
    cg::GatewayParams params;
    params.url = gateway.url();
    params.platform = "telegram";
    params.stt.enabled = true;
    params.stt.api_key = velmar::base::log::Secret("stt-bench");
    params.stt.base_url = stt.base_url();
    velmar::base::async::Watch<bool> stop{false};

    // Taken after the runtime, router, dispatcher and media client exist, so the growth is what
    // starting the client and connecting add. The gateway's side of the connection lives in the
    // same process and is in the figure too.
    const std::size_t heap0 = velmar::bench::heap_in_use_bytes();
    const std::size_t rss0 = velmar::bench::self_rss_bytes();
    auto client = start_client(rt, params, stop.subscribe(), dispatcher, router, options);
    if (!velmar::bench::wait_until([&] { return gateway.connections() > 0; }, std::chrono::seconds(10))) {
      state.SkipWithError("the client did not connect");
      stop.send(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.counters["heap_growth_kib"] = velmar::bench::kib_growth(heap0, velmar::bench::heap_in_use_bytes());
    state.counters["rss_growth_kib"] = velmar::bench::kib_growth(rss0, velmar::bench::self_rss_bytes());

    // The worker takes an audio event and waits on the transcription.
    const std::string audio = velmar::base::crypto::base64_encode(std::string(4096, '\x5a'));
    bj::array attachments{bj::object{{"type", "audio"}, {"filename", "voice.ogg"}, {"mime_type", "audio/ogg"},
                                     {"data", audio}, {"size", 4096}}};
    gateway.send(gateway_event("telegram", "c2", "", "evt_audio", std::move(attachments)));
    velmar::bench::wait_until([&] { return stt.started().has_value(); }, std::chrono::seconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A second baseline with the audio event already in hand, so the stalled figures show what the
    // big frames add and not the cost of the transcription.
    const std::size_t heap1 = velmar::bench::heap_in_use_bytes();
    const std::size_t rss1 = velmar::bench::self_rss_bytes();

    // 1 MiB events for another platform (dropped once the worker reads them),
    // each built just before its send, until the broker stops reading.
    auto sent = std::make_shared<std::atomic<int>>(0);
    // The coroutine is detached and may still be waiting in a send when this iteration ends, so it
    // shares ownership of the counter and holds its own copy of the sender.
    asio::co_spawn(
        gw_rt.executor(),
        [](http::WsSender tx, std::shared_ptr<std::atomic<int>> sent) -> asio::awaitable<void> {
          for (int i = 0; i < kFrames; ++i) {
            std::string frame = gateway_event("line", "c9", std::string(kFrame, 'x'), "evt_big_" + std::to_string(i));
            try {
              co_await tx.send_text(std::move(frame));
            } catch (...) {
              // A send that was held up fails once the connection is gone, and that ends the
              // coroutine.
              co_return;
            }
            // Raised after the send has completed, so a frame stuck behind a reader that stopped
            // is not counted.
            ++*sent;
          }
        }(gateway.sender(), sent),
        asio::detached);
    // -1 cannot equal a count, so the first reading does not pass for a stall even when it is 0.
    // After that, two equal readings a second apart end the wait: 70, 74, 74 stops after the third
    // second.
    int last = -1;
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const int now = sent->load();
      if (now == last || now == kFrames) break;
      last = now;
    }
    state.counters["frames_sent"] = static_cast<double>(sent->load());
    // kib_growth gives KiB, so a growth of 65,536 becomes 64 MiB.
    state.counters["stalled_heap_growth_mib"] =
        velmar::bench::kib_growth(heap1, velmar::bench::heap_in_use_bytes()) / 1024.0;
    state.counters["stalled_rss_growth_mib"] = velmar::bench::kib_growth(rss1, velmar::bench::self_rss_bytes()) / 1024.0;

    // The stop goes out before the transcription is released, so the worker finds it set when the
    // answer frees it. Without the release the client could be held by the request for longer than
    // the 30 s waited for it here.
    stop.send(true);
    stt.release();
    client.wait_for(std::chrono::seconds(30));
    dispatcher->shutdown();
  }
}
BENCHMARK(BM_GatewayConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Slack: the output of an answer and the cache bound.
// - BM_SlackAnswerBody: markdown_to_mrkdwn plus build_markdown_blocks plus
//   the serialised chat.postMessage body, as send_message builds it, for an
//   11,900-byte answer with links, bold, headings and fences. Yardstick: 300 µs.
// - BM_SlackCacheBound: enforce_cache_bounds on 1,001 entries, half of them
//   expired (a copy of the map is made outside the timing). Yardstick: 200 µs.
// - BM_SlackRouteCached: route_slack_event for a person's reply in a thread
//   the bot takes part in, bot user id and participation cached (no Web API
//   call), the spawned message task excluded. Yardstick: 10 µs.
// - BM_SlackHandleMessage: handle_message for a text-only message whose user
//   name is cached, up to Dispatcher::submit. Yardstick: 50 µs.
// Both answer the Web API from an in-process Slack (SlackAdapterOptions::transport)
// and report p50_us and p99_us.
// - BM_SlackAckLatency: run_slack_adapter on a loopback Socket Mode
//   connection; while the routing of a first envelope waits 0, 200 or 2,000 ms
//   on auth.test, a burst of 1,000 envelopes arrives: each one's time from its
//   send on the Slack side to its ack read there. Yardstick: p99 1 ms.
// - BM_SlackAdapterFullMaps: the adapter's heap growth with 1,000
//   participations, 1,000 bot sightings and 1,024 streams. Yardstick: 1 MiB.
// - BM_SlackIdleRss: the resident size of an idle `velmar run` with one Socket
//   Mode connection. Yardstick: the project's idle target, 20 MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/http/server.hpp"
#include "base/log/log.hpp"
#include "base/net/address.hpp"
#include "bench/bench_certs.hpp"
#include "bench/loopback_server.hpp"
#include "bench/memory.hpp"
#include "bench/no_turns.hpp"
#include "core/src/adapter/router.hpp"
#include "core/src/chat/thread_registry.hpp"
#include "core/src/slack/adapter.hpp"
#include "core/src/slack/intake.hpp"
#include "core/src/slack/mrkdwn.hpp"
#include "core/src/slack/routing.hpp"
#include "core/src/slack/socket_mode.hpp"
#include "bench/sampling.hpp"

namespace {

namespace json = boost::json;
namespace sl = velmar::core::slack;

// Builds Markdown text of exactly 11,900 bytes, the same on each call, so runs can be compared.
// Sections are appended until the size is reached. The section number varies headings and links,
// and sections 0, 3, 6 and so on also carry a code fence.
std::string slack_answer() {
  std::string out;
  for (int i = 0; out.size() < 11900; ++i) {
    out += "## Section " + std::to_string(i) + "\n\n";
    out += "Some **bold words** and a [link](https://example.com/page/" + std::to_string(i) +
           ") in a line of ordinary prose, with `inline code` and _emphasis_.\n\n";
    out += "- first point\n- second point with **bold**\n\n";
    if (i % 3 == 0) out += "```cpp\nint main() { return " + std::to_string(i) + "; }\n```\n\n";
  }
  // The loop ends at or above 11,900 bytes, so this only ever cuts and never pads. The cut may
  // fall inside a link or a bold span, which the converters then receive as it is.
  out.resize(11900);
  return out;
}

void BM_SlackAnswerBody(benchmark::State& state) {
  const std::string answer = slack_answer();
  for (auto _ : state) {
    json::object body;
    body["channel"] = "C0123456789";
    body["blocks"] = sl::build_markdown_blocks(answer);
    body["text"] = sl::markdown_to_mrkdwn(answer);
    body["thread_ts"] = "1700000000.000100";
    benchmark::DoNotOptimize(json::serialize(body));
  }
  // Throughput counts the bytes of the Markdown input, not of the larger JSON that comes out.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(answer.size()));
}
BENCHMARK(BM_SlackAnswerBody)->Unit(benchmark::kMicrosecond);

void BM_SlackCacheBound(benchmark::State& state) {
  const auto now = std::chrono::steady_clock::now();
  const std::chrono::hours ttl{4};
  sl::InstantMap full;
  for (int i = 0; i < 1001; ++i) {
    const auto age = (i % 2 == 0) ? ttl + std::chrono::minutes(i) : std::chrono::minutes(i);
    // The index is part of the key, so no emplace meets a duplicate and the map really holds 1,001
    // entries.
    full.emplace("17000000" + std::to_string(i) + ".000100", now - age);
  }
  std::size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // enforce_cache_bounds changes the map it is given, so each pass needs its own copy of the
    // full one. Without it, passes after the first would measure a map that is already trimmed.
    sl::InstantMap cache = full;
    state.ResumeTiming();
    sl::enforce_cache_bounds(cache, ttl, now);
    left = cache.size();
  }
  // Entries left by the last pass, reported so that a change in what the bounds keep shows up
  // beside the timing.
  state.counters["left"] = static_cast<double>(left);
}
BENCHMARK(BM_SlackCacheBound)->Unit(benchmark::kMicrosecond);

namespace asio = boost::asio;

// An in-process Slack: every Web API call answered at once.
sl::Task<velmar::base::http::Response> instant_slack(velmar::base::http::Request req) {
  velmar::base::http::Response r;
  r.status = 200;
  if (req.url.find("/auth.test") != std::string::npos) {
    r.body = R"({"ok":true,"user_id":"UBOT"})";
  } else if (req.url.find("/conversations.replies") != std::string::npos) {
    // The second message comes from UBOT, the id that auth.test gives for the bot, so a lookup of
    // the thread finds the bot among its authors.
    r.body = R"({"ok":true,"messages":[{"text":"q","user":"U1"},{"text":"a","user":"UBOT"}]})";
  } else if (req.url.find("/users.info") != std::string::npos) {
    r.body = R"({"ok":true,"user":{"name":"dee","profile":{"display_name":"Dee"}}})";
  } else {
    // Any other method gets the same ts, 100.1. A caller that needs a new ts per call must put its
    // own transport in front, as BM_SlackAdapterFullMaps does.
    r.body = R"({"ok":true,"ts":"100.1"})";
  }
  co_return r;
}

using Transport = std::function<sl::Task<velmar::base::http::Response>(velmar::base::http::Request)>;

// The adapter, router, dispatcher and routing context of one Slack connection.
struct SlackBenchRig {
  // The body may use `dir` and `rt` because their default initialisers have run by then. The order
  // inside matters too: the directory exists before the cache is loaded from it, and the adapter,
  // router and dispatcher exist before `services` gathers them for the routing context.
  explicit SlackBenchRig(Transport transport = instant_slack, bool streaming = false) {
    velmar::base::log::init(velmar::base::log::Options{.colour = false, .filter = std::string("off")});
    std::filesystem::create_directories(dir);
    sl::SlackAdapterOptions o;
    o.transport = std::move(transport);
    auto cache = velmar::core::trust::MultibotCache::load(dir / "threads.json", rt.blocking_executor());
    slack = sl::SlackAdapter::create(rt.executor(), velmar::base::log::Secret("xoxb-bench"), std::chrono::hours(4),
                                     false, std::move(cache), streaming, std::move(o));
    auto router = std::make_shared<velmar::core::adapter::AdapterRouter>(
        nullptr, velmar::core::config::ReactionsConfig{}, velmar::core::config::TableMode::Off, 0, 0,
        velmar::core::config::StringMap{}, "/nonexistent");
    velmar::core::trust::PlatformTrustConfigs trust;
    std::vector<std::string> none;
    trust.insert("slack", velmar::core::trust::TrustConfig(true, none, true, true, none));
    router->with_trust(trust);
    dispatcher = velmar::core::dispatch::Dispatcher::with_idle_timeout(std::make_shared<velmar::bench::NoTurns>(), 10,
                                                                       24000, false, std::chrono::seconds(10));
    auto settings = std::make_shared<sl::SlackSettings>();
    settings->allow_user_messages = velmar::core::config::AllowUsers::Involved;
    services = sl::SlackServices{slack, router, dispatcher, velmar::core::chat::new_registry(), settings, nullptr,
                                 nullptr};
    ctx = std::make_unique<sl::SlackRoutingContext>(services);
  }
  // The dispatcher is shut down while the runtime and the adapter still exist, since members are
  // destroyed only after this body. The error_code overload keeps a failed removal from throwing
  // out of the destructor.
  ~SlackBenchRig() {
    dispatcher->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The name depends on the process id alone, so two rigs in one process would share the
  // directory, and the first one destroyed would remove it for both. Rigs therefore have to live
  // one after another, as they do in these benchmarks.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("velmar-slack-bench-" + std::to_string(::getpid()));
  // Declared ahead of everything that runs on it: members are destroyed in reverse order, so the
  // routing context, services, dispatcher and adapter go before the runtime does.
  velmar::base::async::Runtime rt{2};
  std::shared_ptr<sl::SlackAdapter> slack;
  std::shared_ptr<velmar::core::dispatch::Dispatcher> dispatcher;
  sl::SlackServices services;
  std::unique_ptr<sl::SlackRoutingContext> ctx;
};

// A message event inside its events_api envelope. For i = 7 the ts is 1700000000.100007, while
// thread_ts stays 1700000000.000100, so the events are distinct replies in one and the same
// thread.
json::value thread_reply(int i) {
  const std::string ts = "1700000000." + std::to_string(100000 + i);
  json::object event{{"type", "message"}, {"channel", "C1"}, {"user", "U1"}, {"text", "and the logs?"},
                     {"ts", ts}, {"thread_ts", "1700000000.000100"}};
  return json::object{{"type", "events_api"}, {"payload", {{"team_id", "T1"}, {"event", event}}}};
}

void BM_SlackRouteCached(benchmark::State& state) {
  SlackBenchRig rig;
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    std::vector<json::value> events;
    // `n` runs on across iterations, so no ts comes back within a run and a later batch never
    // looks like a repeat of an earlier one. The events are built before the per-event clock
    // starts.
    for (int i = 0; i < 1000; ++i) events.push_back(thread_reply(n++));
    // block_on returns only when the whole batch is routed, which is why the coroutine may hold
    // the routing context by reference. The events are moved into its parameter and live in the
    // coroutine frame.
    auto part = rig.rt.block_on(asio::co_spawn(
        rig.rt.executor(),
        [](sl::SlackRoutingContext& ctx, std::vector<json::value> events) -> asio::awaitable<std::vector<double>> {
          std::vector<double> out;
          for (const auto& e : events) {
            const auto t0 = std::chrono::steady_clock::now();
            co_await sl::route_slack_event(ctx, e);
            out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
          co_return out;
        }(*rig.ctx, std::move(events)),
        asio::use_awaitable));
    // The first event of the run fills the caches through the in-process Slack.
    us.insert(us.end(), part.begin() + (us.empty() ? 1 : 0), part.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  velmar::bench::percentiles(state, us, "us");
}
// The time per iteration is that of a batch of 1,000, including building the events; the cost of
// one event is in the percentiles. Wall time is used because the work is handed to the rig's
// executor.
BENCHMARK(BM_SlackRouteCached)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlackHandleMessage(benchmark::State& state) {
  SlackBenchRig rig;
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    std::vector<sl::MessageInputs> inputs;
    for (int i = 0; i < 1000; ++i) {
      sl::MessageInputs in;
      // handle_message takes the inner event, not the envelope, so the payload is unpacked here,
      // outside the samples.
      in.event = thread_reply(n++).at("payload").at("event");
      in.team_id = "T1";
      in.services = rig.services;
      in.bot_token = rig.slack->bot_token();
      inputs.push_back(std::move(in));
    }
    auto part = rig.rt.block_on(asio::co_spawn(
        rig.rt.executor(),
        [](std::vector<sl::MessageInputs> inputs) -> asio::awaitable<std::vector<double>> {
          std::vector<double> out;
          for (auto& in : inputs) {
            const auto t0 = std::chrono::steady_clock::now();
            // Each input is moved from and used once, so a batch cannot be replayed; the next
            // iteration builds new ones.
            co_await sl::handle_message(std::move(in));
            out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
          }
          co_return out;
        }(std::move(inputs)),
        asio::use_awaitable));
    // As in BM_SlackRouteCached, the first sample of the run is left out: that call finds the
    // rig's caches still cold.
    us.insert(us.end(), part.begin() + (us.empty() ? 1 : 0), part.end());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  velmar::bench::percentiles(state, us, "us");
}
BENCHMARK(BM_SlackHandleMessage)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- acknowledgements while the routing waits ----

using SteadyClock = std::chrono::steady_clock;

// Slack's side of Socket Mode on loopback: the newest connection's sender,
// and the moment each acknowledgement arrived, by envelope id.
class SocketSide {
 public:
  // The route and its sessions capture `this`, so the object must stay at one address and the
  // server must be stopped before the members go; the destructor does that. The runtime is only
  // referenced and has to outlive this object.
  explicit SocketSide(velmar::base::async::Runtime& rt) : rt_(rt) {
    velmar::base::http::Router router;
    router.websocket("/socket", [this](velmar::base::http::ServerRequest) -> asio::awaitable<velmar::base::http::ServerResponse> {
      co_return velmar::base::http::ServerResponse::websocket([this](velmar::base::http::WebSocket ws) { return session(std::move(ws)); });
    });
    velmar::base::http::ServerOptions options;
    options.websocket.idle_timeout = std::chrono::milliseconds(0);
    server_ = std::make_unique<velmar::base::http::Server>(rt.executor(), std::move(router), std::move(options));
    velmar::bench::start_loopback(rt, *server_);
  }
  ~SocketSide() {
    velmar::bench::stop_server(rt_, *server_);
  }

  // Needs the started server, since the port is read from it; the constructor has started it by
  // the time this can be called.
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_->port()) + "/socket?ticket=bench"; }
  int connections() const { return connections_.load(); }

  // Sends the frames one after another, each stamped just before its send.
  std::vector<SteadyClock::time_point> send_all(std::vector<std::string> frames) {
    // The sender is copied under the lock and used outside it. Holding `mu_` during the burst
    // would block session() from recording acknowledgements that arrive while frames are still
    // going out, and would distort the measured times.
    velmar::base::http::WsSender tx;
    {
      std::lock_guard lock(mu_);
      tx = tx_;
    }
    // Blocks the caller until the last frame is sent, so it is meant for the benchmark's thread.
    // The result is parallel to the input: entry i is the time for frame i, which
    // BM_SlackAckLatency relies on when it pairs sends with acknowledgements.
    return rt_.block_on(asio::co_spawn(
        rt_.executor(),
        [](velmar::base::http::WsSender tx, std::vector<std::string> frames) -> asio::awaitable<std::vector<SteadyClock::time_point>> {
          std::vector<SteadyClock::time_point> at;
          at.reserve(frames.size());
          for (auto& f : frames) {
            at.push_back(SteadyClock::now());
            co_await tx.send_text(std::move(f));
          }
          co_return at;
        }(tx, std::move(frames)),
        asio::use_awaitable));
  }

  std::optional<SteadyClock::time_point> acked(const std::string& envelope_id) {
    std::lock_guard lock(mu_);
    auto it = acks_.find(envelope_id);
    if (it == acks_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t ack_count() {
    std::lock_guard lock(mu_);
    return acks_.size();
  }

 private:
  // Runs once per connection until receive() throws or yields no message; both simply end the
  // session. A later connection replaces `tx_`, so send_all always addresses the newest one.
  asio::awaitable<void> session(velmar::base::http::WebSocket ws) {
    {
      std::lock_guard lock(mu_);
      tx_ = ws.sender();
    }
    // Counted after `tx_` is stored: whoever sees connections() rise can call send_all and get the
    // sender of that connection. The other order would leave a gap with an empty or older sender.
    ++connections_;
    for (;;) {
      std::optional<velmar::base::http::WsMessage> m;
      try {
        m = co_await ws.receive();
      } catch (...) {
        break;
      }
      if (!m) break;
      // Taken before the parsing and the lock, so neither adds to the latency of this
      // acknowledgement.
      const auto at = SteadyClock::now();
      boost::system::error_code ec;
      auto v = json::parse(m->data, ec);
      // Text that is not a JSON object is passed over and the connection stays open.
      if (ec || !v.is_object()) continue;
      if (const auto* id = v.as_object().if_contains("envelope_id"); id && id->is_string()) {
        std::lock_guard lock(mu_);
        // emplace keeps the first time for an id; a second acknowledgement of the same envelope
        // changes neither the time nor ack_count().
        acks_.emplace(std::string(id->as_string()), at);
      }
    }
  }

  velmar::base::async::Runtime& rt_;
  std::unique_ptr<velmar::base::http::Server> server_;
  // Guards `tx_` and `acks_`, which the sessions write on the runtime while the benchmark's thread
  // reads them. `connections_` is atomic and needs no lock.
  std::mutex mu_;
  velmar::base::http::WsSender tx_;
  std::unordered_map<std::string, SteadyClock::time_point> acks_;
  std::atomic<int> connections_{0};
};

// A top-level channel message, without thread_ts, already serialised for the socket. The envelope
// id is what the acknowledgement is matched by; the event id and ts are varied with it so that the
// events differ as well.
std::string channel_envelope(const std::string& envelope_id, const std::string& event_id, const std::string& ts) {
  return json::serialize(json::object{
      {"envelope_id", envelope_id},
      {"type", "events_api"},
      {"accepts_response_payload", false},
      {"payload",
       {{"team_id", "T1"},
        {"event_id", event_id},
        {"event", {{"type", "message"}, {"channel", "C1"}, {"user", "U1"}, {"text", "hello there"}, {"ts", ts}}}}}});
}

// The first envelope's routing waits `delay` on auth.test (the bot user id is
// not known yet); meanwhile a burst of 1,000 envelopes arrives. Each one's
// time from its send on the Slack side to its acknowledgement read there.
void BM_SlackAckLatency(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  // The Slack side gets a runtime of its own, so its sends and reads do not queue behind the
  // adapter's work on the rig's runtime. It is declared before `side`, which needs it in its
  // destructor.
  velmar::base::async::Runtime side_rt{1};
  SocketSide side(side_rt);
  const std::string socket_url = side.url();
  Transport slow_identity = [socket_url, delay](velmar::base::http::Request req) -> sl::Task<velmar::base::http::Response> {
    velmar::base::http::Response r;
    r.status = 200;
    if (req.url.find("/apps.connections.open") != std::string::npos) {
      r.body = R"({"ok":true,"url":")" + socket_url + "\"}";
    } else if (req.url.find("/auth.test") != std::string::npos) {
      // The timer suspends only this coroutine and holds no thread, so the delay stands for a slow
      // answer and not for a busy runtime.
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
      r.body = R"({"ok":true,"user_id":"UBOT"})";
    } else {
      r.body = R"({"ok":true})";
    }
    co_return r;
  };
  std::vector<double> us;
  std::size_t missing = 0;
  for (auto _ : state) {
    // A new rig means a new adapter that does not know the bot user id yet, which is what makes
    // the first envelope wait on auth.test.
    SlackBenchRig rig(slow_identity);
    velmar::base::async::Watch<bool> stop{false};
    sl::SlackRunInputs in{velmar::base::log::Secret("xapp-bench"), rig.services, stop.subscribe()};
    auto running = asio::co_spawn(rig.rt.executor(), sl::run_slack_adapter(std::move(in)), asio::use_future);
    if (!velmar::bench::wait_until([&] { return side.connections() > 0; }, std::chrono::seconds(10))) {
      state.SkipWithError("no Socket Mode connection");
      stop.send(true);
      break;
    }
    side.send_all({R"({"type":"hello","num_connections":1})", channel_envelope("env-first", "Ev-first", "1700000000.000001")});
    velmar::bench::wait_until([&] { return side.acked("env-first").has_value(); }, std::chrono::seconds(10));
    // The routing task has the first envelope and waits on auth.test.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> burst;
    for (int i = 0; i < 1000; ++i) {
      burst.push_back(channel_envelope("env-" + std::to_string(i), "Ev-" + std::to_string(i),
                                       "1700000001." + std::to_string(100000 + i)));
    }
    const auto sent = side.send_all(std::move(burst));
    // 1,001 is the burst plus env-first. On a timeout the run goes on, and what did not arrive is
    // counted below.
    velmar::bench::wait_until([&] { return side.ack_count() >= 1001; }, std::chrono::seconds(30));
    for (int i = 0; i < 1000; ++i) {
      if (auto at = side.acked("env-" + std::to_string(i))) {
        // Both times come from the steady clock of this one process, so they can be subtracted
        // directly.
        us.push_back(std::chrono::duration<double, std::micro>(*at - sent[static_cast<std::size_t>(i)]).count());
      } else {
        // Envelopes without an acknowledgement add no sample, so the percentiles mean little
        // unless "unacked" is 0.
        ++missing;
      }
    }
    stop.send(true);
    // Gives the adapter time to finish before the rig it runs on is destroyed.
    running.wait_for(std::chrono::seconds(15));
  }
  state.counters["unacked"] = static_cast<double>(missing);
  velmar::bench::percentiles(state, us, "us");
}
// One iteration per delay is required: `side` keeps its acknowledgements for its whole life and
// the envelope ids repeat, so a second pass would find the times of the first.
BENCHMARK(BM_SlackAckLatency)->ArgName("web_api_delay_ms")->Arg(0)->Arg(200)->Arg(2000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the adapter with every bounded map full ----

void BM_SlackAdapterFullMaps(benchmark::State& state) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  Transport distinct_ts = [counter](velmar::base::http::Request req) -> sl::Task<velmar::base::http::Response> {
    if (req.url.find("/chat.startStream") != std::string::npos) {
      velmar::base::http::Response r;
      r.status = 200;
      // Gives each stream a ts of its own: 1700000100.100000, then .100001 and so on. The counter
      // is shared, so copies of the transport continue the same sequence.
      r.body = R"({"ok":true,"ts":"1700000100.)" + std::to_string(100000 + counter->fetch_add(1)) + "\"}";
      co_return r;
    }
    co_return co_await instant_slack(std::move(req));
  };
  for (auto _ : state) {
    SlackBenchRig rig(distinct_ts, true);
    // The bot user id first: it is not one of the bounded maps.
    rig.rt.block_on(asio::co_spawn(
        rig.rt.executor(),
        [](std::shared_ptr<sl::SlackAdapter> a) -> asio::awaitable<int> {
          co_await a->get_bot_user_id();
          co_return 0;
        }(rig.slack),
        asio::use_awaitable));
    const std::size_t heap0 = velmar::bench::heap_in_use_bytes();
    auto sizes = rig.rt.block_on(asio::co_spawn(
        rig.rt.executor(),
        [](std::shared_ptr<sl::SlackAdapter> a) -> asio::awaitable<std::array<std::size_t, 3>> {
          for (int i = 0; i < 1000; ++i) {
            co_await a->bot_participated_in_thread("C1", "1700000000." + std::to_string(100000 + i));
            co_await a->note_other_bot_in_thread("1700000050." + std::to_string(100000 + i));
          }
          velmar::core::chat::ChannelRef channel;
          channel.platform = "slack";
          channel.channel_id = "C1";
          for (int i = 0; i < 1024; ++i) {
            // Stream threads start at .200000 while the participations end at .100999, so the two
            // groups have no thread in common.
            channel.thread_id = "1700000000." + std::to_string(200000 + i);
            std::optional<velmar::core::chat::StreamRecipient> who(std::in_place);
            who->user_id = "U1";
            who->team_id = "T1";
            co_await a->stream_begin(channel, std::move(who));
          }
          std::array<std::size_t, 3> sizes{};
          // The sizes are read back and reported so that the heap figure can be checked against
          // maps that were really filled.
          sizes[0] = co_await a->participated_size();
          sizes[1] = co_await a->bot_seen_size();
          sizes[2] = co_await a->streams_size();
          co_return sizes;
        }(rig.slack),
        asio::use_awaitable));
    const std::size_t heap1 = velmar::bench::heap_in_use_bytes();
    state.counters["heap_growth_kib"] = velmar::bench::kib_growth(heap0, heap1);
    state.counters["participations"] = static_cast<double>(sizes[0]);
    state.counters["bot_sightings"] = static_cast<double>(sizes[1]);
    state.counters["streams"] = static_cast<double>(sizes[2]);
  }
}
BENCHMARK(BM_SlackAdapterFullMaps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- an idle `velmar run` with one Socket Mode connection ----

// The Web API at slack.com, reached by the program through HTTPS_PROXY (the
// CONNECT proxy of the test peers, serving slack.com with a certificate of a
// throw-away CA), and the Socket Mode WebSocket on loopback.
struct IdleSlack {
  // `side` is constructed first because its URL, with the port, goes into the answer to
  // apps.connections.open. On destruction the API server is stopped first, then `side` stops its
  // own.
  explicit IdleSlack(velmar::base::async::Runtime& rt) : rt(rt), side(rt) {
    velmar::base::http::Router router;
    const std::string url = side.url();
    router.any("/api/{method}", [url](velmar::base::http::ServerRequest req) -> asio::awaitable<velmar::base::http::ServerResponse> {
      const auto method = req.param("method").value_or("");
      if (method == "apps.connections.open") co_return velmar::base::http::ServerResponse::json(200, R"({"ok":true,"url":")" + url + "\"}");
      if (method == "auth.test") co_return velmar::base::http::ServerResponse::json(200, R"({"ok":true,"user_id":"UBOT"})");
      co_return velmar::base::http::ServerResponse::json(200, R"({"ok":true})");
    });
    api = std::make_unique<velmar::base::http::Server>(rt.executor(), std::move(router));
    velmar::bench::start_loopback(rt, *api);
  }
  ~IdleSlack() {
    velmar::bench::stop_server(rt, *api);
  }
  velmar::base::async::Runtime& rt;
  SocketSide side;
  std::unique_ptr<velmar::base::http::Server> api;
};

// Starts a program with stdout and stderr on /dev/null and returns its pid, or -1 if the spawn
// fails. `args` is taken by value because argv needs writable strings; the pointers need to last
// only until posix_spawnp returns. A negative `stdin_fd` leaves the child with this process's
// stdin.
pid_t spawn_quiet(std::vector<std::string> args, const std::vector<std::string>& env, int stdin_fd) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The actions run in the order they are added: stderr is duplicated from descriptor 1 after that
  // has been opened on /dev/null. dup2 also clears close-on-exec, so the pipe end survives as
  // descriptor 0.
  if (stdin_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to 10 s for a child to end, then kills it.
void reap(pid_t pid) {
  // `pid` must be positive: waitpid and kill give -1 a wider meaning than one child, so callers
  // check first. The caller also has to ask the child to end beforehand; this only waits.
  const auto until = SteadyClock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, nullptr, WNOHANG) != pid) {
    if (SteadyClock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void BM_SlackIdleRss(benchmark::State& state) {
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    state.SkipWithError("node is not installed");
    return;
  }
  velmar::bench::BenchCerts certs("slack", "DNS:slack.com");
  if (!certs.made) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  velmar::base::async::Runtime fake_rt{1};
  IdleSlack fake(fake_rt);
  const std::filesystem::path home = certs.dir + "/home";
  std::filesystem::create_directories(home);
  {
    json::object hosts{{"slack.com:443", {{"cert", certs.cert}, {"key", certs.key},
                                          {"target", "127.0.0.1:" + std::to_string(fake.api->port())},
                                          {"target_tls", false}}}};
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the proxy is started with it.
    std::ofstream(certs.dir + "/proxy.json") << json::serialize(json::object{{"ca", certs.ca}, {"hosts", hosts}});
    std::ofstream(home / "config.toml") << "[agent]\ncommand = \"true\"\nargs = []\nworking_dir = \"" << home.string()
                                        << "\"\n[slack]\nbot_token = \"xoxb-bench\"\napp_token = \"xapp-bench\"\n"
                                           "allow_all_users = true\n";
  }
  int proxy_in[2];
  // Close-on-exec keeps the children from inheriting the write end. If one held a copy, closing it
  // here would not give the proxy end of file on its stdin.
  if (::pipe2(proxy_in, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::vector<std::string> base_env;
  for (char** e = environ; *e != nullptr; ++e) base_env.emplace_back(*e);
  const pid_t proxy = spawn_quiet({"node", VELMAR_BENCH_SOURCE_DIR "/test/peers/connect_proxy.mjs", certs.dir + "/proxy.json",
                                   certs.dir + "/proxy.jsonl", certs.dir + "/proxy.port"},
                                  base_env, proxy_in[0]);
  ::close(proxy_in[0]);
  int proxy_port = 0;
  velmar::bench::wait_until([&] {
    std::ifstream f(certs.dir + "/proxy.port");
    return static_cast<bool>(f >> proxy_port) && proxy_port > 0;
  }, std::chrono::seconds(30));
  std::vector<long> rss;
  for (auto _ : state) {
    // Checked inside the loop and left with break, so that the code after it still closes the pipe
    // and reaps the proxy.
    if (proxy < 0 || proxy_port == 0) {
      state.SkipWithError("the CONNECT proxy did not start");
      break;
    }
    std::vector<std::string> env;
    for (const auto& v : base_env) {
      const auto name = v.substr(0, v.find('='));
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // Drops what the caller's environment would bring in, such as its own proxies, CA file or
      // program settings. Proxy names are compared in lower case because both HTTPS_PROXY and
      // https_proxy are in use.
      if (lower == "home" || lower == "https_proxy" || lower == "http_proxy" || lower == "no_proxy" ||
          lower == "all_proxy" || name == "SSL_CERT_FILE" || name.rfind("VELMAR_", 0) == 0 || name.rfind("GATEWAY_", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("HTTPS_PROXY=http://127.0.0.1:" + std::to_string(proxy_port));
    env.push_back("NO_PROXY=127.0.0.1,localhost");
    env.push_back("SSL_CERT_FILE=" + certs.ca);
    // The count only grows over the iterations, so a new connection shows as a rise: if two
    // earlier runs connected once each, the third waits for more than 2.
    const int before = fake.side.connections();
    const pid_t pid = spawn_quiet({VELMAR_BENCH_PROGRAM, "run", "--config", (home / "config.toml").string()}, env, -1);
    const bool connected = pid > 0 && velmar::bench::wait_until([&] { return fake.side.connections() > before; }, std::chrono::seconds(30));
    if (connected) {
      // Leaves a second without traffic after connecting, so that the reading is of an idle
      // process and not of its start.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      rss.push_back(velmar::bench::rss_kib_of(pid));
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      reap(pid);
    }
    if (!connected) {
      state.SkipWithError("velmar run did not open a Socket Mode connection within 30 s");
      break;
    }
  }
  ::close(proxy_in[1]);
  if (proxy > 0) reap(proxy);
  if (!rss.empty()) {
    std::sort(rss.begin(), rss.end());
    // The median: with five readings, index 2 of the sorted list. If no run connected, the counter
    // is left out.
    state.counters["idle_rss_kib"] = static_cast<double>(rss[rss.size() / 2]);
  }
}
BENCHMARK(BM_SlackIdleRss)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

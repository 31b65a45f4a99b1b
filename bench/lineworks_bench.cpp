// LINE WORKS, each figure beside its yardstick in the same run:
// - BM_LineWorksTokenCache/{lineworks,shared_mutex}: get_token of a fresh
//   token from 8 concurrent readers (aim p50 under 1 µs and at most 3× the
//   yardstick), beside a std::shared_mutex read lock and a copy of the token
//   on 8 threads;
// - BM_LineWorksJwtSign: build_jwt (2048-bit RSA) per second on one core,
//   beside jose's SignJWT of the same claims with the same key in Node
//   (bench/peers/jose_sign.mjs; OpenSSL signs in both: expect about 1×);
// - BM_LineWorksIntakeWrk: wrk (64 keep-alive loopback connections, 5 s
//   each) posting a signed 1 KiB direct text callback to the route over a
//   test state (the worker runs it with a gate that answers true, no
//   acknowledgement, one draining receiver), then a bare http::Server
//   answering 200 to the same POST, then Node's http sink: requests/s, p50
//   and p99 of each and the ratios (aim at least 70 % of the bare server and
//   at least Node's rate). Skips without wrk;
// - BM_LineWorksOverflow: with the 8 workers held and 64 events waiting, the
//   answer to one more signed 1 KiB callback (503), p50 and p99 (aim p99 under
//   1 ms).
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/broadcast.hpp"
#include "base/async/runtime.hpp"
#include "base/async/semaphore.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/hash.hpp"
#include "base/crypto/signature.hpp"
#include "base/http/server.hpp"
#include "bench/loopback_server.hpp"
#include "bench/sampling.hpp"
#include "bench/wrk_run.hpp"
#include "gateway/src/adapters/lineworks/adapter.hpp"
#include "gateway/src/adapters/lineworks/webhook.hpp"
#include "gateway/src/lib/app_state.hpp"

namespace velmar::bench::lineworks {

namespace asio = boost::asio;
namespace http = base::http;
namespace lw = gateway::adapters::lineworks;
using namespace std::chrono_literals;

// Handed to the Node script as its second path, after the script itself. The definition joins
// adjacent string literals, so the macro must expand to a quoted string.
const std::string kLwPeers = VELMAR_BENCH_SOURCE_DIR "/test/peers";
const std::string kJoseSign = VELMAR_BENCH_SOURCE_DIR "/bench/peers/jose_sign.mjs";

// Generated on the first call and kept for the whole process. The slow key generation happens
// once, and the C++ and Node signers are compared on the same key.
const base::crypto::PrivateKey& lw_key() {
  static const base::crypto::PrivateKey key = base::crypto::PrivateKey::generate_rsa(2048);
  return key;
}

// The bot id and bot secret must match what lw_callback puts in its header and uses as HMAC key;
// change them together.
lw::LineWorksConfig lw_config(std::string auth_base) {
  lw::LineWorksConfig c;
  c.bot_id = "bot-1";
  c.bot_secret = base::log::Secret(std::string("bench-secret"));
  c.client_id = "client-1";
  c.client_secret = base::log::Secret(std::string("client-secret"));
  c.service_account = "sa@example";
  c.private_key = base::log::Secret(lw_key().to_pem());
  c.auth_base = std::move(auth_base);
  c.api_base = c.auth_base + "/v1.0";
  return c;
}

// A token endpoint on loopback that hands out a day-long token.
struct TokenEndpoint {
  // Keeps a reference to the runtime and uses it again in the destructor to stop the server, so
  // the runtime must be declared first and outlive this object. The server is already started when
  // the constructor returns, which lets base() read its port.
  explicit TokenEndpoint(base::async::Runtime& rt) : rt_(rt) {
    http::Router router;
    router.post("/oauth2/v2.0/token", [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      co_return http::ServerResponse::json(200, R"({"access_token":"bench-token","expires_in":86400})");
    });
    server = std::make_unique<http::Server>(rt.executor(), std::move(router));
    start_loopback(rt, *server);
  }
  ~TokenEndpoint() { stop_server(rt_, *server); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::unique_ptr<http::Server> server;

 private:
  base::async::Runtime& rt_;
};

constexpr int kLwReaders = 8;
// Calls per reader: 8 readers × 20000 calls give 160000 samples in one pass.
constexpr int kLwCalls = 20000;

// Argument 0 times the adapter's token cache, argument 1 the shared_mutex yardstick. Both reduce
// their samples with the same percentiles call, in nanoseconds.
void BM_LineWorksTokenCache(benchmark::State& state) {
  silence_logs();
  const bool bare = state.range(0) == 1;
  base::async::Runtime rt{kLwReaders};
  std::vector<double> samples;
  if (!bare) {
    TokenEndpoint endpoint(rt);
    auto adapter = lw::LineWorksAdapter::create(lw_config(endpoint.base()), rt.executor());
    http::Client client(rt.executor());
    auto* a = adapter.get();
    const auto limits = a->shared_limits();
    // Blocks until the first token has been fetched over HTTP, so the timed calls below start with
    // a fresh token in the cache and do not include that round trip.
    rt.block_on(a->token_cache().get_token(client, a->config(), limits));  // cached from here on
    for (auto _ : state) {
      // One vector per reader, sized before any coroutine starts: each writes only to its own
      // element, so no lock disturbs the timing and the references stay valid.
      std::vector<std::vector<double>> per(kLwReaders);
      std::atomic<int> done{0};
      for (int t = 0; t < kLwReaders; ++t) {
        // Everything is passed as a parameter instead of captured. Parameters are kept in the
        // coroutine frame, whereas captures would live in the temporary lambda, which is gone once
        // this statement ends. The vector and the counter are still references to locals of this
        // iteration.
        asio::co_spawn(
            rt.executor(),
            [](lw::LineWorksAdapter* a, http::Client* client, lw::CallLimits limits, std::vector<double>& out,
               std::atomic<int>& done) -> asio::awaitable<void> {
              out.reserve(kLwCalls);
              for (int i = 0; i < kLwCalls; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                auto token = co_await a->token_cache().get_token(*client, a->config(), limits);
                benchmark::DoNotOptimize(token);
                // The end time is read before the value is stored, so the cost of push_back falls
                // outside the measured span.
                out.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
              }
              // Comes after the reader's last write. Once the waiting thread sees the count reach
              // 8, all the samples are visible to it and can be merged.
              ++done;
            }(a, &client, limits, per[t], done),
            asio::detached);
      }
      wait_until([&] { return done == kLwReaders; }, 120s);
      for (auto& v : per) samples.insert(samples.end(), v.begin(), v.end());
    }
  } else {
    for (auto _ : state) samples = shared_mutex_read_samples(kLwReaders, kLwCalls);
  }
  percentiles(state, samples, "ns");
}
// A single iteration is enough, as each one already holds the full set of calls.
BENCHMARK(BM_LineWorksTokenCache)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

void BM_LineWorksJwtSign(benchmark::State& state) {
  silence_logs();
  // build_jwt is given only the config and a clock, so no endpoint is started for this address.
  const auto config = lw_config("http://127.0.0.1:1");
  std::int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lw::build_jwt(config, base::time::real_clock()));
    ++n;
  }
  // The rate is taken over the timed loop alone; the Node run below adds nothing to it.
  state.counters["signatures_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  const auto pem = std::filesystem::temp_directory_path() / "velmar_lw_bench_key.pem";
  {
    std::FILE* f = std::fopen(pem.c_str(), "w");
    if (f == nullptr) return;
    const std::string text = lw_key().to_pem();
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered text, so it has to happen before Node opens the file.
    std::fclose(f);
  }
  // If Node or its modules are missing, the error text is dropped and the output stays empty,
  // which leaves out the jose counter without failing the benchmark.
  const std::string cmd = "node '" + kJoseSign + "' '" + kLwPeers + "' '" + pem.string() + "' 2 2>/dev/null";
  std::string line;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    // Each read replaces the previous one, so only the last line survives. The JSON answer must
    // come last and fit in 255 characters, newline included.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) line = buf;
    ::pclose(p);
  }
  // Removed before parsing, because parse and at throw on unexpected output and would otherwise
  // leave the key file behind.
  std::filesystem::remove(pem);
  if (!line.empty()) {
    state.counters["jose_sign_per_s"] = boost::json::parse(line).at("jose_sign_per_s").to_number<double>();
  }
}
BENCHMARK(BM_LineWorksJwtSign)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// A signed 1 KiB direct text callback and its headers.
std::pair<std::string, std::vector<http::Header>> lw_callback() {
  // The text before the filler is 77 bytes and the closing quote and braces are 3, so 77 + 944 + 3
  // makes exactly 1024. Adjust the 80 if the JSON around it changes.
  const std::string body = R"({"type":"message","source":{"userId":"u-1"},"content":{"type":"text","text":")" +
                           std::string(1024 - 80, 'x') + "\"}}";
  // Computed over the exact body bytes, so the body must be final by this point.
  const std::string sig = base::crypto::base64_encode(base::crypto::hmac_sha256("bench-secret", body));
  return {body, {{"X-WORKS-Signature", sig}, {"X-WORKS-BotId", "bot-1"}}};
}

// Discards whatever it receives and ends only when the channel reports that it is closed. The
// receiver is taken by value, so the coroutine owns its subscription.
asio::awaitable<void> lw_drain(base::async::BroadcastReceiver<std::string> rx) {
  for (;;) {
    auto r = co_await rx.receive();
    if (std::holds_alternative<base::async::BroadcastClosed>(r)) co_return;
  }
}

void BM_LineWorksIntakeWrk(benchmark::State& state) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    state.SkipWithError("wrk not installed (scripts/deps.sh installs it)");
    return;
  }
  silence_logs();
  const int seconds = 5;
  base::async::Runtime rt{4};
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(gateway::lib::kEventCapacity);
  base::async::spawn(rt.executor(), lw_drain(events->subscribe()), "bench drain");
  auto s = std::make_shared<gateway::lib::AppState>();
  s->lineworks = lw::LineWorksAdapter::create(lw_config("http://127.0.0.1:1"), rt.executor());
  s->event_tx = events;
  s->http_client = std::make_shared<http::Client>(rt.executor());
  s->lineworks_permits = std::make_shared<base::async::Semaphore>(8);
  s->lineworks_ingress = std::make_shared<base::async::Semaphore>(64);
  s->gate_hook = [](std::string_view, std::string_view, std::string_view) { return true; };
  s->shutting_down = std::make_shared<std::atomic<bool>>(false);
  auto ctx = std::make_shared<lw::LineWorksRouteContext>();
  ctx->state = s;
  http::Router router;
  lw::mount_lineworks_route(router, "/webhook/lineworks", ctx);
  // Served by the same server and runtime as the webhook, so the ratio between the two reflects
  // the work of the webhook handler.
  router.post("/bare", [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse::empty(200);
  });
  http::Server server(rt.executor(), std::move(router));
  start_loopback(rt, server);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const auto [body, headers] = lw_callback();
  std::vector<std::pair<std::string, std::string>> lua_headers = {{"Content-Type", "application/json"}};
  for (const auto& h : headers) lua_headers.emplace_back(h.name, h.value);
  // One script drives all three targets, so each receives the same body and headers, even where
  // the signature is not checked.
  const std::string lua = lua_post(body, lua_headers);
  NodeSink sink;
  for (auto _ : state) {
    // The loads run one after the other and so do not compete with each other for the cores.
    auto l = run_wrk(base + "/webhook/lineworks", lua, seconds);
    auto b = run_wrk(base + "/bare", lua, seconds);
    std::optional<WrkResult> n;
    if (sink.port) n = run_wrk("http://127.0.0.1:" + std::to_string(sink.port) + "/", lua, seconds);
    if (!l || !b) {
      state.SkipWithError("wrk gave no figures");
      // Leaves the loop instead of returning, so that the server is still stopped below.
      break;
    }
    state.counters["lineworks_rps"] = l->rps;
    state.counters["lineworks_p50_us"] = l->p50_us;
    state.counters["lineworks_p99_us"] = l->p99_us;
    state.counters["bare_rps"] = b->rps;
    state.counters["bare_p50_us"] = b->p50_us;
    state.counters["bare_p99_us"] = b->p99_us;
    // A share of the bare rate: 70000 against 100000 requests/s gives 0.7, just meeting the aim.
    state.counters["lineworks_vs_bare"] = l->rps / b->rps;
    if (n) {
      state.counters["node_rps"] = n->rps;
      state.counters["lineworks_vs_node"] = l->rps / n->rps;
    }
  }
  stop_server(rt, server);
}
BENCHMARK(BM_LineWorksIntakeWrk)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Calls the webhook coroutine directly, without a socket or HTTP server. The samples cover the
// handler and the hand-over to the runtime and back.
void BM_LineWorksOverflow(benchmark::State& state) {
  silence_logs();
  base::async::Runtime rt{2};
  auto s = std::make_shared<gateway::lib::AppState>();
  s->lineworks = lw::LineWorksAdapter::create(lw_config("http://127.0.0.1:1"), rt.executor());
  auto events = std::make_shared<base::async::BroadcastChannel<std::string>>(256);
  auto rx = events->subscribe();
  s->event_tx = events;
  s->lineworks_permits = std::make_shared<base::async::Semaphore>(8);
  s->lineworks_ingress = std::make_shared<base::async::Semaphore>(64);
  s->shutting_down = std::make_shared<std::atomic<bool>>(false);
  std::vector<base::async::Semaphore::Guard> held;
  // Both semaphores are new and nobody else uses them, so all 8 and 64 acquisitions succeed and
  // can be dereferenced. The guards stay in the vector until the function ends, which keeps every
  // permit taken during the loop.
  for (int i = 0; i < 8; ++i) held.push_back(*s->lineworks_permits->try_acquire());
  for (int i = 0; i < 64; ++i) held.push_back(*s->lineworks_ingress->try_acquire());
  auto ctx = std::make_shared<lw::LineWorksRouteContext>();
  ctx->state = s;
  const auto [body, headers] = lw_callback();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto response = rt.block_on(lw::webhook(ctx, headers, body));
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Any other status means the callback did not meet a full queue, so the samples would describe
    // another path; the run ends without percentiles.
    if (response.status != 503) return state.SkipWithError("a callback found room");
  }
  percentiles(state, samples, "us");
}
// With 5000 samples, the p99 has about 50 slower ones above it, so a single outlier does not
// decide it.
BENCHMARK(BM_LineWorksOverflow)->Iterations(5000)->UseRealTime();

}  // namespace velmar::bench::lineworks

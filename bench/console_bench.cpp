// The runtime console's costs.
//
// BM_ConsoleArgon2Hash / BM_ConsoleArgon2Verify: Argon2id with the console's
// parameters (m=19456 KiB, t=2, p=1, 32 bytes) in process, beside
// BM_Argon2Tool, Debian's `argon2` command with the same parameters (its run
// includes the process start; aim within 1.2x). BM_HealthWhileVerifying:
// "/health" over loopback while 30 verifications wait on the blocking pool
// (counters p50_us, p99_us; yardstick p99 under 5 ms). BM_ConsoleSessionLookup:
// `RuntimeConsole::session` with 64 live sessions and a cookie header naming
// 3 tokens (yardstick 5 us). BM_ConsoleStatePublic against BM_ConsoleHealth:
// the public view of GET "/_velmar/console/state" and "/health" on the same
// server (yardstick: at least half the rate). BM_PairingMintExchange: mint,
// spend and the pending binding with its bindings.json write and syncs.
// BM_RuntimeJobTrue: a job whose program is `true`, from `run` to its result.
// BM_IdleSigninStreams: 200 sign-in event streams held open; counters
// kib_per_stream and cpu_ms_idle over 2 s without a keep-alive.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bench/keep_alive_client.hpp"
#include "base/async/runtime.hpp"
#include "base/http/server.hpp"
#include "gateway/src/adapters/runtime_console/console.hpp"
#include "gateway/src/adapters/runtime_console/context.hpp"
#include "gateway/src/adapters/runtime_console/routes.hpp"
#include "gateway/src/adapters/runtime_console_ui/console_ui.hpp"
#include "gateway/src/adapters/runtime_credentials/store.hpp"
#include "gateway/src/adapters/runtime_job/jobs.hpp"
#include "bench/memory.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace rc = velmar::gateway::adapters::runtime_console;
namespace cred = velmar::gateway::adapters::runtime_credentials;
namespace ui = velmar::gateway::adapters::runtime_console_ui;
namespace job = velmar::gateway::adapters::runtime_job;
using velmar::base::http::Router;
using velmar::base::http::Server;
using velmar::base::http::ServerRequest;
using velmar::base::http::ServerResponse;
using namespace std::chrono_literals;

// BM_Argon2Tool spells out the same password in its shell command; change both together or the two
// hash different input.
constexpr const char* kPassword = "correct horse battery staple";

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tpl[] = "/tmp/velmar-console-bench-XXXXXX";
    // mkdtemp fills in the X characters of the local array and creates the directory, so several
    // instances can exist at once. The path keeps its own copy of the name.
    path = ::mkdtemp(tpl);
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A console initialised by a deployment key, its store in memory, behind a
// server on a runtime of two workers with "/health" and the console routers.
struct ConsoleServer {
  // Member order matters. Members are initialised from top to bottom, so the directory exists
  // before the console opens it and the console before the context takes it. They are destroyed in
  // reverse, so the server goes before the runtime it runs on, and the directory goes last.
  TempDir dir;
  velmar::base::async::Runtime rt{2};
  std::shared_ptr<rc::RuntimeConsole> console =
      rc::RuntimeConsole::open(dir.path, std::nullopt, std::string("a-deployment-key-for-the-bench"), 0s);
  std::shared_ptr<rc::ConsoleContext> context = [this] {
    auto c = std::make_shared<rc::ConsoleContext>();
    c->console = console;
    c->credentials = cred::CredentialStore::in_memory(std::nullopt, std::nullopt, cred::StoreOptions{});
    return c;
  }();
  ui::SigninSlot slot;
  std::unique_ptr<Server> server;

  ConsoleServer() {
    Router router;
    router.get("/health", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse::text(200, "ok");
    });
    router.merge(rc::routes(context));
    router.merge(ui::routes(context, slot, ui::UiTimings{}));
    server = std::make_unique<Server>(rt.executor(), std::move(router));
    // Port 0 lets the kernel pick a free port, so runs do not collide. The bind is awaited here,
    // and clients then ask server->port() for the number.
    rt.block_on(server->bind(velmar::base::net::parse_listen_address("127.0.0.1:0")));
    server->start();
  }
  ~ConsoleServer() {
    // The destructor body runs before any member is destroyed, so the runtime's workers are still
    // there to carry out the stop.
    rt.block_on(server->stop(1s));
  }
};

// One keep-alive connection, one request in flight.
struct Client : velmar::bench::KeepAliveClient {
  using KeepAliveClient::KeepAliveClient;
  // Sends one request and returns only the status code, which callers compare with 200. Version 11
  // means HTTP/1.1, where a connection stays open by default. No cookie is set, so these requests
  // carry no session.
  int get(const std::string& target) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    return exchange(req).result_int();
  }
};

void BM_ConsoleArgon2Hash(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rc::hash_password(kPassword));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleArgon2Hash)->Unit(benchmark::kMillisecond);

void BM_ConsoleArgon2Verify(benchmark::State& state) {
  // Hashed once before the loop, so that only the verification is timed.
  const auto phc = rc::hash_password(kPassword);
  for (auto _ : state) {
    if (!rc::verify_password(kPassword, phc)) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleArgon2Verify)->Unit(benchmark::kMillisecond);

// The same work through Debian's tool (`argon2` from scripts/deps.sh).
void BM_Argon2Tool(benchmark::State& state) {
  if (std::system("command -v argon2 >/dev/null 2>&1") != 0) {
    state.SkipWithError("argon2 not installed");
    return;
  }
  for (auto _ : state) {
    // printf '%s' adds no newline, so the tool hashes exactly the 28 bytes of the password. The
    // options repeat the console's parameters: -t passes, -k KiB of memory, -p lanes, -l output
    // bytes.
    FILE* p = ::popen("printf '%s' 'correct horse battery staple' | argon2 saltsaltsaltsalt -id -t 2 -k 19456 -p 1 -l 32 -r",
                      "r");
    char buf[256];
    // Reads to the end of the output before pclose, so the tool never writes to a closed pipe.
    // pclose then waits for the shell, whose status is that of the last command in the pipeline,
    // argon2.
    while (std::fgets(buf, sizeof buf, p)) {
    }
    if (::pclose(p) != 0) state.SkipWithError("argon2 failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Argon2Tool)->Unit(benchmark::kMillisecond);

// Each iteration queues 30 verifications and then sends "/health" requests one after another until
// all have finished. Server and verifications share one runtime with two workers, so hashing on
// the workers themselves would hold up the replies and show in p99_us.
void BM_HealthWhileVerifying(benchmark::State& state) {
  ConsoleServer s;
  Client client(s.server->port());
  const auto phc = rc::hash_password(kPassword);
  std::vector<double> us;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::future<bool>> queued;
    for (int i = 0; i < 30; ++i) {
      // use_future starts the coroutine on the runtime at once and returns a future, which lets
      // this thread poll for completion without blocking. Starting the batch is kept off the
      // clock.
      queued.push_back(asio::co_spawn(s.rt.executor(), rc::verify_blocking(kPassword, phc), asio::use_future));
    }
    state.ResumeTiming();
    // Requests while the verifications run.
    while (std::any_of(queued.begin(), queued.end(),
                       [](auto& f) { return f.wait_for(0s) != std::future_status::ready; })) {
      // Each request is timed on its own, since the benchmark's time covers the whole batch. The
      // futures are checked only between requests, so the last request of a batch may end after
      // the verifications do.
      const auto t0 = std::chrono::steady_clock::now();
      if (client.get("/health") != 200) state.SkipWithError("health failed");
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    // get() rethrows an exception that ended a verification, so such a failure does not pass
    // unnoticed. The boolean result is not used.
    for (auto& f : queued) (void)f.get();
  }
  std::sort(us.begin(), us.end());
  // Without samples there is no percentile, and us.size() - 1 would wrap around. With 400 samples
  // p50_us is us[200] and p99_us is us[396]; the samples come from all iterations together.
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["requests"] = static_cast<double>(us.size());
  }
}
// The fixed count bounds the run at 5 x 30 = 150 verifications.
BENCHMARK(BM_HealthWhileVerifying)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ConsoleSessionLookup(benchmark::State& state) {
  TempDir dir;
  auto console = rc::RuntimeConsole::open(dir.path, std::nullopt, std::string("a-deployment-key-for-the-bench"), 0s);
  std::string last;
  // Only the token of the last session created is kept; the other 63 sessions just fill the table.
  for (int i = 0; i < 64; ++i) last = console->create_session().first;
  // Two stale tokens before the live one, as a browser may send.
  const std::vector<rc::Header> headers{
      {"host", "127.0.0.1:8080"},
      {"cookie", "__Host-tarkel_console=" + std::string(64, 'a') + "; tarkel_console=" + std::string(64, 'b') +
                     "; other=1; tarkel_console=" + last}};
  for (auto _ : state) {
    auto info = console->session(headers);
    // The live token comes last in the cookie header, so a lookup that gave up at the first token
    // of that name would fail here.
    if (!info) state.SkipWithError("no session");
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleSessionLookup);

void BM_ConsoleStatePublic(benchmark::State& state) {
  ConsoleServer s;
  Client client(s.server->port());
  for (auto _ : state) {
    if (client.get("/_velmar/console/state") != 200) state.SkipWithError("state failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleStatePublic);

// Same server and client as BM_ConsoleStatePublic, so the two differ only in the route requested.
void BM_ConsoleHealth(benchmark::State& state) {
  ConsoleServer s;
  Client client(s.server->port());
  for (auto _ : state) {
    if (client.get("/health") != 200) state.SkipWithError("health failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConsoleHealth);

void BM_PairingMintExchange(benchmark::State& state) {
  TempDir dir;
  // Unlike the in-memory store of ConsoleServer, this one is opened on a directory, so that file
  // writes are part of the time.
  auto store = cred::CredentialStore::open(dir.path, dir.path / "auth-key", std::nullopt, std::nullopt, cred::StoreOptions{});
  cred::BindingClient client;
  client.team_name = "Design team";
  for (auto _ : state) {
    const auto minted = store->pairing_codes().mint();
    // The mint result is tested before it is dereferenced; the short circuit keeps an empty one
    // from reaching consume.
    if (!minted || !store->pairing_codes().consume(minted->first)) {
      state.SkipWithError("mint or spend failed");
      break;
    }
    const auto issued = store->create_pending("Design team", client);
    // The binding is revoked off the clock, so the time covers mint, spend and creation but not
    // the clean-up.
    state.PauseTiming();
    (void)store->revoke(issued.binding_id);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PairingMintExchange)->Unit(benchmark::kMicrosecond);

void BM_RuntimeJobTrue(benchmark::State& state) {
  velmar::base::async::Runtime rt{2};
  job::RuntimeJobs jobs;
  // The map key is the name a request asks for, and the command is what runs for it; here both are
  // "true", with no arguments.
  jobs.jobs["true"] = job::LoginCommand{"true", {}};
  job::JobRegistry registry;
  std::uint64_t n = 0;
  for (auto _ : state) {
    job::JobRequest request;
    // One registry serves all iterations, so each job gets an id of its own: bench-1, bench-2 and
    // so on.
    request.job_id = "bench-" + std::to_string(++n);
    request.job = "true";
    request.timeout = 10s;
    request.max_stdout_bytes = 1024;
    auto result = rt.block_on(job::run(jobs, std::move(request), "bench", registry));
    // The result is a variant, and only the JSON object alternative counts as success.
    if (!std::holds_alternative<boost::json::object>(result)) state.SkipWithError("job failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimeJobTrue)->Unit(benchmark::kMillisecond);

// User plus system time of the whole process, all threads included. With 1 s 200,000 us of user
// and 50,000 us of system time it returns 1000 + 250 = 1250 ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Client and server ends live in this one process, so both counters include the cost of the two
// sides.
void BM_IdleSigninStreams(benchmark::State& state) {
  constexpr int kStreams = 200;
  ConsoleServer s;
  // The streams need both of these first: the session token goes into each request's cookie, and
  // the slot must hold the attempt that the request's attemptId names.
  const auto token = s.console->create_session().first;
  s.slot.replace("bench-attempt");
  for (auto _ : state) {
    asio::io_context ctx;
    std::vector<std::unique_ptr<beast::tcp_stream>> streams;
    const long before = velmar::bench::self_rss_kib();
    for (int i = 0; i < kStreams; ++i) {
      auto stream = std::make_unique<beast::tcp_stream>(ctx);
      stream->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.server->port()));
      bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/_velmar/console/signin/events?attemptId=bench-attempt",
                                            11};
      req.set(bhttp::field::host, "127.0.0.1");
      req.set(bhttp::field::cookie, "tarkel_console=" + token);
      bhttp::write(*stream, req);
      beast::flat_buffer buffer;
      bhttp::response_parser<bhttp::empty_body> parser;
      // Reads the header only. An event stream has no end while it is held open, so waiting for
      // the whole body would block here.
      bhttp::read_header(*stream, buffer, parser);
      if (parser.get().result_int() != 200) state.SkipWithError("stream refused");
      // Keeping the object keeps the socket open; letting it go would close the connection before
      // the measurement.
      streams.push_back(std::move(stream));
    }
    // Memory is read while all 200 streams are open, and the CPU baseline is taken after the
    // connecting, so that cpu_ms_idle covers only the two quiet seconds.
    const long open = velmar::bench::self_rss_kib();
    const double cpu0 = cpu_ms();
    std::this_thread::sleep_for(2s);
    state.counters["cpu_ms_idle"] = cpu_ms() - cpu0;
    // The cast comes before the division to keep the fraction. Growth of 6,500 KiB over 200
    // streams gives 32.5.
    state.counters["kib_per_stream"] = static_cast<double>(open - before) / kStreams;
    streams.clear();
  }
}
// One iteration is enough because the results are the counters. Real time is reported since the
// thread mostly sleeps and its CPU time would say little.
BENCHMARK(BM_IdleSigninStreams)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// The MCP runtime's hot paths, each beside its yardstick in the same run:
// the secret filter on 1 MiB of log text (memcpy of the same bytes); the
// facade's session lookup over 1, 1,000 and 10,000 tokens (a byte-by-byte
// scan of every token); connect of a connected server plus begin_call and
// the guard's end (the same locks taken bare), alone and from 64 tasks on two
// threads over ten servers; 10,000 tools/call of the scripted SDK server's
// echo tool over stdio and Streamable HTTP, one and 64 at a time (the SDK's
// own Client on the same server, bench/peers/mcp_sdk_client.mjs); 100
// concurrent connects of one idle stdio server (one lone connect); and save
// on auth.json (a bare write, fsync, rename and directory fsync loop).
// The server benchmarks need the Node peers (test/peers, `npm ci`).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "bench/child_process.hpp"
#include "base/async/mutex.hpp"
#include "base/async/runtime.hpp"
#include "base/async/rwlock.hpp"
#include "base/async/signals.hpp"
#include "mcp/src/auth/store.hpp"
#include "mcp/src/mcp/redact.hpp"
#include "mcp/src/mcp/runtime.hpp"
#include "mcp/src/mcp/session_tokens.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace velmar;
using namespace std::chrono_literals;

const std::string kPeers = VELMAR_BENCH_SOURCE_DIR "/test/peers";
const std::string kScripted = VELMAR_BENCH_SOURCE_DIR "/mcp/tests/peers/scripted_server.mjs";
const std::string kSdkClient = VELMAR_BENCH_SOURCE_DIR "/bench/peers/mcp_sdk_client.mjs";

bool peers_installed() { return std::filesystem::exists(kPeers + "/node_modules/@modelcontextprotocol/sdk"); }

// ------------------------------------------------------------ the filter

// 1 MiB of log lines, about 1% of them carrying a secret.
std::string mixed_log_text() {
  std::string out;
  std::mt19937 rng(7);
  const char* plain[] = {"GET /v1/models 200 12ms user=alice request_id=9f1c2e", "tool call finished name=search took_ms=88",
                         "connected to upstream host=api.example.com port=443", "cache miss key=repo/main/README.md"};
  const char* secret[] = {"retrying with access_token=ya29.a0AfH6SMBx7 after 401", "aws key AKIAIOSFODNN7EXAMPLE in env",
                          "header authorization: Bearer eyJhbGciOi.payload.sig"};
  while (out.size() < (1u << 20)) {
    if (rng() % 100 == 0) {
      out += secret[rng() % 3];
    } else {
      out += plain[rng() % 4];
    }
    out += '\n';
  }
  out.resize(1u << 20);
  return out;
}

void BM_RedactSecrets1MiB(benchmark::State& state) {
  const std::string text = mixed_log_text();
  for (auto _ : state) benchmark::DoNotOptimize(mcp::mcp::redact_secrets(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactSecrets1MiB);

void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string text = mixed_log_text();
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memcpy1MiB);

// ------------------------------------------------------------ session lookup

void BM_SessionCtxFromExtensions(benchmark::State& state) {
  mcp::mcp::SessionTokens tokens;
  std::string last;
  for (int i = 0; i < state.range(0); ++i) last = tokens.mint("session-" + std::to_string(i));
  mcp::protocol::RequestHead head{"POST", "/mcp", {{"Authorization", "Bearer " + last}}};
  for (auto _ : state) benchmark::DoNotOptimize(mcp::mcp::session_ctx_from_extensions(&head, tokens));
}
BENCHMARK(BM_SessionCtxFromExtensions)->Arg(1)->Arg(1000)->Arg(10000)->ArgName("tokens");

// The physical bound of a full scan: the presented token compared with every
// stored one, every byte.
void BM_TokenByteScan(benchmark::State& state) {
  mcp::mcp::SessionTokens minter;
  std::vector<std::string> stored;
  for (int i = 0; i < state.range(0); ++i) stored.push_back(minter.mint("s"));
  const std::string presented = stored.back();
  for (auto _ : state) {
    std::size_t found = stored.size();
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const auto& s = stored[i];
      unsigned char diff = s.size() != presented.size();
      for (std::size_t b = 0; b < s.size() && b < presented.size(); ++b)
        diff |= static_cast<unsigned char>(s[b] ^ presented[b]);
      if (diff == 0) found = i;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_TokenByteScan)->Arg(1)->Arg(1000)->Arg(10000)->ArgName("tokens");

// ------------------------------------------------------------ connected servers

std::string scripted_stdio(const std::vector<std::string>& extra = {}) {
  bj::array args{kScripted, kPeers};
  for (const auto& e : extra) args.emplace_back(e);
  return bj::serialize(bj::object{{"type", "stdio"}, {"command", "node"}, {"args", args}});
}

mcp::mcp::RuntimeOptions bench_options(base::async::Runtime& rt) {
  mcp::mcp::RuntimeOptions o;
  o.executor = rt.executor();
  return o;
}

// A manager with `n` connected copies of the scripted stdio server, "s0".. .
struct Connected {
  explicit Connected(int n, base::async::Runtime& rt) : rt(rt) {
    std::string servers;
    for (int i = 0; i < n; ++i) servers += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\":" + scripted_stdio();
    manager.emplace(mcp::mcp::McpRuntimeManager::from_config_with_auth_path(
        mcp::mcp::McpConfig::parse("{\"mcpServers\":{" + servers + "}}"), "/nonexistent/auth.json", bench_options(rt)));
    for (int i = 0; i < n; ++i) rt.block_on(manager->connect("s" + std::to_string(i)));
  }
  ~Connected() { rt.block_on(manager->shutdown()); }
  base::async::Runtime& rt;
  std::optional<mcp::mcp::McpRuntimeManager> manager;
};

asio::awaitable<void> connect_loop(benchmark::State& state, mcp::mcp::McpRuntimeManager m) {
  for (auto _ : state) {
    co_await m.connect("s0");
    auto guard = co_await m.begin_call("s0");
    benchmark::DoNotOptimize(guard);
  }
}

void BM_ConnectConnectedAndBeginCall(benchmark::State& state) {
  if (!peers_installed()) return state.SkipWithError("node peers not installed");
  base::async::ignore_sigpipe();
  base::async::Runtime rt(2);
  Connected c(1, rt);
  rt.block_on(connect_loop(state, *c.manager));
}
BENCHMARK(BM_ConnectConnectedAndBeginCall)->UseRealTime();

// The same locks connect and begin_call take, bare: the connect lock, the
// servers write lock twice and the breaker's mutex.
asio::awaitable<void> bare_lock_loop(benchmark::State& state, base::async::AsyncMutex& connect,
                                     base::async::AsyncRwLock& servers, std::mutex& breaker) {
  for (auto _ : state) {
    auto held = co_await connect.lock();
    {
      auto w = co_await servers.write();
      std::lock_guard b(breaker);
    }
    held.unlock();
    auto w = co_await servers.write();
    benchmark::DoNotOptimize(&w);
  }
}

void BM_BareConnectLocks(benchmark::State& state) {
  base::async::Runtime rt(2);
  base::async::AsyncMutex connect;
  base::async::AsyncRwLock servers;
  std::mutex breaker;
  rt.block_on(bare_lock_loop(state, connect, servers, breaker));
}
BENCHMARK(BM_BareConnectLocks)->UseRealTime();

// 64 tasks on two worker threads, each task `per_task` rounds on server i % 10.
template <class Round>
void run_tasks(benchmark::State& state, base::async::Runtime& rt, int per_task, Round round) {
  for (auto _ : state) {
    std::atomic<int> left{64};
    for (int t = 0; t < 64; ++t) {
      auto task = [&, t]() -> asio::awaitable<void> {
        for (int i = 0; i < per_task; ++i) co_await round(t % 10);
        left.fetch_sub(1);
      };
      asio::co_spawn(rt.executor(), task(), asio::detached);
    }
    while (left.load() != 0) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * 64 * per_task);
}

void BM_ConnectConnectedContended(benchmark::State& state) {
  if (!peers_installed()) return state.SkipWithError("node peers not installed");
  base::async::ignore_sigpipe();
  base::async::Runtime rt(2);
  Connected c(10, rt);
  auto m = *c.manager;
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) names.push_back("s" + std::to_string(i));
  run_tasks(state, rt, 200, [&](int s) -> asio::awaitable<void> {
    co_await m.connect(names[s]);
    auto guard = co_await m.begin_call(names[s]);
  });
}
BENCHMARK(BM_ConnectConnectedContended)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareConnectLocksContended(benchmark::State& state) {
  base::async::Runtime rt(2);
  std::vector<std::unique_ptr<base::async::AsyncMutex>> connect;
  for (int i = 0; i < 10; ++i) connect.push_back(std::make_unique<base::async::AsyncMutex>());
  base::async::AsyncRwLock servers;
  std::mutex breaker;
  run_tasks(state, rt, 200, [&](int s) -> asio::awaitable<void> {
    auto held = co_await connect[s]->lock();
    {
      auto w = co_await servers.write();
      std::lock_guard b(breaker);
    }
    held.unlock();
    auto w = co_await servers.write();
  });
}
BENCHMARK(BM_BareConnectLocksContended)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ the client path

// The SDK client's calls per second on the same server, from its last line.
double sdk_calls_per_s(const std::string& transport, const std::string& target, int calls, int concurrency) {
  velmar::bench::ChildProcess c("node '" + kSdkClient + "' '" + kPeers + "' " + transport + " '" + target + "' " +
                                std::to_string(calls) + " " + std::to_string(concurrency));
  const auto last = c.last_json();
  if (!last.is_object()) return 0;
  return last.at("calls_per_s").to_number<double>();
}

asio::awaitable<void> echo_calls(std::shared_ptr<mcp::protocol::ClientSession> peer, int calls, int concurrency) {
  std::atomic<int> next{0};
  std::atomic<int> running{concurrency};
  auto ex = co_await asio::this_coro::executor;
  auto one = [&]() -> asio::awaitable<void> {
    while (next.fetch_add(1) < calls) {
      bj::value params = bj::object{{"name", "echo"}, {"arguments", bj::object{{"text", "hello"}}}};
      co_await peer->request("tools/call", std::move(params), 20s);
    }
    running.fetch_sub(1);
  };
  for (int i = 0; i < concurrency; ++i) asio::co_spawn(ex, one(), asio::detached);
  while (running.load() != 0) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

void client_path(benchmark::State& state, bool http) {
  if (!peers_installed()) return state.SkipWithError("node peers not installed");
  base::async::ignore_sigpipe();
  const int calls = 10000;
  const int concurrency = static_cast<int>(state.range(0));
  std::unique_ptr<velmar::bench::ChildProcess> server;
  std::string decl, target;
  if (http) {
    server = std::make_unique<velmar::bench::ChildProcess>("exec node '" + kScripted + "' '" + kPeers + "' --transport http");
    const auto port = bj::parse(server->line()).at("port").to_number<int>();
    target = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    decl = bj::serialize(bj::object{{"type", "http"}, {"url", target}});
  } else {
    target = kScripted;
    decl = scripted_stdio();
  }
  base::async::Runtime rt(2);
  auto m = mcp::mcp::McpRuntimeManager::from_config_with_auth_path(
      mcp::mcp::McpConfig::parse("{\"mcpServers\":{\"s\":" + decl + "}}"), "/nonexistent/auth.json", bench_options(rt));
  rt.block_on(m.connect("s"));
  auto peer = rt.block_on(m.arc_peer("s"));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // On the workers, as the facade's calls run.
    auto on_workers = asio::co_spawn(rt.executor(), echo_calls(peer, calls, concurrency), asio::use_awaitable);
    rt.block_on(std::move(on_workers));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double ours = calls * static_cast<double>(state.iterations()) / seconds;
  const double sdk = sdk_calls_per_s(http ? "http" : "stdio", target, calls, concurrency);
  state.counters["calls_per_s"] = ours;
  state.counters["sdk_calls_per_s"] = sdk;
  state.counters["ratio_to_sdk"] = sdk > 0 ? ours / sdk : 0;
  peer.reset();
  rt.block_on(m.shutdown());
}

void BM_ToolsCallStdio(benchmark::State& state) { client_path(state, false); }
BENCHMARK(BM_ToolsCallStdio)->Arg(1)->Arg(64)->ArgName("concurrency")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_ToolsCallHttp(benchmark::State& state) { client_path(state, true); }
BENCHMARK(BM_ToolsCallHttp)->Arg(1)->Arg(64)->ArgName("concurrency")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ concurrent connects

void BM_HundredConnectsOneChild(benchmark::State& state) {
  if (!peers_installed()) return state.SkipWithError("node peers not installed");
  base::async::ignore_sigpipe();
  const int callers = static_cast<int>(state.range(0));
  base::async::Runtime rt(2);
  const auto record = std::filesystem::temp_directory_path() / ("velmar-bench-connects-" + std::to_string(::getpid()));
  double total_ms = 0;
  int children = 0;
  for (auto _ : state) {
    std::filesystem::remove(record);
    auto m = mcp::mcp::McpRuntimeManager::from_config_with_auth_path(
        mcp::mcp::McpConfig::parse("{\"mcpServers\":{\"s\":" + scripted_stdio({"--record", record.string()}) + "}}"),
        "/nonexistent/auth.json", bench_options(rt));
    std::atomic<int> left{callers};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < callers; ++i) {
      auto one = [&]() -> asio::awaitable<void> {
        co_await m.connect("s");
        left.fetch_sub(1);
      };
      asio::co_spawn(rt.executor(), one(), asio::detached);
    }
    while (left.load() != 0) std::this_thread::sleep_for(100us);
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    rt.block_on(m.shutdown());
    std::FILE* f = std::fopen(record.c_str(), "r");
    char line[8192];
    while (f && std::fgets(line, sizeof line, f)) children += std::strstr(line, "\"initialize\"") != nullptr;
    if (f) std::fclose(f);
  }
  std::filesystem::remove(record);
  state.counters["to_last_success_ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["children_per_round"] = children / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HundredConnectsOneChild)->Arg(1)->Arg(100)->ArgName("callers")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------ auth.json

mcp::protocol::StoredOAuthCredentials bench_login(int i) {
  mcp::protocol::StoredOAuthCredentials c;
  c.client_id = "client-" + std::to_string(i);
  mcp::protocol::StoredTokenResponse tr;
  tr.access_token = std::string(120, 'a');
  tr.token_type = "bearer";
  tr.expires_in = 3600;
  tr.refresh_token = std::string(80, 'r');
  c.token_response = tr;
  c.token_received_at = 1700000000;
  return c;
}

std::filesystem::path bench_dir(const char* name) {
  // Beside the build, on the disk the broker's home would be on.
  const auto dir = std::filesystem::current_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// One write, fsync, rename and directory fsync of `bytes` at `path`.
void bare_durable_replace(const std::filesystem::path& dir, const std::string& bytes) {
  const auto tmp = dir / "bare.json.tmp";
  const auto path = dir / "bare.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::write(fd, bytes.data(), bytes.size()) < 0) std::perror("write");
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), path.c_str());
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(d);
  ::close(d);
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The shared disk's fsync time moves from one moment to the next, so each
// iteration is one save and one bare replace of the same number of bytes in
// the same directory, timed apart: `ratio_to_bare` is the bare median over
// the save median (at least 0.8).
void BM_SaveAuthJson(benchmark::State& state) {
  const auto dir = bench_dir("velmar-bench-auth");
  const auto path = dir / "auth.json";
  base::async::Runtime rt(2);
  for (int i = 0; i < 4; ++i) rt.block_on(mcp::auth::McpCredentialStore(path, "k" + std::to_string(i)).save(bench_login(i)));
  mcp::auth::McpCredentialStore store(path, "k0");
  const std::string bytes(std::filesystem::file_size(path), 'x');
  std::vector<double> save_us, bare_us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    rt.block_on(store.save(bench_login(0)));
    auto t1 = std::chrono::steady_clock::now();
    bare_durable_replace(dir, bytes);
    auto t2 = std::chrono::steady_clock::now();
    save_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double save = median_of(save_us), bare = median_of(bare_us);
  state.counters["save_median_us"] = save;
  state.counters["bare_median_us"] = bare;
  state.counters["ratio_to_bare"] = save > 0 ? bare / save : 0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveAuthJson)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bare floor of a durable replace alone, for reference.
void BM_BareDurableReplace(benchmark::State& state) {
  const auto dir = bench_dir("velmar-bench-bare");
  const std::string bytes(1400, 'x');
  for (auto _ : state) bare_durable_replace(dir, bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareDurableReplace)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

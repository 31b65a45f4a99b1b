// Session pool: get_or_create of a live session (yardstick 20 µs), the idle
// sweep of a pool holding 10,000 sessions (yardstick 10 ms) and the memory an
// idle session costs the broker (yardstick 64 KiB). Each session holds three
// descriptors, so the 10,000-session sweep needs a descriptor limit above
// 30,000 and says so where it is lower (20,000 on the CI machines); the
// 6,000-session sweep fits there, and the sweep is linear in the session
// count; beside it, floor_ms is the least any sweep of as many entries does
// (a copy out of an ordered map and a try_lock each), measured in the same
// run. Agents are in-process, two pipes each, answering initialize and
// session/new, so only the broker's side is measured. Memory is what the
// process holds once malloc has given back its free pages (RSS after
// malloc_trim), beside the heap malloc has handed out and not had back.
// State files go to /dev/shm.
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "core/src/acp/pool.hpp"
#include "bench/memory.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using velmar::core::acp::AcpConnection;
using velmar::core::acp::LaunchSpec;
using velmar::core::acp::PoolSettings;
using velmar::core::acp::SessionPool;

// Agent ends of finished fake agents: kept open so the broker's readers do
// not see the end of the stream.
std::mutex parked_mu;
std::vector<int> parked;
std::atomic<int> session_counter{0};

asio::awaitable<void> fake_agent(asio::posix::stream_descriptor in, asio::posix::stream_descriptor out) {
  asio::streambuf buf;
  for (int answered = 0; answered < 2;) {
    auto [ec, n] = co_await asio::async_read_until(in, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
    buf.consume(n);
    auto msg = json::parse(line).as_object();
    const auto method = std::string(msg.at("method").as_string());
    json::object reply{{"jsonrpc", "2.0"}, {"id", msg.at("id")}};
    if (method == "initialize") {
      reply["result"] = json::object{{"protocolVersion", 1}, {"agentCapabilities", json::object{{"loadSession", true}}}};
    } else {
      reply["result"] = json::object{{"sessionId", "sess_bench_" + std::to_string(++session_counter)}};
    }
    std::string text = json::serialize(reply) + "\n";
    co_await asio::async_write(out, asio::buffer(text), asio::use_awaitable);
    ++answered;
  }
  // Only the write end stays open (the broker's reader must not see the
  // end of the stream): three descriptors per session in all.
  in.close();
  std::lock_guard l(parked_mu);
  parked.push_back(out.release());
}

asio::awaitable<std::shared_ptr<AcpConnection>> start_in_process(asio::any_io_executor ex) {
  int to_agent[2], from_agent[2];
  if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  auto conn = AcpConnection::over_streams(ex, asio::posix::stream_descriptor(ex, to_agent[1]),
                                          asio::posix::stream_descriptor(ex, from_agent[0]), std::nullopt, {}, "bench");
  velmar::base::async::spawn(
      ex, fake_agent(asio::posix::stream_descriptor(ex, to_agent[0]), asio::posix::stream_descriptor(ex, from_agent[1])),
      "bench agent");
  co_await conn->initialize();
  co_return conn;
}

struct Bench {
  explicit Bench(std::size_t sessions) {
    static std::once_flag once;
    std::call_once(once, [] {
      velmar::base::log::Options o;
      o.filter = "velmar=error";
      velmar::base::log::init(o);
      rlimit r{65536, 65536};
      ::setrlimit(RLIMIT_NOFILE, &r);
    });
    dir = std::filesystem::path("/dev/shm") / ("velmar-pool-bench-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(sessions));
    PoolSettings s;
    s.agent.command = "in-process";
    s.agent.working_dir = (dir / "work").string();
    s.max_sessions = sessions + 10;
    s.state_dir = dir / ".velmar";
    auto ex = rt.executor();
    s.start_agent = [ex](LaunchSpec) { return start_in_process(ex); };
    pool = std::make_shared<SessionPool>(ex, std::move(s));
    // Without the trim, pages an earlier benchmark freed take the sessions
    // and the resident size does not move.
    ::malloc_trim(0);
    rss_before = velmar::bench::self_rss_bytes();
    heap_before = velmar::bench::heap_in_use_bytes();
    rt.block_on(fill(pool, sessions));
    ::malloc_trim(0);
    rss_after = velmar::bench::self_rss_bytes();
    heap_after = velmar::bench::heap_in_use_bytes();
  }
  ~Bench() {
    rt.block_on(pool->shutdown());
    pool.reset();
    velmar::core::acp::wait_for_stopping_agents();
    rt.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::lock_guard l(parked_mu);
    for (int fd : parked) ::close(fd);
    parked.clear();
  }
  static asio::awaitable<void> fill(std::shared_ptr<SessionPool> pool, std::size_t n) {
    std::optional<std::string> wd;
    std::vector<json::value> servers;
    std::optional<json::value> meta;
    for (std::size_t i = 0; i < n; ++i) {
      std::string key = "discord:" + std::to_string(i);
      co_await pool->get_or_create(std::move(key), wd, servers, meta);
    }
  }

  velmar::base::async::Runtime rt{2};
  std::filesystem::path dir;
  std::shared_ptr<SessionPool> pool;
  std::size_t rss_before = 0, rss_after = 0;
  std::size_t heap_before = 0, heap_after = 0;
};

// Whether the descriptor limit (raised to its hard limit) holds `sessions`
// sessions of three descriptors each and the process's own.
bool descriptors_hold(std::size_t sessions, benchmark::State& state) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return true;
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  const std::size_t needed = 3 * sessions + 256;
  if (r.rlim_cur >= needed) return true;
  state.SkipWithError(("needs " + std::to_string(needed) + " descriptors; the limit is " +
                       std::to_string(r.rlim_cur))
                          .c_str());
  return false;
}

asio::awaitable<void> get_loop(std::shared_ptr<SessionPool> pool, benchmark::State& state) {
  const std::string key = "discord:0";
  std::optional<std::string> wd;
  std::vector<json::value> servers;
  std::optional<json::value> meta;
  for (auto _ : state) benchmark::DoNotOptimize(co_await pool->get_or_create(key, wd, servers, meta));
}

void BM_PoolGetOrCreateExisting(benchmark::State& state) {
  Bench b(static_cast<std::size_t>(state.range(0)));
  b.rt.block_on(get_loop(b.pool, state));
}
BENCHMARK(BM_PoolGetOrCreateExisting)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

asio::awaitable<void> sweep_loop(std::shared_ptr<SessionPool> pool, benchmark::State& state) {
  for (auto _ : state) co_await pool->cleanup_idle(1'000'000);
}

// The sweep's yardstick in the same run: the least any sweep does, a copy of
// every entry (key and two shared handles) out of an ordered map and a
// try_lock of each; the median of 20, in milliseconds.
double sweep_floor_ms(std::size_t n) {
  struct Held {
    std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
    std::shared_ptr<int> activity = std::make_shared<int>(0);
  };
  std::map<std::string, Held> records;
  for (std::size_t i = 0; i < n; ++i) records.emplace("discord:" + std::to_string(i), Held{});
  std::vector<double> ms;
  for (int round = 0; round < 20; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, Held>> list;
    for (const auto& [k, h] : records) list.emplace_back(k, h);
    std::size_t idle = 0;
    for (auto& [k, h] : list) {
      if (h.lock->try_lock()) {
        idle += *h.activity == 0;
        h.lock->unlock();
      }
    }
    benchmark::DoNotOptimize(idle);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void BM_PoolIdleSweep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (!descriptors_hold(n, state)) {
    for (auto _ : state) {
    }
    return;
  }
  Bench b(n);
  b.rt.block_on(sweep_loop(b.pool, state));
  state.counters["floor_ms"] = sweep_floor_ms(n);
}
BENCHMARK(BM_PoolIdleSweep)->Arg(6000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PoolIdleSessionMemory(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Bench b(n);
    const auto per = [n](std::size_t before, std::size_t after) {
      return static_cast<double>(after > before ? after - before : 0) / static_cast<double>(n);
    };
    state.counters["bytes_per_session"] = per(b.rss_before, b.rss_after);
    state.counters["heap_bytes_per_session"] = per(b.heap_before, b.heap_after);
  }
}
BENCHMARK(BM_PoolIdleSessionMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

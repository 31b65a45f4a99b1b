// Memory given back by the built program: `velmar run` with "/acp" and a
// trivial C++ agent (one small process per session), driven by the ACP SDK's
// client (peers/acp_sessions.mjs). 1,000 sessions are opened, prompted once
// and closed, then 5,000 connections are opened, initialized and closed.
// Counters: the broker's resident size at start (`start_rss_kib`), at the
// peak of each phase and after it (the agents gone, then 2 s for the trim),
// and `*_kept_kib`, what each phase left above the start (aim 16 MiB). The
// yardstick in the same run is the broker's own start: `start_ms`, spawn to
// the first "/health" 200, and its resident size then.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.hpp"
#include "bench/program_probe.hpp"

extern char** environ;

namespace memory_return_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using velmar::bench::free_port;
using velmar::bench::health_ok;

pid_t spawn_quiet(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` at most `limit`; its exit status, or -1 (then it is killed).
int wait_bounded(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

std::size_t children_of(pid_t pid) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string child; in >> child;) ++n;
  }
  return n;
}

// Runs one client phase while sampling the broker's resident size; the peak.
long run_phase(pid_t broker, const std::string& url, const char* mode, int count, bool& ok) {
  std::atomic<bool> done{false};
  long peak = velmar::bench::rss_kib_of(broker);
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, velmar::bench::rss_kib_of(broker));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  const pid_t client = spawn_quiet({"node", VELMAR_BENCH_SOURCE_DIR "/bench/peers/acp_sessions.mjs",
                                    VELMAR_BENCH_SOURCE_DIR "/test/peers", url, mode, std::to_string(count)},
                                   env);
  ok = client > 0 && wait_bounded(client, 300s) == 0;
  done.store(true);
  sampler.join();
  return peak;
}

// After a phase: the agents gone (at most 30 s), then the trim's delay.
long settled_rss(pid_t broker) {
  const auto end = Clock::now() + 30s;
  while (children_of(broker) > 0 && Clock::now() < end) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(2s);
  return velmar::bench::rss_kib_of(broker);
}

void BM_MemoryGivenBack(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmar-memory-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "home");
  {
    std::ofstream cfg(dir / "config.toml");
    cfg << "[agent]\ncommand = \"" VELMAR_BENCH_TINY_AGENT "\"\nargs = []\nworking_dir = \"" << dir.string()
        << "\"\n[pool]\nmax_sessions = 2000\n";
  }
  for (auto _ : state) {
    const int port = free_port();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.rfind("HOME=", 0) != 0 && v.rfind("GATEWAY_LISTEN=", 0) != 0 && v.rfind("VELMAR_ACP_", 0) != 0)
        env.emplace_back(v);
    }
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port));
    env.push_back("VELMAR_ACP_ENABLED=1");
    const auto start = Clock::now();
    const pid_t broker = spawn_quiet({VELMAR_BENCH_PROGRAM, "run", "--config", (dir / "config.toml").string()}, env);
    bool up = false;
    while (broker > 0 && Clock::now() - start < 10s && !(up = health_ok(port))) std::this_thread::sleep_for(500us);
    const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!up) {
      if (broker > 0) ::kill(broker, SIGKILL), ::waitpid(broker, nullptr, 0);
      state.SkipWithError("no \"/health\" 200 within 10 s");
      break;
    }
    std::this_thread::sleep_for(500ms);
    const long start_rss = velmar::bench::rss_kib_of(broker);
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/acp";
    bool sessions_ok = false, connections_ok = false;
    const long sessions_peak = run_phase(broker, url, "sessions", 1000, sessions_ok);
    const long sessions_after = settled_rss(broker);
    const long connections_peak = run_phase(broker, url, "connections", 5000, connections_ok);
    const long connections_after = settled_rss(broker);
    ::kill(broker, SIGTERM);
    if (wait_bounded(broker, 30s) < 0) state.SkipWithError("the broker did not stop within 30 s");
    if (!sessions_ok || !connections_ok) {
      state.SkipWithError("a client phase failed (needs node and the test peers)");
      break;
    }
    state.counters["start_ms"] = start_ms;
    state.counters["start_rss_kib"] = static_cast<double>(start_rss);
    state.counters["sessions_peak_rss_kib"] = static_cast<double>(sessions_peak);
    state.counters["sessions_after_rss_kib"] = static_cast<double>(sessions_after);
    state.counters["sessions_kept_kib"] = static_cast<double>(sessions_after - start_rss);
    state.counters["connections_peak_rss_kib"] = static_cast<double>(connections_peak);
    state.counters["connections_after_rss_kib"] = static_cast<double>(connections_after);
    state.counters["connections_kept_kib"] = static_cast<double>(connections_after - start_rss);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MemoryGivenBack)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace memory_return_bench

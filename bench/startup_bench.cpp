// Start-up of the built program as an operator runs it: `velmar run` with the
// unified server on loopback and no agent started, spawned afresh each
// iteration. The manual time is spawn to the first "/health" 200, and
// `median_ms` its median; `idle_rss_kib` is the median of the child's
// resident size after 500 ms idle, and `idle_threads` its thread count.
// Yardsticks in the same run: spawn to exit of `velmar --version` (the
// program's loading and static set-up alone), of the dynamic loader listing
// the program's libraries (mapping them without relocating or running any)
// and of /bin/true (a process start).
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
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.hpp"
#include "bench/program_probe.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using velmar::bench::free_port;
using velmar::bench::health_ok;

// The Threads: line of another process's status; -1 when it cannot be read.
long threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

void BM_StartToHealth(benchmark::State& state) {
  const std::filesystem::path home = std::filesystem::temp_directory_path() / ("velmar-start-bench-" + std::to_string(::getpid()));
  std::vector<long> rss;
  std::vector<long> threads;
  std::vector<double> ms;
  for (auto _ : state) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    const int port = free_port();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      if (v.rfind("HOME=", 0) == 0 || v.rfind("GATEWAY_LISTEN=", 0) == 0 || v.rfind("VELMAR_ACP_ENABLED=", 0) == 0 ||
          v.rfind("PWD=", 0) == 0) {
        continue;
      }
      env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("GATEWAY_LISTEN=127.0.0.1:" + std::to_string(port));
    env_text.push_back("VELMAR_ACP_ENABLED=1");
    // The example names its agent program from the project root.
    env_text.push_back("PWD=" VELMAR_BENCH_SOURCE_DIR);
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = VELMAR_BENCH_PROGRAM, run = "run", flag = "--config",
                config = VELMAR_BENCH_SOURCE_DIR "/examples/unified.toml";
    char* argv[] = {prog.data(), run.data(), flag.data(), config.data(), nullptr};

    const auto start = Clock::now();
    pid_t pid = -1;
    // The child's log goes nowhere: it would interleave with the report.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    const int spawned = ::posix_spawn(&pid, prog.c_str(), &quiet, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&quiet);
    if (spawned != 0) {
      state.SkipWithError("the program could not be started");
      break;
    }
    bool up = false;
    while (Clock::now() - start < std::chrono::seconds(10)) {
      if (health_ok(port)) {
        up = true;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    if (up) ms.push_back(took * 1000);
    if (up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss.push_back(velmar::bench::rss_kib_of(pid));
      threads.push_back(threads_of(pid));
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!up) {
      state.SkipWithError("no \"/health\" 200 within 10 s");
      break;
    }
  }
  std::filesystem::remove_all(home);
  auto median = [](auto v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]);
  };
  if (!rss.empty()) {
    state.counters["median_ms"] = median(ms);
    state.counters["idle_rss_kib"] = median(rss);
    state.counters["idle_threads"] = median(threads);
  }
}
BENCHMARK(BM_StartToHealth)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Spawn to exit of one command that ends by itself; `median_ms` the median.
void BM_SpawnToExit(benchmark::State& state, std::vector<std::string> args) {
  std::vector<double> ms;
  for (auto _ : state) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the command could not be run to a clean exit");
      break;
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
  }
  if (!ms.empty()) {
    std::nth_element(ms.begin(), ms.begin() + static_cast<std::ptrdiff_t>(ms.size() / 2), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
  }
}
BENCHMARK_CAPTURE(BM_SpawnToExit, version, std::vector<std::string>{VELMAR_BENCH_PROGRAM, "--version"})
    ->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SpawnToExit, loader_list,
                  std::vector<std::string>{"/lib64/ld-linux-x86-64.so.2", "--list", VELMAR_BENCH_PROGRAM})
    ->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SpawnToExit, bin_true, std::vector<std::string>{"/bin/true"})
    ->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

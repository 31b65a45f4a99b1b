// automation-probe's Linux stand-in: the scan of /proc that finds the Computer
// Use service, over a process table with 1,000 extra processes (sleeps started
// by each benchmark and ended at its end) and one instance of the service.
// BM_AutomationProbeScan is the scan alone; its yardstick, BM_AutomationProbePgrep,
// is `pgrep -f '^computer-use-service( |$)'` (procps) run over the same table,
// the same scan with a pattern match, started as a process each iteration.
// The whole program against pgrep is timed from outside with hyperfine
// (bench/README.md).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "mac/automation-probe/linux/proc_backend.hpp"

namespace {

namespace probe = velmar::mac::automation_probe;

constexpr int kExtraProcesses = 1000;

pid_t spawn_quiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char path[] = "PATH=/usr/bin:/bin";
  char* envp[] = {path, nullptr};
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&quiet, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &quiet, nullptr, args.data(), envp);
  ::posix_spawn_file_actions_destroy(&quiet);
  return rc == 0 ? pid : -1;
}

// The extra processes and one instance of the service, each bounded to two
// minutes should the benchmark die, and ended with it.
class ServiceProcessTable {
 public:
  ServiceProcessTable() {
    const std::string service(probe::kComputerUseServiceId);
    instance_ = spawn_quiet({"bash", "-c", "exec -a '" + service + "' sleep 120"});
    for (int i = 0; i < kExtraProcesses; ++i) extra_.push_back(spawn_quiet({"sleep", "120"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!renamed(service) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~ServiceProcessTable() {
    for (const pid_t pid : extra_) end(pid);
    end(instance_);
  }
  ServiceProcessTable(const ServiceProcessTable&) = delete;
  ServiceProcessTable& operator=(const ServiceProcessTable&) = delete;

  bool ready() const {
    for (const pid_t pid : extra_) {
      if (pid < 0) return false;
    }
    return instance_ > 0 && renamed(std::string(probe::kComputerUseServiceId));
  }

 private:
  bool renamed(const std::string& service) const {
    std::ifstream in("/proc/" + std::to_string(instance_) + "/cmdline", std::ios::binary);
    const std::string args(std::istreambuf_iterator<char>(in), {});
    return args.rfind(service + '\0', 0) == 0;
  }
  static void end(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  pid_t instance_ = -1;
  std::vector<pid_t> extra_;
};

double processes_listed() {
  double n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) n += std::isdigit(static_cast<unsigned char>(e->d_name[0])) ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

void BM_AutomationProbeScan(benchmark::State& state) {
  const ServiceProcessTable table;
  if (!table.ready()) {
    state.SkipWithError("the process table could not be set up");
    return;
  }
  probe::linux_layer::ProcBackend backend;
  for (auto _ : state) {
    auto pids = backend.running_processes(probe::kComputerUseServiceId);
    if (pids.size() != 1) {
      state.SkipWithError("the service instance was not found once");
      break;
    }
    benchmark::DoNotOptimize(pids);
  }
  state.counters["processes"] = processes_listed();
}
BENCHMARK(BM_AutomationProbeScan)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AutomationProbePgrep(benchmark::State& state) {
  const ServiceProcessTable table;
  if (!table.ready()) {
    state.SkipWithError("the process table could not be set up");
    return;
  }
  const std::string pattern = "^" + std::string(probe::kComputerUseServiceId) + "( |$)";
  for (auto _ : state) {
    const pid_t pid = spawn_quiet({"pgrep", "-f", pattern});
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pgrep did not find the service");
      break;
    }
  }
  state.counters["processes"] = processes_listed();
}
BENCHMARK(BM_AutomationProbePgrep)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

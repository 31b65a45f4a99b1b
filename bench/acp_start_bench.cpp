// What starting an agent costs the broker, apart from the agent's own start:
// `BM_InitializeOverPipes` is the initialize handshake against an agent that
// answers at once from another thread (framing, ids, the reply slot, the
// reader task); `BM_SpawnAndStop` starts a trivial program in its own group
// and stops it (process creation, pipes, pidfd, the group stop);
// `BM_SpawnInitializeNodeAgent` is the whole path with the Node fake agent,
// whose own start-up dominates it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json.hpp>

#include "base/async/runtime.hpp"
#include "core/src/acp/connection.hpp"

namespace acp = velmar::core::acp;
namespace asio = boost::asio;

namespace {

// Reads one request line and answers it with the initialize result.
void answer_initialize(int in_fd, int out_fd) {
  std::string line;
  char c;
  while (::read(in_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  auto req = boost::json::parse(line).as_object();
  boost::json::object reply{{"jsonrpc", "2.0"},
                            {"id", req.at("id")},
                            {"result", {{"protocolVersion", 1}, {"agentInfo", {{"name", "bench"}}}}}};
  std::string out = boost::json::serialize(reply) + "\n";
  (void)!::write(out_fd, out.data(), out.size());
}

void BM_InitializeOverPipes(benchmark::State& state) {
  velmar::base::async::Runtime rt{1};
  for (auto _ : state) {
    int to_agent[2], from_agent[2];
    if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe2 failed");
      return;
    }
    std::thread agent([&] { answer_initialize(to_agent[0], from_agent[1]); });
    auto conn = acp::AcpConnection::over_streams(rt.executor(), asio::posix::stream_descriptor(rt.executor(), to_agent[1]),
                                                 asio::posix::stream_descriptor(rt.executor(), from_agent[0]),
                                                 std::nullopt);
    rt.block_on(conn->initialize());
    agent.join();
    conn.reset();
    ::close(to_agent[0]);
    ::close(from_agent[1]);
  }
}
BENCHMARK(BM_InitializeOverPipes)->Unit(benchmark::kMicrosecond);

void BM_SpawnAndStop(benchmark::State& state) {
  velmar::base::async::Runtime rt{1};
  acp::LaunchSpec launch{"/bin/cat", {}, "/", {}, {}};
  for (auto _ : state) {
    auto conn = acp::AcpConnection::spawn(rt.executor(), launch);
    conn.reset();
    acp::wait_for_stopping_agents();
  }
}
BENCHMARK(BM_SpawnAndStop)->Unit(benchmark::kMicrosecond);

void BM_SpawnInitializeNodeAgent(benchmark::State& state) {
  const std::filesystem::path agent =
      std::filesystem::path(VELMAR_BENCH_SOURCE_DIR) / "core" / "tests" / "acp" / "peers" / "fake_agent.mjs";
  const auto script = std::filesystem::temp_directory_path() / "velmar-bench-agent.json";
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (!f) {
      state.SkipWithError("cannot write the agent script");
      return;
    }
    std::fputs("{}", f);
    std::fclose(f);
  }
  velmar::base::async::Runtime rt{1};
  acp::LaunchSpec launch;
  launch.command = "node";
  launch.args.push_back(agent.string());
  launch.args.push_back(script.string());
  launch.cwd = "/";
  launch.inherit_env.push_back("PATH");
  for (auto _ : state) {
    auto conn = rt.block_on(acp::spawn_and_initialize(rt.executor(), launch));
    conn.reset();
    acp::wait_for_stopping_agents();
  }
  std::filesystem::remove(script);
}
BENCHMARK(BM_SpawnInitializeNodeAgent)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

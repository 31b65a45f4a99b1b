// What the wrk-driven webhook benchmarks share: one wrk run against a URL
// with a Lua script (64 keep-alive loopback connections), its figures, the
// script of one POST, and Node's http sink as a yardstick.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>


namespace velmar::bench {

// wrk's figures for one target.
struct WrkResult {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

inline double to_us(double v, const std::string& unit) {
  if (unit == "us") return v;
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;
}

inline std::optional<WrkResult> run_wrk(const std::string& url, const std::string& lua, int seconds) {
  const std::string script = "/tmp/velmar-webhook-bench-" + std::to_string(::getpid()) + ".lua";
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before wrk opens it.
  std::ofstream(script) << lua;
  // The single quotes keep the shell from acting on & or ? in the URL, which must not contain a
  // single quote itself.
  const std::string cmd = "wrk -t2 -c64 -d" + std::to_string(seconds) + "s --latency -s " + script + " '" + url + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::remove(script.c_str());
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) r.rps = std::stod(m[1]);
  // A line such as "50% 1.25ms" captures 1.25 and ms, which is stored as 1250.
  if (std::regex_search(out, m, std::regex(R"(\s50%\s+([0-9.]+)(us|ms|s))"))) r.p50_us = to_us(std::stod(m[1]), m[2]);
  if (std::regex_search(out, m, std::regex(R"(\s99%\s+([0-9.]+)(us|ms|s))"))) r.p99_us = to_us(std::stod(m[1]), m[2]);
  // Without a Requests/sec line, for instance when wrk could not start, rps is still zero and the
  // run counts as failed.
  if (r.rps == 0) return std::nullopt;
  return r;
}

inline std::string lua_post(const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string lua = "wrk.method = \"POST\"\n";
  for (const auto& [k, v] : headers) lua += "wrk.headers[\"" + k + "\"] = \"" + v + "\"\n";
  // The long bracket lets quotes and backslashes in the body through unescaped, but the body must
  // not contain ]==].
  lua += "wrk.body = [==[" + body + "]==]\n";
  return lua;
}

// Node's sink on a port of its own; killed at the end.
struct NodeSink {
  pid_t pid = -1;
  std::uint16_t port = 0;
  NodeSink() {
    const std::string script = std::string(VELMAR_BENCH_SOURCE_DIR) + "/bench/peers/webhook_sink.mjs";
    const std::string out = "/tmp/velmar-webhook-sink-" + std::to_string(::getpid());
    // exec replaces the shell with node, so pid names node itself and the SIGTERM in the
    // destructor reaches it.
    const std::string sh = "exec node '" + script + "' > '" + out + "' < /dev/zero";
    const char* argv[] = {"sh", "-c", sh.c_str(), nullptr};
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) pid = -1;
    // Polls for at most 200 times 25 ms, about 5 s; port stays 0 if no number appears in the
    // output file.
    for (int i = 0; i < 200 && pid > 0 && port == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      std::ifstream f(out);
      int p = 0;
      if (f >> p) port = static_cast<std::uint16_t>(p);
    }
    std::remove(out.c_str());
  }
  ~NodeSink() {
    // A failed spawn leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

}  // namespace velmar::bench

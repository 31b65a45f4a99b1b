// A Node test peer run as a child of the test: started with its arguments,
// its first output line (a JSON object naming its ports) read within a time
// limit, stopped with SIGTERM and reaped when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

extern char** environ;

namespace velmar::mcp::testing {

class NodePeer {
 public:
  // Runs `node script args...` and waits up to 30 s for its first line.
  NodePeer(const std::string& script, const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("node peer: pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    std::vector<std::string> argv_s{"node", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("node peer: could not start node");
    }
    out_ = fds[0];
    std::string line;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        stop();
        throw std::runtime_error("node peer: no first line within 30 s");
      }
      char buf[512];
      const auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        stop();
        throw std::runtime_error("node peer: ended before its first line");
      }
      line.append(buf, static_cast<std::size_t>(n));
    }
    first_ = boost::json::parse(line.substr(0, line.find('\n')));
  }
  ~NodePeer() { stop(); }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  const boost::json::value& first_line() const noexcept { return first_; }
  std::uint16_t port(const char* key = "port") const {
    return static_cast<std::uint16_t>(first_.as_object().at(key).to_number<unsigned>());
  }
  pid_t pid() const noexcept { return pid_; }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  boost::json::value first_;
};

// The JSON lines a peer's --record file holds so far.
inline std::vector<boost::json::value> read_record(const std::filesystem::path& file) {
  std::vector<boost::json::value> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(boost::json::parse(line));
  }
  return out;
}

}  // namespace velmar::mcp::testing

// What the runtime's tests share: captured log lines, mcp.json layers
// written under a temporary home, and the peers' locations.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log/log.hpp"
#include "test/support/peers.hpp"
#include "test/support/temp_dir.hpp"

namespace velmar::mcp::mcp::testing {

// Captures log lines (filter given, "velmar=debug" by default) for a test's lifetime.
class LogLines {
 public:
  explicit LogLines(std::string filter = "velmar=debug") {
    base::log::init(base::log::Options{base::log::Sink::Stdout, false, std::move(filter)});
    lines_.reserve(100000);
    base::log::set_capture(&lines_);
  }
  ~LogLines() {
    base::log::set_capture(nullptr);
    base::log::init(base::log::Options{base::log::Sink::Stdout, false, std::string("velmar=info")});
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    const std::size_t total = base::log::captured_count();
    for (std::size_t i = 0; i < total && i < lines_.size(); ++i)
      if (lines_[i].find(needle) != std::string::npos) out.push_back(lines_[i]);
    return out;
  }
  std::size_t count(std::string_view needle) const { return matching(needle).size(); }
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (count(needle) == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  std::vector<std::string> lines_;
};

// Writes `text` as the mcp.json layer under `base` (".velmar/agent/mcp.json")
// with the directories private, as an operator's own would be.
inline std::filesystem::path write_layer(const std::filesystem::path& base, const std::string& text) {
  const auto dir = base / ".velmar" / "agent";
  std::filesystem::create_directories(dir);
  ::chmod((base / ".velmar").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  const auto path = dir / "mcp.json";
  test::write_file(path, text);
  ::chmod(path.c_str(), 0600);
  return path;
}

inline std::string node_modules() { return test::peers_dir() + "/node_modules"; }
inline std::string everything_server() {
  return node_modules() + "/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::string scripted_server() { return test::source_dir() + "/mcp/tests/peers/scripted_server.mjs"; }

}  // namespace velmar::mcp::mcp::testing

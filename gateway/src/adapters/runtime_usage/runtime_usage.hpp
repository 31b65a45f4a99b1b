// How much CPU, memory and disk the runtime uses: the control-group (v2)
// files when they exist, else /proc, plus file-system statistics of the
// configured disk paths. Measured on demand; the previous CPU reading is
// the only state, shared by the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace velmar::gateway::adapters::runtime_usage {

// The previous CPU measurement, under its own mutex.
struct CpuRecord {
  std::mutex mu;
  bool measured = false;
  std::optional<std::uint64_t> rate;  // millicores, as last computed
  std::chrono::steady_clock::time_point at{};
  std::uint64_t usage_usec = 0;
};

// Where a measurement reads from and when it happens; the process's own
// (`Sources::system()`) everywhere but in tests.
struct Sources {
  std::string cgroup_dir = "/sys/fs/cgroup";
  std::string proc_dir = "/proc";
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  CpuRecord* last_cpu = nullptr;  // the process's record when null
  static Sources system() { return Sources{}; }
};

// {"cpuMillicores", "diskTotalBytes", "diskUsedBytes", "memoryBytes"}, each
// an unsigned integer or null. Blocking; never fails and does not log.
boost::json::object read_snapshot(const std::vector<std::string>& disk_paths);
boost::json::object read_snapshot(const std::vector<std::string>& disk_paths, const Sources& sources);

// read_snapshot on the blocking pool.
boost::asio::awaitable<boost::json::object> snapshot(std::vector<std::string> disk_paths);

// On the first line whose first token is `key` and whose second token is an
// unsigned decimal integer (a leading "+" allowed, no overflow), that number.
std::optional<std::uint64_t> keyed(std::string_view text, std::string_view key);

}  // namespace velmar::gateway::adapters::runtime_usage

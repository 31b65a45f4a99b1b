/*
 * Takes a reading of CPU, memory and disk use and returns it as one JSON object, with null for a
 * figure that could not be measured. CPU and memory come from the cgroup files first and from the
 * proc directory when those give no number; disk figures are summed over the devices behind the
 * given paths. CPU use is a rate, so each call compares the cumulative counter with the reading
 * kept in a CpuRecord, under that record's mutex.
 */
#include "gateway/src/adapters/runtime_usage/runtime_usage.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <boost/json/value.hpp>

#include "base/async/runtime.hpp"
#include "base/text/env.hpp"

namespace velmar::gateway::adapters::runtime_usage {

namespace {

namespace json = boost::json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto kRateWindow = std::chrono::seconds(300);

CpuRecord& process_cpu() {
  static CpuRecord record;
  return record;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The white-space-separated tokens of one line.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// `f` returns true to stop the walk. A last line without a newline is still passed to it.
template <class F>
void each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (f(text.substr(0, nl))) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // Dividing first detects the overflow without causing it; the zero test keeps the division
  // defined.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// Cumulative CPU time of the measured scope, in microseconds.
std::optional<std::uint64_t> cpu_usage_usec(const Sources& src) {
  if (const auto stat = read_file(src.cgroup_dir + "/cpu.stat")) {
    if (const auto usec = keyed(*stat, "usage_usec")) return usec;
  }
  const auto stat = read_file(src.proc_dir + "/stat");
  if (!stat) return std::nullopt;
  std::optional<std::uint64_t> usec;
  each_line(*stat, [&](std::string_view line) {
    // The trailing space picks the line that sums all processors and passes over cpu0, cpu1 and so
    // on.
    if (line.substr(0, 4) != "cpu ") return false;
    std::vector<std::uint64_t> numbers;
    const auto toks = tokens(line);
    for (std::size_t i = 1; i < toks.size(); ++i) {
      if (const auto n = base::text::parse_unsigned(toks[i])) numbers.push_back(*n);
    }
    // user, nice, system, then irq, softirq, steal: idle and iowait are not use.
    std::uint64_t ticks = 0;
    // Positions count from 1 after the label, and columns the line lacks are skipped. For "cpu 100
    // 0 50 800 20 0 10 0" the sum is 100 + 0 + 50 + 0 + 10 + 0 = 160 ticks, which at 100 ticks a
    // second is 1600000 microseconds.
    for (const std::size_t pos : {1u, 2u, 3u, 6u, 7u, 8u}) {
      if (pos <= numbers.size()) ticks = ticks > kMax - numbers[pos - 1] ? kMax : ticks + numbers[pos - 1];
    }
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz < 1) hz = 100;
    usec = saturating_mul(ticks, 1000000) / static_cast<std::uint64_t>(hz);
    return true;
  });
  return usec;
}

// Average use since the stored reading, in thousandths of a core: 1500000 microseconds of CPU time
// over 2 s is 1500000 * 1000 / 2000000 = 750. The first call only stores a baseline and returns
// nothing.
std::optional<std::uint64_t> cpu_millicores(const Sources& src) {
  const auto usec = cpu_usage_usec(src);
  if (!usec) return std::nullopt;
  CpuRecord& last = src.last_cpu ? *src.last_cpu : process_cpu();
  std::lock_guard lock(last.mu);
  if (!last.measured) {
    last.measured = true;
    last.at = src.now;
    last.usage_usec = *usec;
    last.rate.reset();
    return std::nullopt;
  }
  const auto elapsed = src.now - last.at;
  // The baseline stays put here, so quick repeated calls get the last rate while the interval
  // grows. A negative interval, from a caller that took its time earlier but got the lock later,
  // ends here too.
  if (elapsed < std::chrono::seconds(1)) return last.rate;
  std::optional<std::uint64_t> rate;
  if (*usec >= last.usage_usec && elapsed <= kRateWindow) {
    const auto micros = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    const unsigned __int128 used = static_cast<unsigned __int128>(*usec - last.usage_usec) * 1000u;
    const unsigned __int128 r = used / static_cast<unsigned __int128>(micros);
    rate = r > kMax ? kMax : static_cast<std::uint64_t>(r);
  }
  // The baseline moves even when no rate came out, so after a counter that went backwards or a gap
  // beyond the window the next call can measure again.
  last.at = src.now;
  last.usage_usec = *usec;
  last.rate = rate;
  return rate;
}

// File cache the kernel can readily reclaim (inactive_file) is taken off the cgroup's figure: 500
// with 120 inactive gives 380. Without that value the full figure stands.
std::optional<std::uint64_t> memory_bytes(const Sources& src) {
  if (const auto current = read_file(src.cgroup_dir + "/memory.current")) {
    if (auto bytes = base::text::parse_unsigned(trim(*current))) {
      if (const auto stat = read_file(src.cgroup_dir + "/memory.stat")) {
        if (const auto inactive = keyed(*stat, "inactive_file")) *bytes = *bytes > *inactive ? *bytes - *inactive : 0;
      }
      return bytes;
    }
  }
  const auto meminfo = read_file(src.proc_dir + "/meminfo");
  if (!meminfo) return std::nullopt;
  const auto total = keyed(*meminfo, "MemTotal:");
  const auto available = keyed(*meminfo, "MemAvailable:");
  if (!total || !available) return std::nullopt;
  // /proc/meminfo counts in units of 1024 bytes.
  return saturating_mul(*total > *available ? *total - *available : 0, 1024);
}

json::value or_null(std::optional<std::uint64_t> n) { return n ? json::value(*n) : json::value(nullptr); }

}  // namespace

// A line with the right key but an unreadable number does not end the search; a later line may
// still match.
std::optional<std::uint64_t> keyed(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  each_line(text, [&](std::string_view line) {
    const auto toks = tokens(line);
    if (toks.size() < 2 || toks[0] != key) return false;
    found = base::text::parse_unsigned(toks[1]);
    return found.has_value();
  });
  return found;
}

json::object read_snapshot(const std::vector<std::string>& disk_paths) { return read_snapshot(disk_paths, Sources::system()); }

json::object read_snapshot(const std::vector<std::string>& disk_paths, const Sources& sources) {
  std::set<dev_t> seen;
  bool measured = false;
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  for (const auto& path : disk_paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // Paths on one device count once, or the same file system would be added again for each of
    // them.
    if (!seen.insert(st.st_dev).second) continue;
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) continue;
    const std::uint64_t size = saturating_mul(fs.f_frsize, fs.f_blocks);
    const std::uint64_t free = saturating_mul(fs.f_frsize, fs.f_bfree);
    total = total > kMax - size ? kMax : total + size;
    const std::uint64_t in_use = size > free ? size - free : 0;
    used = used > kMax - in_use ? kMax : used + in_use;
    measured = true;
  }
  json::object out;
  out["cpuMillicores"] = or_null(cpu_millicores(sources));
  out["diskTotalBytes"] = measured ? json::value(total) : json::value(nullptr);
  out["diskUsedBytes"] = measured ? json::value(used) : json::value(nullptr);
  out["memoryBytes"] = or_null(memory_bytes(sources));
  return out;
}

boost::asio::awaitable<json::object> snapshot(std::vector<std::string> disk_paths) {
  // The lambda owns the paths, and the time of the reading is taken when it runs, not when the
  // coroutine was called.
  auto measure = [paths = std::move(disk_paths)] { return read_snapshot(paths); };
  co_return co_await base::async::run_blocking(std::move(measure));
}

}  // namespace velmar::gateway::adapters::runtime_usage

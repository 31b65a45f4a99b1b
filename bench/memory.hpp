// What a benchmark reads of memory: the process's resident size, a child's,
// and the bytes malloc has handed out and not had back (every arena, mmap'ed
// blocks included), which moves with the allocations of the code measured
// and not with pages the allocator keeps.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velmar::bench {

inline std::size_t self_rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// VmRSS of another process in KiB; -1 when it cannot be read.
inline long rss_kib_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// This process's VmRSS in KiB; -1 when it cannot be read.
inline long self_rss_kib() { return rss_kib_of(::getpid()); }

inline std::size_t heap_in_use_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

inline double kib_growth(std::size_t before, std::size_t after) {
  return after > before ? static_cast<double>(after - before) / 1024.0 : 0.0;
}

}  // namespace velmar::bench

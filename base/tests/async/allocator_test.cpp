#include "base/async/allocator.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace allocator_test {

using namespace std::chrono_literals;
using velmar::base::async::memory_trims_done;
using velmar::base::async::release_free_memory;
using velmar::base::async::Runtime;

boost::asio::awaitable<void> ask_for_trims(int times) {
  for (int i = 0; i < times; ++i) release_free_memory();
  co_return;
}

// Waits until `count` trims were done since the start, or 5 s.
bool wait_for_trims(std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (memory_trims_done() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long resident_kib() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Catches a trim per request (a burst of closes would trim a hundred times)
// and a pending mark never cleared (the second burst would never trim).
TEST(AllocatorTrim, ABurstOfRequestsTrimsOnceAndALaterBurstAgain) {
  Runtime rt(2);
  const std::uint64_t before = memory_trims_done();
  rt.block_on(ask_for_trims(100));
  ASSERT_TRUE(wait_for_trims(before + 1));
  std::this_thread::sleep_for(velmar::base::async::kTrimDelay + 200ms);
  EXPECT_EQ(memory_trims_done(), before + 1);
  rt.block_on(ask_for_trims(100));
  ASSERT_TRUE(wait_for_trims(before + 2));
  std::this_thread::sleep_for(velmar::base::async::kTrimDelay + 200ms);
  EXPECT_EQ(memory_trims_done(), before + 2);
}

// Catches a request that does not reach malloc: of 48 MiB of small blocks,
// every 32nd stays in use, so free() cannot shrink the heap and the pages
// between them stay resident until the trim.
TEST(AllocatorTrim, PagesBetweenLiveBlocksLeaveTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's quarantine keeps freed chunks resident";
#endif
  Runtime rt(2);
  std::vector<char*> blocks;
  for (int i = 0; i < 48 * 2048; ++i) {
    auto* b = static_cast<char*>(std::malloc(512));
    for (int j = 0; j < 512; j += 64) b[j] = 1;
    blocks.push_back(b);
  }
  std::vector<char*> kept;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i % 32 == 31) {
      kept.push_back(blocks[i]);
    } else {
      std::free(blocks[i]);
    }
  }
  const long held = resident_kib();
  const std::uint64_t before = memory_trims_done();
  rt.block_on(ask_for_trims(1));
  ASSERT_TRUE(wait_for_trims(before + 1));
  EXPECT_LT(resident_kib(), held - 16 * 1024) << "held " << held << " KiB before the trim";
  for (char* b : kept) std::free(b);
}

}  // namespace allocator_test

// Polling wait of the tests that watch another thread or process.
#pragma once

#include <chrono>
#include <thread>

namespace velmar::test {

// Polls `pred` in real time; false once `limit` has passed without it holding.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace velmar::test

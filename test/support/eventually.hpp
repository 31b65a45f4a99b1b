// Polling wait of the tests that watch another thread or process.
#pragma once

#include <chrono>
#include <thread>

namespace velmar::test {

// Polls `pred` in real time, `every` apart; false once `limit` has passed
// without it holding. A predicate that moves a clock of its own takes a
// longer `every`, so each move has time to take effect.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace velmar::test

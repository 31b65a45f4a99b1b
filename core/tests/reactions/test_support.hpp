// Shared by the reaction tests: running coroutines on the runtime's workers
// (so that tasks they spawn keep running between test steps) and waiting on a
// ManualClock's sleepers.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/time/clock.hpp"

namespace velmar::core::reactions::testing {

template <class T>
T on_workers(base::async::Runtime& rt, boost::asio::awaitable<T> body) {
  auto ex = rt.executor();
  return rt.block_on(boost::asio::co_spawn(ex, std::move(body), boost::asio::use_awaitable));
}

// Real-time poll; false after `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until exactly `n` sleepers wait on the clock.
inline bool sleepers(const base::time::ManualClock& clock, std::size_t n) {
  return eventually([&] { return clock.pending() == n; });
}

}  // namespace velmar::core::reactions::testing

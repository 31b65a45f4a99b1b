// Small helpers shared by the async tests.
#pragma once

#include <atomic>
#include <chrono>

#include <boost/asio.hpp>

#include "test/support/eventually.hpp"

namespace velmar::base::async::test {

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Sets the flag when the coroutine frame holding it is destroyed: proof that
// an operation has really ended, not merely been abandoned.
struct EndedFlag {
  std::atomic<bool>* flag;
  ~EndedFlag() { flag->store(true); }
};

// On a one-worker runtime: completes once everything posted to `ex` before
// it has run, so tasks spawned earlier have reached their first wait.
inline boost::asio::awaitable<void> drain(boost::asio::any_io_executor ex) {
  auto noop = []() -> boost::asio::awaitable<void> { co_return; };
  co_await boost::asio::co_spawn(ex, noop(), boost::asio::use_awaitable);
}

using ::velmar::test::eventually;

}  // namespace velmar::base::async::test

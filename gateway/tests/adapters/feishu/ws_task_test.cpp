/*
 * Runs the reconnect loop, run_websocket, against a local frame server and checks when it tries
 * again and how it stops. The hooks stand between test and loop: the endpoint hook decides whether
 * an attempt fails or gets the server's address, and the server's script decides how a connection
 * ends. The back-off test uses a manual clock, so minutes of waiting pass at once and the gaps
 * between attempts are exact. Each test turns the stop watch and then waits for the task's future,
 * so a loop that does not end fails the test within seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/time/clock.hpp"
#include "gateway/tests/adapters/feishu/ws_test_support.hpp"

namespace velmar::gateway::adapters::feishu {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Failures in a row wait 2, 4, 8 ... 120 s (the error line naming the delay
// before its doubling); a clean end waits 1 s and starts again from there; a
// shutdown during a wait ends the task without another line.
TEST(WsTask, BackOffAfterFailuresAndAfterACleanEnd) {
  LogLines log;
  test::http::Loop loop(3);
  FrameServer server(loop);
  // The server closes as soon as the connection is up, which the loop must treat as a clean end
  // and not as a failure.
  server.set_script([](http::WebSocket ws) -> asio::awaitable<void> { co_await ws.close(); });
  base::time::ManualClock clock;
  // 'F': the address request fails; 'C': a connection the server ends.
  const std::string plan = "FFFFFFFFCF";
  // The endpoint hook runs on the loop's threads while the test thread counts attempts, so the
  // mutex guards every access to the vector.
  std::mutex mu;
  std::vector<base::time::SteadyTime> attempts;
  WsHooks hooks;
  hooks.before_connect = []() -> asio::awaitable<void> { co_return; };
  hooks.endpoint = [&]() -> asio::awaitable<std::string> {
    std::size_t n = 0;
    {
      std::lock_guard lock(mu);
      // The time comes from the manual clock, so differences between entries are the waits the
      // loop asked for, untouched by how long the test really takes.
      attempts.push_back(clock.now_steady());
      n = attempts.size();
    }
    // n counts from 1, so attempt 9 reads plan[8], the 'C'. Attempts past the end of the plan fail
    // too, which keeps the index in range.
    if (n > plan.size() || plan[n - 1] == 'F') throw base::Error("endpoint refused");
    co_return server.url();
  };
  hooks.on_payload = [](std::string) -> asio::awaitable<void> { co_return; };
  WsLoopSettings settings;
  settings.clock = &clock;
  base::async::Watch<bool> stop(false);
  auto task = asio::co_spawn(loop.executor(), run_websocket(hooks, settings, stop.subscribe()), asio::use_future);

  auto count = [&] {
    std::lock_guard lock(mu);
    return attempts.size();
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (count() < plan.size() && std::chrono::steady_clock::now() < limit) {
    // Time moves only when the loop has a wait registered, and then just to its end. Otherwise the
    // loop is still busy with an attempt, and the thread gives it a real millisecond.
    if (clock.pending() > 0) {
      clock.advance_to_next();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(count(), plan.size());
  // The last attempt is counted before its failure has led to a wait, so the wait is given up to
  // about two seconds to appear. Stopping earlier would test a shutdown during an attempt.
  for (int i = 0; i < 2000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(clock.pending(), 1U) << "the task is not waiting after the last failure";
  stop.send(true);
  ASSERT_EQ(task.wait_for(5s), std::future_status::ready) << "a shutdown during the wait did not end the task";
  // Rethrows whatever the task threw, so a task that ended by an exception does not pass as a
  // clean stop.
  task.get();

  std::vector<std::int64_t> waits;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(attempts[i] - attempts[i - 1]).count());
    }
  }
  // Ten attempts leave nine gaps. The eight failures wait 2, 4, 8, 16, 32, 64, then 120 in place
  // of 128, and 120 again. The clean end after attempt 9 waits 1.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 32, 64, 120, 120, 1}));
  const auto errors = lines_with(log, "feishu websocket error, reconnecting...");
  std::vector<std::string> backoffs;
  for (const auto& l : errors) {
    const auto at = l.find("backoff=");
    // Skips the 8 characters of "backoff=" and reads up to the next space or line end. A line
    // without the field gives "?", which shows up in the comparison below.
    backoffs.push_back(at == std::string::npos ? "?" : l.substr(at + 8, l.find_first_of(" \n", at + 8) - at - 8));
  }
  // Each value is the delay before doubling, one step behind the waits: the seventh failure logs
  // 64 and waits 120. The ninth entry is 1 again, because the clean end reset the delay.
  EXPECT_EQ(backoffs, (std::vector<std::string>{"1", "2", "4", "8", "16", "32", "64", "120", "1"}));
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("endpoint refused"), std::string::npos) << errors[0];
  EXPECT_EQ(log.count("feishu websocket disconnected, reconnecting..."), 1U);
  EXPECT_TRUE((log.count("feishu websocket shutting down") == 0)) << "a shutdown during the wait logged a line";
}

// A shutdown while connected ends the task at once, with its line; one that
// comes while the address is being fetched takes effect once it is there.
TEST(WsTask, ShutdownWhileConnectedOrConnecting) {
  for (bool during_connect : {false, true}) {
    SCOPED_TRACE(during_connect ? "the watch turned while the address was fetched"
                                : "the watch turned while connected");
    LogLines log;
    test::http::Loop loop(3);
    FrameServer server(loop);
    // A promise can be set only once, so the script allows for a single connection in each pass; a
    // reconnect would make set_value throw.
    std::promise<void> connected;
    std::promise<std::optional<http::WsClose>> saw;
    server.set_script([&](http::WebSocket ws) -> asio::awaitable<void> {
      connected.set_value();
      // Reads until receive gives nothing, which means that the peer has closed; only then is the
      // close reason asked for.
      while (co_await ws.receive()) {
      }
      saw.set_value(ws.close_reason());
    });
    base::async::Watch<bool> stop(false);
    WsHooks hooks;
    hooks.before_connect = []() -> asio::awaitable<void> { co_return; };
    hooks.endpoint = [&]() -> asio::awaitable<std::string> {
      // The watch turns before the address is returned, so the loop already has a stop pending
      // when it goes on to connect.
      if (during_connect) stop.send(true);
      co_return server.url();
    };
    hooks.on_payload = [](std::string) -> asio::awaitable<void> { co_return; };
    WsLoopSettings settings;
    auto task = asio::co_spawn(loop.executor(), run_websocket(hooks, settings, stop.subscribe()), asio::use_future);
    // Holds in both passes: even with the stop already pending, the attempt must reach the server
    // before the task ends.
    ASSERT_EQ(connected.get_future().wait_for(5s), std::future_status::ready) << "the attempt was given up";
    if (!during_connect) stop.send(true);
    ASSERT_EQ(task.wait_for(5s), std::future_status::ready);
    task.get();
    // Taking the future after the value was set is fine, as the promise keeps the value until
    // then.
    auto f = saw.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.get().has_value()) << "no Close reached the peer";
    EXPECT_EQ(log.count("feishu websocket shutting down"), 1U);
    EXPECT_TRUE((log.count("reconnecting") == 0));
  }
}

}  // namespace
}  // namespace velmar::gateway::adapters::feishu

// The client's whole-attempt deadline and abort().
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "base/http/server.hpp"
#include "base/http/websocket.hpp"

namespace velmar::base::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Runs an io_context on three threads of its own so that the test thread can block in run() while
// coroutines make progress.
class OptionsLoop {
 public:
  // The guard keeps ctx_.run() from returning while there is nothing to do yet; ctx_ is declared
  // before work_ because the guard is built from its executor.
  OptionsLoop() : work_(ctx_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~OptionsLoop() {
    // stop() makes the threads return even with operations pending, and they must be joined before
    // the members go, since destroying a joinable std::thread ends the process.
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> body) {
    // An exception thrown by the body is stored in the future and rethrown by get(), which is how
    // the tests can catch WebSocketError on their own thread.
    auto fut = asio::co_spawn(ctx_, std::move(body), asio::use_future);
    if (fut.wait_for(20s) != std::future_status::ready) throw std::runtime_error("test body timed out");
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST(WebSocketClient, TheWholeAttemptHasOneDeadline) {
  OptionsLoop loop;
  tcp::acceptor silent(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = silent.local_endpoint().port();
  tcp::socket held(loop.executor());
  // The peer accepts the TCP connection but never reads or answers, so the client gets past
  // connecting and then waits in the handshake.
  silent.async_accept(held, [](boost::system::error_code) {});
  WebSocketClientOptions client;
  client.connect_timeout = 10s;
  client.handshake_timeout = 10s;  // each step alone would wait this long
  client.attempt_timeout = 300ms;
  client.tcp_keepalive = net::TcpKeepAlive{};
  const auto began = std::chrono::steady_clock::now();
  try {
    loop.run([&]() -> asio::awaitable<int> {
      UpgradeRequest req{"ws://127.0.0.1:" + std::to_string(port) + "/", {}};
      co_await connect_websocket(co_await asio::this_coro::executor, req, client);
      co_return 0;
    }());
    FAIL() << "connected";
  } catch (const WebSocketError& e) {
    EXPECT_EQ(e.kind(), WebSocketError::Kind::Timeout) << e.what();
  }
  // The bound lies between the 300 ms attempt limit and the 10 s step limits, so only the former
  // can have ended the wait in time.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  boost::system::error_code ec;
  silent.close(ec);
  held.close(ec);
}

TEST(WebSocketClient, AbortEndsAPendingReceiveWithoutACloseFrame) {
  OptionsLoop loop;
  std::promise<std::optional<WsClose>> server_saw;
  Router router;
  router.websocket("/ws", [&](ServerRequest) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse::websocket(
        [&](WebSocket ws) -> asio::awaitable<void> {
          std::optional<WsMessage> m;
          try {
            // Messages are dropped until receive() reports the end or throws; either way the close
            // reason is recorded afterwards.
            while ((m = co_await ws.receive())) {
            }
          } catch (const std::exception&) {
          }
          server_saw.set_value(ws.close_reason());
        },
        std::nullopt);
  });
  Server server(loop.executor(), std::move(router), ServerOptions{});
  loop.run([&]() -> asio::awaitable<int> {
    co_await server.bind(net::parse_listen_address("127.0.0.1:0"));
    co_return 0;
  }());
  server.start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws";
  loop.run([&]() -> asio::awaitable<int> {
    UpgradeRequest req{url, {}};
    auto ws = co_await connect_websocket(co_await asio::this_coro::executor, req);
    auto [tx, rx] = ws.split();
    auto ex = co_await asio::this_coro::executor;
    auto pending = asio::co_spawn(ex, rx.receive(), asio::use_future);
    // Gives the spawned receive time to be waiting before the abort.
    co_await asio::steady_timer(ex, 50ms).async_wait(asio::use_awaitable);
    tx.abort();
    // The pending receive ends as the end of the connection, not an error.
    for (int i = 0; i < 1000 && pending.wait_for(0s) != std::future_status::ready; ++i) {
      // Waiting on a timer suspends the coroutine and leaves its thread free to finish the
      // receive.
      co_await asio::steady_timer(ex, 5ms).async_wait(asio::use_awaitable);
    }
    // get() on a future that is not ready would block a loop thread, so leave first.
    if (pending.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the receive did not end";
      co_return 0;
    }
    EXPECT_FALSE(pending.get().has_value());
    bool failed = false;
    try {
      co_await tx.send_text("late");
    } catch (const WebSocketError& e) {
      failed = e.kind() == WebSocketError::Kind::Closed;
    }
    EXPECT_TRUE(failed);
    co_return 0;
  }());
  auto saw = server_saw.get_future();
  ASSERT_EQ(saw.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(saw.get().has_value()) << "no close frame was sent";
}

}  // namespace
}  // namespace velmar::base::http

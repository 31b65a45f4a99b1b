// A loopback HTTP/1.1 server for the client tests: each request goes to a
// coroutine that writes whatever bytes it likes (a well-formed response, a
// drip, nothing at all), and a runner that drives the client on a thread pool.
// The server's Beast code is compiled once, in client_fixture.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/http/client.hpp"

namespace velmar::test::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Req = beast::http::request<beast::http::string_body>;

// One side of a connection as a handler sees it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual asio::awaitable<void> write(std::string_view bytes) = 0;
  // Set by a handler that ends the connection after its answer.
  bool close_after = false;
};

using Handler = std::function<asio::awaitable<void>(const Req&, Conn&)>;

// A complete response with a Content-Length.
inline std::string response(int status, std::string_view body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n", status, body.size());
  for (const auto& [n, v] : headers) out += fmt::format("{}: {}\r\n", n, v);
  out += "\r\n";
  out += body;
  return out;
}

inline std::string redirect(int status, std::string_view location) {
  return response(status, "moved", {{"Location", std::string(location)}});
}

struct TlsFiles {
  std::string cert;
  std::string key;
};

// Listens on `address` (port 0) and serves on a thread of its own until destroyed.
class FakeServer {
 public:
  explicit FakeServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, std::string address = "127.0.0.1");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short port() const;
  std::string url(std::string_view path, std::string_view host = {}) const;
  int requests() const;
  // Connections accepted, and of the TLS ones those whose handshake resumed
  // an earlier session.
  int connections() const;
  int resumed_sessions() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Drives client coroutines on a small pool, the way the broker's workers do.
class ClientTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(pool_.get_executor(), std::move(work), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "client call did not finish within " << limit.count() << " s";
      std::abort();  // a hang would otherwise block the whole test program
    }
    return fut.get();
  }

  // The TransportError a call throws (fails the test when it succeeds).
  template <class T>
  base::http::TransportError run_error(asio::awaitable<T> work) {
    try {
      run(std::move(work));
    } catch (const base::http::TransportError& e) {
      return e;
    }
    ADD_FAILURE() << "expected a TransportError";
    return base::http::TransportError(base::http::TransportError::Kind::Other, "none");
  }

  asio::thread_pool pool_{4};
};

}  // namespace velmar::test::http

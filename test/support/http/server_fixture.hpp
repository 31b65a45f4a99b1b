// For the tests of base/http's server and WebSocket: an io_context on a few
// threads, a started Server on a loopback port, and a raw Beast client (plain
// TCP or TLS) whose operations are compiled once, in server_fixture.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "base/http/server.hpp"

namespace velmar::test::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// An io_context run by `threads` threads for the life of the test.
class Loop {
 public:
  explicit Loop(int threads = 2) : work_(ctx_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~Loop() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> body, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(ctx_, std::move(body), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test body timed out");
    return fut.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

struct RunningServer {
  std::unique_ptr<base::http::Server> server;
  std::uint16_t port = 0;
};

// Binds `listen` and starts accepting on the loop.
RunningServer start_server(Loop& loop, base::http::Router router, base::http::ServerOptions options,
                           const char* listen = "127.0.0.1:0");

using RawRequest = beast::http::request<beast::http::string_body>;
using RawResponse = beast::http::response<beast::http::string_body>;
using TlsClientStream = beast::ssl_stream<beast::tcp_stream>;

// HTTP/1.1 with "Host: localhost".
RawRequest make_request(beast::http::verb verb, std::string target, std::string body = {});

// A connection with a five-second deadline.
asio::awaitable<beast::tcp_stream> connect_to(std::uint16_t port, const char* host);
asio::awaitable<beast::tcp_stream> connect_to(std::uint16_t port);

// Writes `req` (payload prepared) and reads one response, within five seconds.
asio::awaitable<RawResponse> exchange(beast::tcp_stream& s, RawRequest req, beast::flat_buffer& buffer);
asio::awaitable<RawResponse> exchange(TlsClientStream& s, RawRequest req, beast::flat_buffer& buffer);

// Reads until the server closes; true when it did within `within`.
asio::awaitable<bool> closed_by_server(beast::tcp_stream& s, std::chrono::milliseconds within);
asio::awaitable<bool> closed_by_server(beast::tcp_stream& s);

// Writes `bytes` on a new connection to 127.0.0.1 and returns what arrives
// until the server closes it.
asio::awaitable<std::string> send_raw(std::uint16_t port, std::string bytes);

}  // namespace velmar::test::http

// A loopback HTTP/1.1 server for the client tests: each request goes to a
// coroutine that writes whatever bytes it likes (a well-formed response, a
// drip, nothing at all), and a runner that drives the client on a thread pool.
#pragma once

#include <chrono>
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
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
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

class FakeServer {
 public:
  explicit FakeServer(Handler handler, std::optional<TlsFiles> tls = std::nullopt, std::string address = "127.0.0.1")
      : handler_(std::move(handler)), acceptor_(ioc_) {
    if (tls) {
      ssl_.emplace(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(tls->cert);
      ssl_->use_private_key_file(tls->key, asio::ssl::context::pem);
    }
    const tcp::endpoint ep(asio::ip::make_address(address), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    host_ = ep.address().is_v6() ? "[" + address + "]" : address;
    asio::co_spawn(ioc_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeServer() {
    ioc_.stop();
    thread_.join();
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  unsigned short port() const { return port_; }
  std::string url(std::string_view path, std::string_view host = {}) const {
    return fmt::format("{}://{}:{}{}", ssl_ ? "https" : "http", host.empty() ? host_ : host, port_, path);
  }
  int requests() const { return requests_.load(); }

 private:
  template <class Stream>
  class StreamConn final : public Conn {
   public:
    explicit StreamConn(Stream& s) : s_(s) {}
    asio::awaitable<void> write(std::string_view bytes) override {
      co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), asio::use_awaitable);
    }

   private:
    Stream& s_;
  };

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buf;
    StreamConn<Stream> conn(stream);
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await beast::http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++requests_;
      co_await handler_(parser.get(), conn);
      if (conn.close_after) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      if (ssl_) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl_);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        co_await serve(stream);
        co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
      } else {
        co_await serve(socket);
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
    } catch (const std::exception&) {
      // The client went away mid-answer; nothing to report.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc_, session(std::move(socket)), asio::detached);
    }
  }

  Handler handler_;
  std::optional<asio::ssl::context> ssl_;  // outlives the io_context's pending sessions
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  unsigned short port_ = 0;
  std::string host_;
  std::atomic<int> requests_{0};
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

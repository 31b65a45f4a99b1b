#include "test/support/http/server_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/net/address.hpp"

namespace velmar::test::http {

namespace {

using tcp = asio::ip::tcp;
namespace bhttp = beast::http;
using namespace std::chrono_literals;

template <class Stream>
asio::awaitable<RawResponse> exchange_on(Stream& s, RawRequest req, beast::flat_buffer& buffer) {
  beast::get_lowest_layer(s).expires_after(5s);
  req.prepare_payload();
  co_await bhttp::async_write(s, req, asio::use_awaitable);
  RawResponse res;
  co_await bhttp::async_read(s, buffer, res, asio::use_awaitable);
  co_return res;
}

}  // namespace

RunningServer start_server(Loop& loop, base::http::Router router, base::http::ServerOptions options,
                           const char* listen) {
  RunningServer r;
  r.server = std::make_unique<base::http::Server>(loop.executor(), std::move(router), std::move(options));
  const auto address = base::net::parse_listen_address(listen);
  loop.run([&]() -> asio::awaitable<int> {
    co_await r.server->bind(address);
    co_return 0;
  }());
  r.server->start();
  r.port = r.server->port();
  return r;
}

RawRequest make_request(bhttp::verb verb, std::string target, std::string body) {
  RawRequest req{verb, target, 11};
  req.set(bhttp::field::host, "localhost");
  req.body() = std::move(body);
  return req;
}

asio::awaitable<beast::tcp_stream> connect_to(std::uint16_t port, const char* host) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  s.expires_after(5s);
  const tcp::endpoint ep(asio::ip::make_address(host), port);
  co_await s.async_connect(ep, asio::use_awaitable);
  co_return s;
}

asio::awaitable<beast::tcp_stream> connect_to(std::uint16_t port) { return connect_to(port, "127.0.0.1"); }

asio::awaitable<RawResponse> exchange(beast::tcp_stream& s, RawRequest req, beast::flat_buffer& buffer) {
  return exchange_on(s, std::move(req), buffer);
}

asio::awaitable<RawResponse> exchange(TlsClientStream& s, RawRequest req, beast::flat_buffer& buffer) {
  return exchange_on(s, std::move(req), buffer);
}

asio::awaitable<bool> closed_by_server(beast::tcp_stream& s, std::chrono::milliseconds within) {
  s.expires_after(within);
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == beast::error::timeout) co_return false;
    if (ec) co_return true;
  }
}

asio::awaitable<bool> closed_by_server(beast::tcp_stream& s) { return closed_by_server(s, 5s); }

asio::awaitable<std::string> send_raw(std::uint16_t port, std::string bytes) {
  tcp::socket s(co_await asio::this_coro::executor);
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  co_await s.async_connect(server, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
  std::string reply;
  auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(reply), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  co_return reply;
}

}  // namespace velmar::test::http

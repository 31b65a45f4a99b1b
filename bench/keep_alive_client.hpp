// One keep-alive loopback connection of a benchmark's load, one request in
// flight at a time: a plain synchronous Beast client on its own context.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmar::bench {

struct KeepAliveClient {
  boost::asio::io_context ctx;
  boost::beast::tcp_stream stream{ctx};
  boost::beast::flat_buffer buffer;

  explicit KeepAliveClient(std::uint16_t port) {
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  template <class Body>
  boost::beast::http::response<boost::beast::http::string_body> exchange(
      const boost::beast::http::request<Body>& req) {
    boost::beast::http::write(stream, req);
    boost::beast::http::response<boost::beast::http::string_body> res;
    boost::beast::http::read(stream, buffer, res);
    return res;
  }
};

}  // namespace velmar::bench

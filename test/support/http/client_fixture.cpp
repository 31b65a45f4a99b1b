#include "test/support/http/client_fixture.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>

namespace velmar::test::http {

namespace {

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

}  // namespace

struct FakeServer::State {
  State(Handler h) : handler(std::move(h)), acceptor(ioc) {}

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    beast::flat_buffer buf;
    StreamConn<Stream> conn(stream);
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      auto [ec, n] = co_await beast::http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++requests;
      co_await handler(parser.get(), conn);
      if (conn.close_after) co_return;
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      if (ssl) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (SSL_session_reused(stream.native_handle())) ++resumed;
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
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections;
      asio::co_spawn(ioc, session(std::move(socket)), asio::detached);
    }
  }

  Handler handler;
  std::optional<asio::ssl::context> ssl;  // outlives the io_context's pending sessions
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  unsigned short port = 0;
  std::string host;
  std::atomic<int> requests{0};
  std::atomic<int> connections{0};
  std::atomic<int> resumed{0};
};

FakeServer::FakeServer(Handler handler, std::optional<TlsFiles> tls, std::string address)
    : state_(std::make_unique<State>(std::move(handler))) {
  auto& s = *state_;
  if (tls) {
    s.ssl.emplace(asio::ssl::context::tls_server);
    s.ssl->use_certificate_chain_file(tls->cert);
    s.ssl->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address(address), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.host = ep.address().is_v6() ? "[" + address + "]" : address;
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.thread = std::thread([&s] { s.ioc.run(); });
}

FakeServer::~FakeServer() {
  state_->ioc.stop();
  state_->thread.join();
}

unsigned short FakeServer::port() const { return state_->port; }

std::string FakeServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", state_->ssl ? "https" : "http", host.empty() ? state_->host : host, state_->port,
                     path);
}

int FakeServer::requests() const { return state_->requests.load(); }
int FakeServer::connections() const { return state_->connections.load(); }
int FakeServer::resumed_sessions() const { return state_->resumed.load(); }

}  // namespace velmar::test::http
